// Starts the real castrel binary and checks its command line, its start-up
// failures and its shutdown on a termination signal.
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "devstack/kafka_broker.h"

#include "base/uuid.h"
#include "test_support/build_dirs.h"
#include "test_support/s3_server.h"
#include "test_support/subprocess.h"
#include "test_support/wait.h"

namespace castrel {
namespace {

using castrel::testing::ChildProcess;
using castrel::testing::S3TestServer;
using castrel::testing::TempDir;
using namespace std::chrono_literals;

// Start-up takes well under a second; a sanitizer build on a busy machine has
// been seen to take over ten.
constexpr auto kStartWait = 30s;

const std::string kBinary = testing::BinaryDir() + "/castrel";
const std::string kSampleConfig = testing::SourceDir() + "/configs/castrel.yaml";

// In the replacement, $& stands for the matched character and the backslash before it is literal,
// so "7.1" becomes "7\.1" and matches only itself.
std::string RegexEscape(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Returns the first executable match in PATH order; an unset PATH counts as empty and finds
// nothing.
std::optional<std::string> FindOnPath(const std::string& program) {
  std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string d; std::getline(dirs, d, ':');)
    if (::access((d + "/" + program).c_str(), X_OK) == 0) return d + "/" + program;
  return std::nullopt;
}

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the binary with the given arguments and collects its result. If it does not exit within 20
// seconds, the test is marked as failed and the status becomes -1, which no caller expects, so the
// caller's own check fails too and prints the output.
Outcome RunToEnd(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), kBinary);
  ChildProcess p({args, env, ""});
  auto status = p.Wait(20s);
  EXPECT_TRUE(status) << "castrel did not exit";
  return {status.value_or(-1), p.Stdout(), p.Stderr()};
}

// The binary's own version, as "castrel -version" prints it.
std::string BinaryVersion() {
  const std::string printed = RunToEnd({"-version"}).out;  // "castrel <version> (<revision>)"
  return printed.substr(8, printed.find(' ', 8) - 8);
}

// Each case runs the binary once and compares the exit status and a piece of stderr. Failures in
// the configuration or the logger end with 1, command-line mistakes with 2. Malformed YAML and a
// wrong type are separate cases because they fail in different steps, "read config" and "unmarshal
// config".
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
      // Matches a prefix such as "2024/01/02 03:04:05 ". Usage errors, which end with 2, are not
      // held to it.
      EXPECT_TRUE(std::regex_search(o.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << c.name << o.err;
    }
  }
}

TEST(StartupTest, VersionFlagPrintsVersionAndRevision) {
  Outcome o = RunToEnd({"-version"});
  EXPECT_EQ(o.status, 0) << o.err;
  // regex_match covers all of stdout, so nothing but the one line may be printed. The revision is
  // twelve hex digits, with "-modified" allowed after them, or the word "unknown".
  EXPECT_TRUE(std::regex_match(o.out, std::regex(R"(castrel \d+\.\d+\.\d+ \(([0-9a-f]{12}(-modified)?|unknown)\)\n)")))
      << o.out;
  // An unknown option makes the binary print its usage, which must list -version as well.
  Outcome usage = RunToEnd({"-bogus"});
  EXPECT_NE(usage.err.find("  -version\n"), std::string::npos) << usage.err;
}

