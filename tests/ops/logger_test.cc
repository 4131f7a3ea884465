/*
 * Tests for two loggers that write through a sink: the structured one, with JSON and console
 * encodings, and the plain one, which writes JSON lines through a process-wide function. Most
 * tests build a logger over an in-memory sink, write a few records, then compare either the parsed
 * records or the raw lines. The later tests cover fatal records written off the main thread and
 * task scopes, whose ids are added to records by the thread that writes them. A plain sink must be
 * set before its records are written and reset with a null pointer afterwards, since it outlives
 * the test that set it.
 */
#include "ops/logging/logger.h"

#include "base/stop_request.h"
#include "test_support/log_capture.h"

#include <csignal>

#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castrel {
namespace {

using MemorySink = testing::CaptureSink;

// Only level and encoding vary between tests; the fixed name, node and version are what the JSON
// test expects back in its record.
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
  // One record, not two: the Debug call falls below the info level that an empty string selects.
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_EQ(r["msg"], "boom");
  EXPECT_EQ(r["level"], "error");
  // Child names are joined with a dot and their inner spaces are kept.
  EXPECT_EQ(r["logger"], "castrel service.process task");
  EXPECT_EQ(r["node_id"], "node-1");
  EXPECT_EQ(r["service"], "castrel");
  EXPECT_EQ(r["version"], "1.2.3");
  EXPECT_EQ(r["error"], "x");
  EXPECT_TRUE(r.contains("stacktrace"));
  // Searches for the end of the path and the colon before the line number, so neither the checkout
  // directory nor edits that move the call break the test.
  EXPECT_NE(r["caller"].get<std::string>().find("ops/logger_test.cc:"), std::string::npos);
  // RFC 3339 in UTC with the fraction of the second.
  EXPECT_TRUE(std::regex_match(r["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")));
  EXPECT_EQ(sink->lines()[0].back(), '\n');
}

TEST(LoggerTest, LevelsAndEncodings) {
  // Names are accepted all lower case or all upper case, so "WARN" parses while "Warn" is refused.
  // For refused names the want value is a filler that is not compared.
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
      EXPECT_EQ(*l, c.want) << c.level;
    }
  }
  auto bad_level = NewLogger(Cfg("verbose"));
  ASSERT_FALSE(bad_level);
  EXPECT_EQ(bad_level.error().message(), "[logger] failed to parse log level: unrecognized level: \"verbose\"");
  auto bad_encoding = NewLogger(Cfg("info", "xml"));
  ASSERT_FALSE(bad_encoding);
  // rfind with position 0 returns 0 only when the text starts with the prefix, which leaves the
  // rest of the message free to change.
  EXPECT_EQ(bad_encoding.error().message().rfind("[logger] failed to build logger: ", 0), 0u);

  auto sink = std::make_shared<MemorySink>();
  auto console = NewLogger(Cfg("warn", "console"), sink);
  ASSERT_TRUE(console);
  (*console)->Info("quiet");
  (*console)->Warn("loud");
  ASSERT_EQ(sink->lines().size(), 1u);
  // Console columns are separated by tabs, and the level is written in lower case between two of
  // them.
  EXPECT_NE(sink->lines()[0].find("\twarn\t"), std::string::npos);
}

