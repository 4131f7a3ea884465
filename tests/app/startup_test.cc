// Starts the real castrel binary and checks its command line, its start-up
// failures and its shutdown on a termination signal.
#include <csignal>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/subprocess.h"

namespace castrel {
namespace {

using castrel::testing::ChildProcess;
using castrel::testing::TempDir;
using namespace std::chrono_literals;

const std::string kBinary = std::string(CASTREL_BINARY_DIR) + "/castrel";
const std::string kSampleConfig = std::string(CASTREL_SOURCE_DIR) + "/configs/castrel.yaml";

struct Outcome {
  int status;
  std::string out, err;
};

Outcome RunToEnd(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), kBinary);
  ChildProcess p({args, env, ""});
  auto status = p.Wait(20s);
  EXPECT_TRUE(status) << "castrel did not exit";
  return {status.value_or(-1), p.Stdout(), p.Stderr()};
}

TEST(StartupTest, CommandLineAndEarlyFailures) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string stderr_has;
  };
  const std::string bad_yaml = dir.Write("bad.yaml", "logging: [unclosed\n");
  const std::string bad_level = dir.Write("level.yaml", "logging:\n  level: verbose\n  encoding: json\n");
  const std::string bad_encoding = dir.Write("enc.yaml", "logging:\n  level: info\n  encoding: xml\n");
  const std::string bad_type = dir.Write("type.yaml", "application:\n  save_attempts: lots\n");
  const Case cases[] = {
      {"no config", {}, 1, "parse config err: read config, file=[]: "},
      {"missing file", {"-config", dir.path() + "/none.yaml"}, 1, "parse config err: read config, file=["},
      {"malformed yaml", {"-config", bad_yaml}, 1, "parse config err: read config, file=[" + bad_yaml + "]: "},
      {"wrong type", {"-config", bad_type}, 1, "parse config err: unmarshal config, file=[" + bad_type + "]: "},
      {"unknown level", {"-config", bad_level}, 1, "can't create logger: [logger] failed to parse log level: "},
      {"unknown encoding", {"-config", bad_encoding}, 1, "can't create logger: [logger] failed to build logger: "},
      {"unknown option", {"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of castrel:\n  -config string"},
      {"missing value", {"-config"}, 2, "flag needs an argument: -config"},
  };
  for (const auto& c : cases) {
    Outcome o = RunToEnd(c.args);
    EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.err;
    EXPECT_NE(o.err.find(c.stderr_has), std::string::npos) << c.name << "\n" << o.err;
    if (c.status == 1) {  // fatal lines carry the local date and time
      EXPECT_TRUE(std::regex_search(o.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << c.name << o.err;
    }
  }
}

TEST(StartupTest, RunsUntilSigtermThenRemovesRecordsAndExitsZero) {
  TempDir cwd;
  std::filesystem::create_directories(cwd.path() + "/records/rec/ab");
  cwd.Write("records/rec/ab/video.mp4", "partial");
  ChildProcess p({{kBinary, "-config", kSampleConfig, "-env", "/does/not/matter"},
                  {{"VERSION", "7.1"}, {"APP_VERSION", "7.1-app"}},
                  cwd.path()});
  ASSERT_TRUE(p.WaitForOutput("version: 7.1 \n", 10s)) << p.Stderr();
  EXPECT_EQ(p.Stdout().rfind("version: 7.1 \n", 0), 0u);
  std::this_thread::sleep_for(300ms);
  p.Signal(SIGTERM);
  auto status = p.Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << p.Stderr();
  EXPECT_FALSE(std::filesystem::exists(cwd.path() + "/records"));
}

}  // namespace
}  // namespace castrel