// A worker that could only fail every task refuses to start, before it
// reaches any store or peer; a suspicious configuration is warned about.
TEST(StartupTest, RefusesUnusableWorkingDirectoryAndMissingTools) {
  TempDir dir;
  dir.Write("plain-file", "not a directory");
  // A PATH with every tool but ffmpeg.
  std::filesystem::create_directories(dir.path() + "/bin");
  for (const char* tool : {"ffprobe", "montage"}) {
    auto found = FindOnPath(tool);
    ASSERT_TRUE(found) << tool;
    std::filesystem::create_symlink(*found, dir.path() + "/bin/" + tool);
  }
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string stderr_has;
  } cases[] = {
      {"working directory below a file",
       {{"APPLICATION_WORKING_DIRECTORY", dir.path() + "/plain-file/work"}},
       "app - Run - working directory \"" + dir.path() + "/plain-file/work\" is not usable: mkdir: Not a directory"},
      {"no ffmpeg on PATH",
       {{"PATH", dir.path() + "/bin"}, {"APPLICATION_WORKING_DIRECTORY", dir.path() + "/work"}},
       "app - Run - media tool ffmpeg does not run (ffmpeg -version: exit status 127: "},
      {"misspelt recognition channel",
       {{"APPLICATION_SPEECH_TO_TEXT_TYPE", "kelov"}, {"APPLICATION_WORKING_DIRECTORY", dir.path() + "/work"}},
       "app - Run - application.speech_to_text_type \"kelov\" names no recognition channel; the known ones are "
       "kafka, kelvo, orvo"},
  };
  for (const auto& c : cases) {
    Outcome o = RunToEnd({"-config", kSampleConfig}, c.env);
    EXPECT_EQ(o.status, 1) << c.name << "\n" << o.err;
    EXPECT_NE(o.err.find(c.stderr_has), std::string::npos) << c.name << "\n" << o.err;
    EXPECT_EQ(o.err.find("can't init s3 clients"), std::string::npos) << c.name << ": refused too late\n" << o.err;
  }
}

TEST(StartupTest, WarnsAboutUnknownKeysUnitlessDurationsAndNoTaskLimit) {
  TempDir dir;
  std::string sample = castrel::testing::ReadFile(kSampleConfig);
  // The first edit drops an "s" from a key, which has two effects: the new name is unknown, and
  // the real setting is left unset and reads as 0. The second removes the unit from a duration.
  // Together they give the three warnings expected below.
  for (auto [from, to] : {std::pair{"max_tasks_processing_count: 1", "max_task_processing_count: 4"},
                          std::pair{"scanning_for_new_tasks_time: 5s", "scanning_for_new_tasks_time: 5"}}) {
    // If the sample no longer contains the text, the test stops here with its name; otherwise
    // replace would be called with npos and throw.
    ASSERT_NE(sample.find(from), std::string::npos) << from;
    sample.replace(sample.find(from), std::string(from).size(), to);
  }
  // No store is running: start-up ends at the stores, after the warnings.
  Outcome o = RunToEnd({"-config", dir.Write("typo.yaml", sample)},
                       {{"APPLICATION_WORKING_DIRECTORY", dir.path() + "/work"},
                        {"INFRASTRUCTURE_S3_MAIN_HOST", "127.0.0.1:1"}});
  EXPECT_EQ(o.status, 1);
  // Each expected text ends with the quote that closes the log message. For the first one this
  // also proves that the misspelt key is the only one reported, as nothing may stand before or
  // after it in the list.
  for (const char* warning :
       {"configuration keys this worker does not read (misspelt, or meant for another service): "
        "application.max_task_processing_count\"",
        "durations without a unit are read as nanoseconds: application.scanning_for_new_tasks_time=5\"",
        "application.max_tasks_processing_count is 0: the worker never takes a task\""}) {
    std::smatch m;
    // [^\n]* cannot cross a line end, so the warn level and the text must belong to the same log
    // record.
    EXPECT_TRUE(std::regex_search(o.err, m, std::regex("\"level\":\"warn\"[^\n]*" + RegexEscape(warning))))
        << warning << "\n" << o.err;
  }
}

// Environment that points the sample configuration at a test store and a
// free HTTP port; the peers stay unreachable, which start-up does not notice.
std::map<std::string, std::string> StackEnv(const S3TestServer& s3, const std::string& bucket) {
  // HTTP port 0 lets the system pick a free port, so several workers can run side by side. Tests
  // add to or replace entries in the returned map before they start a worker.
  return {{"INFRASTRUCTURE_S3_MAIN_HOST", s3.endpoint()},
          {"INFRASTRUCTURE_S3_MAIN_ACCESSKEY", s3.access_key()},
          {"INFRASTRUCTURE_S3_MAIN_SECRETKEY", s3.secret_key()},
          {"INFRASTRUCTURE_S3_MAIN_BUCKETNAME", bucket},
          {"LISTEN_HTTP_PORT", "0"},
          {"SERVICES_GRPC_TASK_SERVICE_HOSTS", "127.0.0.1:1"}};
}