// The exact bytes of a record: value kinds, escaping, invalid UTF-8, and a
// repeated key keeping its first place with the last value.
TEST(LoggerTest, FieldValuesEncodeExactly) {
  auto sink = std::make_shared<MemorySink>();
  Logger::Options o;
  // The caller and the stack trace depend on where this code sits, so both are turned off to make
  // the whole line comparable byte for byte.
  o.disable_caller = true;
  o.disable_stacktrace = true;
  // These fields belong to the logger and come before those of each call. The key dup starts here
  // as 1 and is given again below as "last".
  auto log = Logger::Create(o, sink, {{"node_id", "n"}, {"dup", 1}});
  const std::string text = "q\"b\\s\n\t\x01";
  log->Named("a")->Error("m", {{"str", text},
                                   {"view", std::string_view("v")},
                                   {"neg", -3},
                                   {"big", std::uint64_t{18446744073709551615u}},
                                   {"short", short{7}},
                                   {"tenth", 0.1},
                                   {"whole", 2.0},
                                   {"huge", 1e300},
                                   {"yes", true},
                                   {"none", nullptr},
                                   {"bad", "x\xc3("},
                                   {"dup", "last"},
                                   {"msg", "replaced"}});
  ASSERT_EQ(sink->lines().size(), 1u);
  // The timestamp is the one part that changes from run to run, so it is replaced by a fixed T
  // before the comparison.
  const std::string line = std::regex_replace(sink->lines()[0], std::regex(R"("timestamp":"[^"]*")"), R"("timestamp":"T")");
  // The repeated dup stays right after node_id but holds "last", and a field called msg replaces
  // the message in its fixed place. The largest unsigned 64-bit value keeps all its digits, and
  // 2.0 keeps its fraction. In "x\xc3(" the byte c3 opens a two-byte sequence that the parenthesis
  // cannot continue, so that byte alone becomes U+FFFD (ef bf bd) and the parenthesis survives.
  EXPECT_EQ(line,
            "{\"level\":\"error\",\"timestamp\":\"T\",\"logger\":\"a\",\"msg\":\"replaced\",\"node_id\":\"n\","
            "\"dup\":\"last\",\"str\":\"q\\\"b\\\\s\\n\\t\\u0001\",\"view\":\"v\",\"neg\":-3,"
            "\"big\":18446744073709551615,\"short\":7,\"tenth\":0.1,\"whole\":2.0,\"huge\":1e+300,\"yes\":true,"
            "\"none\":null,\"bad\":\"x\xef\xbf\xbd(\"}\n");

  sink->Clear();
  o.console = true;
  Logger::Create(o, sink, {{"k", 1.5}})->Info("c", {{"k", "again"}, {"z", false}});
  ASSERT_EQ(sink->lines().size(), 1u);
  const std::string console = sink->lines()[0];
  // Cutting at the first tab drops the timestamp. The logger has no name here, so the message
  // follows the level directly, and the call's "again" replaces the logger's 1.5 for k.
  EXPECT_EQ(console.substr(console.find('\t')), "\tinfo\tc\t{\"k\":\"again\",\"z\":false}\n");

  // The console's message and name are escaped as the JSON encoding's are:
  // one record is one line, and no control character reaches the terminal.
  sink->Clear();
  Logger::Create(o, sink, {})->Named("n\x1b[2J")->Info("a\nfake\trecord\r\x1b[31m\x01 \"q\\ x\xc3(");
  ASSERT_EQ(sink->lines().size(), 1u);
  const std::string escaped = sink->lines()[0];
  // With a name, an extra column appears between level and message; with no fields, the line ends
  // after the message, without a tab or an empty object.
  EXPECT_EQ(escaped.substr(escaped.find('\t')),
            "\tinfo\tn\\u001b[2J\ta\\nfake\\trecord\\r\\u001b[31m\\u0001 \\\"q\\\\ x\xef\xbf\xbd(\n");
}

TEST(LoggerTest, ContextWithoutLoggerDiscards) {
  auto log = LoggerFromContext(Context::Background());
  // Even the fatal level is off, yet the returned pointer can be used without a null check.
  EXPECT_FALSE(log->Enabled(LogLevel::kFatal));
  auto sink = std::make_shared<MemorySink>();
  auto mine = *NewLogger(Cfg("info"), sink);
  EXPECT_EQ(LoggerFromContext(Context::Background().WithLogger(mine)), mine);
}

// Only start-up's thread may end the process with a fatal record: on any
// other thread Fatal writes it, asks for the normal stop (the SIGTERM
// start-up's signal wait takes) and returns.
TEST(LoggerTest, FatalOnAnotherThreadAsksForTheStopAndReturns) {
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // SIGTERM must be blocked before the thread starts: sigtimedwait can only collect a blocked
  // signal, and an unblocked one would end the test process by default.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &before), 0);  // the thread below inherits it
  auto sink = std::make_shared<MemorySink>();
  auto log = NewLogger(Cfg("info"), sink);
  ASSERT_TRUE(log);
  bool returned = false;
  // Joining at once makes it safe to read returned and the sink from this thread.
  std::thread([&] {
    (*log)->Fatal("the server stopped serving");
    returned = true;
  }).join();
  siginfo_t info{};
  const timespec wait{10, 0};
  // Waits at most ten seconds; on a timeout the result is -1, so a missing signal fails the test
  // instead of hanging it.
  const int sig = sigtimedwait(&term, &info, &wait);
  // The old mask comes back only after the signal was taken, and before any ASSERT can leave the
  // function, so later tests do not run with SIGTERM blocked.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_TRUE(returned);
  ASSERT_EQ(sig, SIGTERM);
  EXPECT_TRUE(IsStopRequest(info));
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "fatal");
  EXPECT_EQ(recs[0]["msg"], "the server stopped serving");
}

TEST(PlainLoggerTest, WritesJsonLinesWithHeader) {
  auto sink = std::make_shared<MemorySink>();
  SetPlainLogSink(sink);
  PlainLog(PlainLevel::kWarn, "Method 'ConvertRecordToHls' error");
  // Reset before the first ASSERT, because a failing one returns early and would leave this sink
  // installed for other tests.
  SetPlainLogSink(nullptr);
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 1u);
  // This logger writes levels in upper case, the file as a bare name and the line number as a
  // string, unlike the structured one.
  EXPECT_EQ(recs[0]["level"], "WARN");
  EXPECT_EQ(recs[0]["prefix"], "-");
  EXPECT_EQ(recs[0]["file"], "logger_test.cc");
  EXPECT_FALSE(recs[0]["line"].get<std::string>().empty());
  EXPECT_EQ(recs[0]["message"], "Method 'ConvertRecordToHls' error");
  EXPECT_TRUE(recs[0].contains("time"));
}

