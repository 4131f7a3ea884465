/*
 * Drives the structured logger and the plain logger into capture sinks, then checks what came out,
 * either as parsed JSON records or as raw lines. The structured logger gets its sink as an
 * argument of NewLogger, while the plain one writes to a sink shared by its callers, so that test
 * must install its sink before logging and take it out again afterwards. Level parsing,
 * constructor errors and the lookup of a logger in a context are checked on returned values.
 */
#include "ops/logging/logger.h"

#include "support/log_capture.h"

#include <mutex>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castrel {
namespace {

using MemorySink = testing::CaptureSink;

// The JSON test repeats these three identity values literally, so change both together.
LoggerConfig Cfg(std::string level, std::string encoding = "json") {
  LoggerConfig c;
  c.node_id = "node-1";
  c.service_name = "castrel";
  c.service_version = "1.2.3";
  c.level = std::move(level);
  c.encoding = std::move(encoding);
  return c;
}

TEST(LoggerTest, JsonRecordCarriesFixedFieldsAndChildNames) {
  auto sink = std::make_shared<MemorySink>();
  auto log = NewLogger(Cfg(""), sink);
  ASSERT_TRUE(log);
  (*log)->Named("castrel service")->Named("process task")->Error("boom", {ErrField(Error::New("x"))});
  (*log)->Debug("hidden");  // empty level is info
  // Two calls were made but one record is expected, which shows that the level filter dropped the
  // debug line.
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_EQ(r["msg"], "boom");
  EXPECT_EQ(r["level"], "error");
  EXPECT_EQ(r["logger"], "castrel service.process task");
  EXPECT_EQ(r["node_id"], "node-1");
  EXPECT_EQ(r["service"], "castrel");
  EXPECT_EQ(r["version"], "1.2.3");
  EXPECT_EQ(r["error"], "x");
  EXPECT_TRUE(r.contains("stacktrace"));
  // Matches the end of the path and the colon but not the number, so the test can move within the
  // file.
  EXPECT_NE(r["caller"].get<std::string>().find("logging/logger_test.cc:"), std::string::npos);
  // RFC 3339 in UTC with the fraction of the second.
  EXPECT_TRUE(std::regex_match(r["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")));
  EXPECT_EQ(sink->lines()[0].back(), '\n');
}

TEST(LoggerTest, LevelsAndEncodings) {
  struct Case {
    const char* level;
    bool ok;
    LogLevel want;
  } cases[] = {{"", true, LogLevel::kInfo},       {"WARN", true, LogLevel::kWarn},
               {"debug", true, LogLevel::kDebug}, {"DPANIC", true, LogLevel::kDPanic},
               {"verbose", false, {}},            {"Warn", false, {}}};
  for (const auto& c : cases) {
    auto l = ParseLogLevel(c.level);
    EXPECT_EQ(bool(l), c.ok) << c.level;
    if (l) {
      // Rows that must fail carry a placeholder level, which is not compared.
      EXPECT_EQ(*l, c.want) << c.level;
    }
  }
  auto bad_level = NewLogger(Cfg("verbose"));
  ASSERT_FALSE(bad_level);
  EXPECT_EQ(bad_level.error().message(), "[logger] failed to parse log level: unrecognized level: \"verbose\"");
  auto bad_encoding = NewLogger(Cfg("info", "xml"));
  ASSERT_FALSE(bad_encoding);
  // rfind with position 0 is a prefix test; the cause after the prefix is left open.
  EXPECT_EQ(bad_encoding.error().message().rfind("[logger] failed to build logger: ", 0), 0u);

  auto sink = std::make_shared<MemorySink>();
  auto console = NewLogger(Cfg("warn", "console"), sink);
  ASSERT_TRUE(console);
  (*console)->Info("quiet");
  (*console)->Warn("loud");
  ASSERT_EQ(sink->lines().size(), 1u);
  // The tabs on both sides pin the match to a column of its own, so the word inside a message
  // would not count.
  EXPECT_NE(sink->lines()[0].find("\twarn\t"), std::string::npos);
}

TEST(LoggerTest, ContextWithoutLoggerDiscards) {
  auto log = LoggerFromContext(Context::Background());
  EXPECT_FALSE(log->Enabled(LogLevel::kFatal));
  auto sink = std::make_shared<MemorySink>();
  auto mine = *NewLogger(Cfg("info"), sink);
  EXPECT_EQ(LoggerFromContext(Context::Background().WithLogger(mine)), mine);
}

TEST(PlainLoggerTest, WritesJsonLinesWithHeader) {
  auto sink = std::make_shared<MemorySink>();
  SetPlainLogSink(sink);
  PlainLog(PlainLevel::kWarn, "Method 'ConvertRecordToHls' error");
  // Uninstalled before the assertions, because a failed ASSERT returns early and would leave the
  // sink in place for later tests.
  SetPlainLogSink(nullptr);
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "WARN");
  EXPECT_EQ(recs[0]["prefix"], "-");
  EXPECT_EQ(recs[0]["file"], "logger_test.cc");
  // The number is written as a JSON string here; get would throw if it were a JSON number.
  EXPECT_FALSE(recs[0]["line"].get<std::string>().empty());
  EXPECT_EQ(recs[0]["message"], "Method 'ConvertRecordToHls' error");
  EXPECT_TRUE(recs[0].contains("time"));
}

}  // namespace
}  // namespace castrel