// SetUp runs before each test, so every test has a store of its own. If the store does not start,
// the fatal assertion keeps the test body from running.
class StartupWithStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests of this fixture pass the same name to StackEnv as the bucket, so the two must be
    // changed together.
    auto s3 = S3TestServer::Start({{"records"}});
    ASSERT_TRUE(s3) << s3.error().message();
    s3_ = std::move(*s3);
  }
  std::unique_ptr<S3TestServer> s3_;
};

// The sample's working directory is ./work: shutdown removes ./work/records,
// never the ./records of the folder the worker was started from.
TEST_F(StartupWithStoreTest, RunsUntilSigtermThenRemovesItsRecordsAndExitsZero) {
  TempDir cwd;
  std::filesystem::create_directories(cwd.path() + "/work/records/rec/ab");
  cwd.Write("work/records/rec/ab/video.mp4", "partial");
  std::filesystem::create_directories(cwd.path() + "/records/sub");
  cwd.Write("records/sub/precious.txt", "not the worker's");
  auto env = StackEnv(*s3_, "records");
  env["VERSION"] = "7.1";
  env["APP_VERSION"] = "7.1-app";
  ChildProcess p({{kBinary, "-config", kSampleConfig, "-env", "/does/not/matter"}, env, cwd.path()});
  // The version line is VERSION, the release the deployment names.
  ASSERT_TRUE(p.WaitForOutput("version: 7.1 \n", kStartWait)) << p.Stdout() << p.Stderr();
  EXPECT_EQ(p.Stdout().rfind("version: 7.1 \n", 0), 0u);
  const std::string version = BinaryVersion();
  // One record says the worker is up: its version and where it listens.
  ASSERT_TRUE(p.WaitForOutput("castrel started", kStartWait)) << p.Stderr();
  EXPECT_TRUE(std::regex_search(
      p.Stderr(), std::regex("\"msg\":\"castrel started\",[^\n]*\"build_version\":\"" + RegexEscape(version) +
                             "\",\"build_revision\":\"[^\"]+\",\"listen_http\":\"(\\[::\\]|0\\.0\\.0\\.0):[1-9][0-9]*\"")))
      << p.Stderr();
  p.Signal(SIGTERM);
  auto status = p.Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << p.Stderr();
  EXPECT_FALSE(std::filesystem::exists(cwd.path() + "/work/records"));
  EXPECT_EQ(castrel::testing::ReadFile(cwd.path() + "/records/sub/precious.txt"), "not the worker's");
  EXPECT_NE(p.Stderr().find("\"version\":\"7.1-app\""), std::string::npos) << p.Stderr();
  EXPECT_TRUE(std::regex_search(p.Stderr(), std::regex("\"msg\":\"castrel stopping\",[^\n]*\"signal\":\"TERM\"")))
      << p.Stderr();
}

// A worker allowed one CPU sizes the encoder to it rather than to the
// machine, and says so at start-up.
TEST_F(StartupWithStoreTest, ThreadsFollowTheCpuShare) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one CPU: nothing to limit";
  auto taskset = FindOnPath("taskset");
  if (!taskset) GTEST_SKIP() << "no taskset";
  TempDir cwd;
  ChildProcess p({{*taskset, "-c", "0", kBinary, "-config", kSampleConfig}, StackEnv(*s3_, "records"), cwd.path()});
  ASSERT_TRUE(p.WaitForOutput("castrel started", kStartWait)) << p.Stderr();
  EXPECT_TRUE(std::regex_search(p.Stderr(), std::regex("cpu share: 1 of [0-9]+ cpus \\(affinity 1, cgroup quota")))
      << p.Stderr();
  EXPECT_NE(p.Stderr().find("encoder threads: 1 (max_threads_count 0"), std::string::npos) << p.Stderr();
  EXPECT_NE(p.Stderr().find("image library limits: threads 1,"), std::string::npos) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s).value_or(-1), 0) << p.Stderr();
}