// Records written inside a task scope name the task in every form a logger
// writes; outside one, and once the scope ends, they do not.
TEST(TaskLogTest, ScopeNamesTheTaskInEveryRecordUntilItEnds) {
  constexpr const char* kOuter = "0b5e3f47-16a2-4b8f-9d2c-7f1e0c3a9b11";
  auto json = std::make_shared<MemorySink>(), console = std::make_shared<MemorySink>(),
       plain = std::make_shared<MemorySink>();
  auto jlog = *NewLogger(Cfg("info"), json);
  auto clog = *NewLogger(Cfg("info", "console"), console);
  SetPlainLogSink(plain);
  // Sends one message to all three loggers, so the same index in each sink means the same call.
  // Only the structured loggers receive the fields.
  auto write = [&](std::string_view msg, LogFields fields = {}) {
    jlog->Named("create previews")->Info(msg, fields);
    clog->Info(msg, fields);
    PlainLog(PlainLevel::kInfo, msg);
  };
  write("before");
  {
    TaskLogScope task(TaskLog::Of(*Uuid::Parse(kOuter), *Uuid::Parse("22222222-2222-4222-8222-222222222222")));
    write("in task");
    {
      // A task without a record (a nil id), inside: the inner one wins, then
      // the outer one is back.
      TaskLogScope inner(TaskLog::Of(*Uuid::Parse("33333333-3333-4333-8333-333333333333"), Uuid()));
      write("inner");
    }
    // The record's own task_id wins over the scope's, while the scope's record_id is still added.
    // The plain logger was not given the field and keeps the outer task's id.
    write("explicit", {{"task_id", "named-by-the-record"}});
  }
  write("after");
  SetPlainLogSink(nullptr);

  const auto j = json->Records(), p = plain->Records();
  const auto c = console->lines();
  ASSERT_EQ(j.size(), 5u);
  ASSERT_EQ(p.size(), 5u);
  ASSERT_EQ(c.size(), 5u);
  // One row for each write call above, in order. The inner row has no record_id, which shows that
  // a nil id does not fall back to the outer scope's.
  struct Want {
    const char* task_id;  // nullptr: no field
    const char* record_id;
    const char* plain_task_id;  // the plain logger has no fields of its own
  } want[] = {{nullptr, nullptr, nullptr},
              {kOuter, "22222222-2222-4222-8222-222222222222", kOuter},
              {"33333333-3333-4333-8333-333333333333", nullptr, "33333333-3333-4333-8333-333333333333"},
              {"named-by-the-record", "22222222-2222-4222-8222-222222222222", kOuter},
              {nullptr, nullptr, nullptr}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(j[i]["msg"].dump());
    EXPECT_EQ(j[i]["logger"], "create previews");  // the fixed layout stays
    EXPECT_EQ(p[i]["prefix"], "-");
    // The JSON and plain records go through the same checks and differ only in the task id they
    // expect.
    for (const auto& [rec, task_id] : {std::pair{j[i], want[i].task_id}, std::pair{p[i], want[i].plain_task_id}}) {
      EXPECT_EQ(rec.contains("task_id"), task_id != nullptr) << rec;
      EXPECT_EQ(rec.contains("record_id"), want[i].record_id != nullptr) << rec;
      if (task_id) EXPECT_EQ(rec["task_id"], task_id);
      if (want[i].record_id) EXPECT_EQ(rec["record_id"], want[i].record_id);
    }
    // Console lines are not JSON as a whole, so the key and the id are searched for as text.
    EXPECT_EQ(c[i].find("\"task_id\":") != std::string::npos, want[i].task_id != nullptr) << c[i];
    if (want[i].task_id) EXPECT_NE(c[i].find(want[i].task_id), std::string::npos) << c[i];
  }
  // The plain logger's header stays first and its message last, the task
  // between them.
  const std::string line = plain->lines()[1];
  EXPECT_EQ(line.find("{\"time\":"), 0u) << line;
  // find returns the largest value for a missing key, so this order check relies on the loop above
  // having proved that task_id is present.
  EXPECT_LT(line.find("\"line\":"), line.find("\"task_id\":")) << line;
  EXPECT_LT(line.find("\"record_id\":"), line.find("\"message\":")) << line;
  EXPECT_TRUE(line.ends_with("\"message\":\"in task\"}\n")) << line;
}