// Two workers never share a working directory: the second refuses to
// start while the first runs, and starts once it has gone.
TEST_F(StartupWithStoreTest, ASecondWorkerOnTheSameWorkingDirectoryIsRefused) {
  TempDir cwd;
  const auto env = StackEnv(*s3_, "records");
  // All three workers get the same current directory, and the sample's ./work is relative to it,
  // so they compete for one working directory.
  ChildProcess first({{kBinary, "-config", kSampleConfig}, env, cwd.path()});
  // Without this wait the second worker might take the directory first, and the wrong one would be
  // refused.
  ASSERT_TRUE(first.WaitForOutput("castrel started", kStartWait)) << first.Stderr();
  {
    ChildProcess second({{kBinary, "-config", kSampleConfig}, env, cwd.path()});
    auto status = second.Wait(kStartWait);
    ASSERT_TRUE(status) << "the second worker did not exit";
    EXPECT_EQ(*status, 1);
    EXPECT_NE(second.Stderr().find("app - Run - working directory \"./work\" is in use by another castrel worker"),
              std::string::npos)
        << second.Stderr();
  }
  first.Signal(SIGTERM);
  // Wait returns an optional, and an empty one is not equal to 0, so a timeout fails here as well.
  // The assertion is fatal because the third worker proves nothing while the first may still be
  // running.
  ASSERT_EQ(first.Wait(kStartWait), 0) << first.Stderr();
  // Shows that the claim on the directory ends with its holder: the directory is still there, yet
  // a new worker may use it.
  ChildProcess third({{kBinary, "-config", kSampleConfig}, env, cwd.path()});
  EXPECT_TRUE(third.WaitForOutput("castrel started", kStartWait)) << third.Stderr();
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(kStartWait), 0) << third.Stderr();
}

// Where the working directory cannot be locked, nothing shows that it is this
// worker's alone: the worker refuses to start, before it recovers or clears
// anything there, unless the configuration says it is; it then says so and
// recovers what an earlier run left.
TEST_F(StartupWithStoreTest, AWorkingDirectoryThatCannotBeLockedNeedsTheOperatorsWord) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::map<std::string, std::string> no_locks = {
      {"LD_PRELOAD", testing::BinaryDir() + "/tests/test_support/libcastrel_test_no_flock.so"},
      // The preloaded library comes before the sanitizer's runtime.
      {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
  const struct {
    const char* exclusive;  // application.working_directory_exclusive
    bool starts;
    std::string stderr_has;
  } cases[] = {
      {"false", false,
       "app - Run - working directory \"./work\" cannot be locked (No locks available): a second worker on it would "
       "take this one's running tasks and results for a crash's leftovers; set "
       "application.working_directory_exclusive if no other worker uses it"},
      {"true", true,
       "working directory \"./work\" cannot be locked (No locks available): application.working_directory_exclusive "
       "says it is this worker's alone, so what an earlier run left in it is recovered as this worker's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exclusive);
    TempDir cwd;
    const std::string root = "work/tasks/" + Uuid::NewRandom().str();
    std::filesystem::create_directories(cwd.path() + "/" + root);
    const std::string left = cwd.Write(root + "/partial", "of a killed run");
    auto env = StackEnv(*s3_, "records");
    env.insert(no_locks.begin(), no_locks.end());
    env["APPLICATION_WORKING_DIRECTORY_EXCLUSIVE"] = c.exclusive;
    ChildProcess p({{kBinary, "-config", kSampleConfig}, env, cwd.path()});
    if (!c.starts) {
      auto status = p.Wait(kStartWait);
      ASSERT_TRUE(status) << "started on a directory that is not its own\n" << p.Stderr();
      EXPECT_EQ(*status, 1);
      EXPECT_NE(p.Stderr().find(c.stderr_has), std::string::npos) << p.Stderr();
      EXPECT_EQ(p.Stderr().find("can't init s3 clients"), std::string::npos) << "refused too late\n" << p.Stderr();
      EXPECT_TRUE(std::filesystem::exists(left)) << "a task root was recovered without the directory";
      continue;
    }
    ASSERT_TRUE(p.WaitForOutput("castrel started", kStartWait)) << p.Stderr();
    const std::string as_json = std::regex_replace(c.stderr_has, std::regex("\""), "\\\"");
    EXPECT_TRUE(std::regex_search(p.Stderr(), std::regex("\"level\":\"warn\"[^\n]*" + RegexEscape(as_json))))
        << p.Stderr();
    // The task service is away: the report is owed, and the root kept empty.
    EXPECT_TRUE(testing::WaitUntil([&] { return !std::filesystem::exists(left); }, kStartWait)) << p.Stderr();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(kStartWait).value_or(-1), 0) << p.Stderr();
  }
}

TEST_F(StartupWithStoreTest, StoreAndPeerFailuresStopStartup) {
  TempDir dir;
  // The sample configuration without the task service entry.
  std::string sample = castrel::testing::ReadFile(kSampleConfig);
  // The asterisk is escaped because the line holds a YAML alias, *peer, and a bare one would be a
  // regex operator. The check after it catches a sample whose line has changed, where the
  // replacement would do nothing.
  std::string no_tasks = std::regex_replace(sample, std::regex("    task_service: \\*peer\n"), "");
  ASSERT_NE(no_tasks, sample);
  const std::string no_tasks_path = dir.Write("no-tasks.yaml", no_tasks);
  // Each case breaks one thing in an environment that otherwise works, so the message shows which
  // step refused. The two SASL cases differ in ALLOWPLAINTEXT: with it set, start-up gets as far
  // as the missing user name; without it, the worker refuses to send a password over a connection
  // without TLS.
  struct Case {
    const char* name;
    std::string config;
    std::map<std::string, std::string> env;
    std::string stderr_has;
  } cases[] = {
      {"wrong secret", kSampleConfig, {{"INFRASTRUCTURE_S3_MAIN_SECRETKEY", "not-the-secret"}},
       "app - Run - can't init s3 clients: can't connect to additional s3: main; err: "},
      {"missing bucket", kSampleConfig, {{"INFRASTRUCTURE_S3_MAIN_BUCKETNAME", "absent-bucket"}},
       "can't connect to additional s3: main; err: bucket absent-bucket does not exists"},
      {"required peer entry absent", no_tasks_path, {}, "app - Run - can't init task service grpc client: "},
      {"kafka channel with a bad setting",
       kSampleConfig,
       {{"APPLICATION_SPEECH_TO_TEXT_ENABLED", "true"},
        {"APPLICATION_SPEECH_TO_TEXT_TYPE", "kafka"},
        {"INFRASTRUCTURE_KAFKA_MAIN_SASL_ISENABLED", "true"},
        {"INFRASTRUCTURE_KAFKA_MAIN_SASL_ALLOWPLAINTEXT", "true"}},
       "app - Run - can't run kafka writer s2text initializing authorization: initializing SASL: empty user name"},
      {"SASL without TLS",
       kSampleConfig,
       {{"APPLICATION_SPEECH_TO_TEXT_ENABLED", "true"},
        {"APPLICATION_SPEECH_TO_TEXT_TYPE", "kafka"},
        {"INFRASTRUCTURE_KAFKA_MAIN_SASL_ISENABLED", "true"}},
       "app - Run - infrastructure.kafka.main: SASL without TLS would send the password readable"},
  };
  for (auto& c : cases) {
    auto env = StackEnv(*s3_, "records");
    // The case's settings are laid over the working ones, so a key present in both, such as the
    // bucket name, takes the case's value.
    for (auto& [k, v] : c.env) env[k] = v;
    ChildProcess p({{kBinary, "-config", c.config}, env, dir.path()});
    auto status = p.Wait(20s);
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(*status, 1) << c.name << "\n" << p.Stderr();
    EXPECT_NE(p.Stderr().find(c.stderr_has), std::string::npos) << c.name << "\n" << p.Stderr();
  }
}

// With the Kafka channel on, the writer is made against the local broker and
// the worker serves.
TEST_F(StartupWithStoreTest, KafkaChannelStartsAgainstTheLocalBroker) {
  // The broker is declared before the worker, so it is destroyed after it and stays reachable for
  // the worker's whole life.
  auto broker = castrel::devstack::KafkaBroker::Start();
  ASSERT_TRUE(broker) << broker.error().message();
  TempDir dir;
  auto env = StackEnv(*s3_, "records");
  env["APPLICATION_SPEECH_TO_TEXT_ENABLED"] = "true";
  env["APPLICATION_SPEECH_TO_TEXT_TYPE"] = "kafka";
  env["INFRASTRUCTURE_KAFKA_MAIN_HOSTS"] = (*broker)->bootstrap();
  ChildProcess p({{kBinary, "-config", kSampleConfig}, env, dir.path()});
  // Waiting for this log line keeps the signal from arriving in the middle of start-up; a worker
  // that failed on the Kafka writer would have ended with status 1, as in the failure cases above.
  ASSERT_TRUE(p.WaitForOutput("Tracing disabled", kStartWait)) << p.Stderr();
  p.Signal(SIGTERM);
  auto status = p.Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << p.Stderr();
}

// Without VERSION the version line is the binary's own.
TEST_F(StartupWithStoreTest, EveryStartHasItsOwnNodeIdAndWithoutVersionTheBinarysOwn) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    TempDir cwd;
    auto env = StackEnv(*s3_, "records");
    env["VERSION"] = "";  // as unset: the version line is the binary's own
    ChildProcess p({{kBinary, "-config", kSampleConfig}, env, cwd.path()});
    ASSERT_TRUE(p.WaitForOutput("Tracing disabled", kStartWait)) << p.Stderr();
    EXPECT_EQ(p.Stdout().rfind("version: " + BinaryVersion() + " \n", 0), 0u) << p.Stdout();
    std::smatch m;
    std::string err = p.Stderr();
    ASSERT_TRUE(std::regex_search(err, m, std::regex("\"node_id\":\"([0-9a-f-]{36})\""))) << err;
    ids.push_back(m[1]);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s).value_or(-1), 0);
  }
  EXPECT_NE(ids[0], ids[1]);
}