TEST(TaskLogTest, ThreadsATaskStartsCarryItsScope) {
  auto sink = std::make_shared<MemorySink>();
  auto log = *NewLogger(Cfg("info"), sink);
  // Declared outside the scope so that both can be joined after it has ended; a thread may
  // therefore log when the scope is already gone.
  std::thread plain_thread;
  std::thread carried_thread;
  {
    TaskLogScope task(TaskLog::Of(*Uuid::Parse("0b5e3f47-16a2-4b8f-9d2c-7f1e0c3a9b11"), Uuid()));
    plain_thread = std::thread([&] { log->Info("not carried"); });
    // CarryTaskLog is called here, on the thread that holds the scope, and its result runs on the
    // new thread with the argument passed through.
    carried_thread = std::thread(CarryTaskLog([&](const std::string& msg) { log->Info(msg); }), "carried");
  }
  plain_thread.join();
  carried_thread.join();
  // The two threads may write in either order, so records are told apart by message.
  for (const auto& r : sink->Records()) {
    if (r["msg"] == "carried") EXPECT_EQ(r.value("task_id", ""), "0b5e3f47-16a2-4b8f-9d2c-7f1e0c3a9b11") << r;
    else EXPECT_FALSE(r.contains("task_id")) << r;
  }
  // Without this count the loop would also pass if a record were missing.
  EXPECT_EQ(sink->Records().size(), 2u);
}

}  // namespace
}  // namespace castrel