// The HTTP port is bound before anything starts: a port in use ends
// start-up like any other failure, before the task loop could touch the
// tasks an earlier run left.
TEST_F(StartupWithStoreTest, HttpPortInUseEndsStartupBeforeAnythingRuns) {
  TempDir cwd;
  const std::string left = cwd.path() + "/work/tasks/" + Uuid::NewRandom().str();
  std::filesystem::create_directories(left);
  cwd.Write("work/tasks/" + std::filesystem::path(left).filename().string() + "/partial", "of a killed run");
  auto env = StackEnv(*s3_, "records");
  // A port that is surely taken: the test S3 server's.
  const std::string port = s3_->endpoint().substr(s3_->endpoint().rfind(':') + 1);
  env["LISTEN_HTTP_PORT"] = port;
  ChildProcess p({{kBinary, "-config", kSampleConfig}, env, cwd.path()});
  auto status = p.Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1) << p.Stderr();
  EXPECT_TRUE(std::regex_search(p.Stderr(), std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d app - Run - can't init http )"
                                                       "server: listen tcp :" + port + ": bind: Address already in use")))
      << p.Stderr();
  EXPECT_EQ(p.Stderr().find("\"level\":\"fatal\""), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("castrel started"), std::string::npos) << p.Stderr();
  EXPECT_TRUE(std::filesystem::exists(left + "/partial")) << "the task loop ran";
}

}  // namespace
}  // namespace castrel
