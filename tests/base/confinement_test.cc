// The confinement of the media tools, with the real bubblewrap and ffmpeg: a
// tool that parses hostile media must not reach the worker's secrets, the
// network or other tasks' files, nor take the machine's memory. Its own
// binary, as the confinement is process-wide.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/process.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;

// The confinement a test sets, undone when it ends.
struct Confined {
  explicit Confined(ChildConfinement c) { ConfineChildren(std::move(c)); }
  ~Confined() { ConfineChildren({}); }
};

std::string Bwrap() {
  const std::string bwrap = FindProgramOnPath("bwrap");
  return bwrap.empty() || CheckSandbox(bwrap) ? std::string() : bwrap;
}

// A TCP listener on loopback that counts the connections it was offered.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  int Accepted() {
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Sandbox, ToolsReachTheirTaskAndTheSystemOnly) {
  const std::string bwrap = Bwrap();
  if (bwrap.empty()) GTEST_SKIP() << "bubblewrap does not work on this machine";
  testing::TempDir dir;
  const std::string task = dir.path() + "/tasks/one", other = dir.path() + "/config";
  std::filesystem::create_directories(task);
  std::filesystem::create_directories(other);
  std::ofstream(task + "/in.txt") << "task data";
  std::ofstream(other + "/castrel.yaml") << "secretKey: castrel-test-secret";
  Listener server;
  const std::string outside = std::filesystem::current_path().string() + "/castrel-sandbox-probe.txt";

  for (bool with_proc : {true, false}) {
    SCOPED_TRACE(with_proc ? "with a /proc of its own" : "without /proc");
    const Confined confined({.sandbox = bwrap, .sandbox_proc = with_proc});
    const ChildDirsScope scope({task});
    struct Case {
      std::string name, command;
      bool works;
    };
    const Case cases[] = {
        {"reads its task's files", "cat " + ShellQuote(task + "/in.txt"), true},
        {"writes in its task", "echo out > " + ShellQuote(task + "/out.txt"), true},
        {"encodes into its task", "ffmpeg -v error -f lavfi -i testsrc=d=1:s=160x90 " + ShellQuote(task + "/v.mp4"),
         true},
        {"reads the configuration", "cat " + ShellQuote(other + "/castrel.yaml"), false},
        {"reads in the worker's directory",
         "cat " + ShellQuote(std::filesystem::read_symlink("/proc/self/exe").string()), false},
        {"reads the worker's environment", fmt::format("cat /proc/{}/environ", ::getpid()), false},
        {"connects to a server on loopback",
         fmt::format("ffmpeg -v error -rw_timeout 5000000 -i "
                     "tcp://127.0.0.1:{} -f null -",
                     server.port()),
         false},
    };
    for (const auto& c : cases) {
      CommandResult r = RunCommand(Context::Background().WithTimeout(60s), c.command);
      EXPECT_EQ(!r.err, c.works) << c.name << ": " << r.err.message() << " " << r.error_tail << r.output;
    }
    // A thread the task starts reaches the task's files only when it
    // carries its directories.
    for (bool carried : {true, false}) {
      CommandResult r;
      auto read = [&] { r = RunCommand(Context::Background().WithTimeout(60s), "cat " + ShellQuote(task + "/in.txt")); };
      if (carried) std::thread(CarryChildDirs(read)).join();
      else std::thread(read).join();
      EXPECT_EQ(!r.err, carried) << (carried ? "carried" : "not carried") << ": " << r.err.message();
    }
    EXPECT_EQ(testing::ReadFile(task + "/out.txt"), "out\n");
    EXPECT_GT(std::filesystem::file_size(task + "/v.mp4"), 0u);
    // The worker's directory: read-only, or (where it lies under /tmp, as
    // in a checkout there) hidden by the sandbox's private /tmp, so the
    // write either fails or lands there; never on the disk.
    (void)RunCommand(Context::Background().WithTimeout(60s), "echo x > " + ShellQuote(outside));
    EXPECT_FALSE(std::filesystem::exists(outside));
    // Beside the task, under /tmp here: what is written goes to the sandbox's
    // private /tmp, never to the disk.
    (void)RunCommand(Context::Background().WithTimeout(60s), "echo x > " + ShellQuote(dir.path() + "/tasks/two.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/tasks/two.txt"));
    EXPECT_EQ(server.Accepted(), 0);
    std::filesystem::remove(task + "/out.txt");
    std::filesystem::remove(task + "/v.mp4");
  }
}

// A signal death inside the sandbox reads as it does outside, and the
// shutdown's kill of the group reaches the tool.
TEST(Sandbox, OutcomesReadAsWithoutIt) {
  const std::string bwrap = Bwrap();
  if (bwrap.empty()) GTEST_SKIP() << "bubblewrap does not work on this machine";
  const Confined confined({.sandbox = bwrap});
  EXPECT_EQ(RunCommand(Context::Background(), "exit 3").err.message(), "exit status 3");
  EXPECT_EQ(RunCommand(Context::Background(), "kill -SEGV $$").err.message(), "signal: segmentation fault");
  EXPECT_EQ(RunCommand(Context::Background().WithTimeout(300ms), "sleep 30").err.message(), "signal: killed");
}

// The bound is set in the child before exec: a decoder that asks for more
// fails alone, saying so, and a normal run under the same bound works.
// -xerror: with 4 to 13 cpus visible, ffmpeg 5 logs the failed allocation of
// its filter and still exits 0.
TEST(MemoryBound, ARunPastItsBoundFailsSayingSo) {
  const Confined confined({.address_space = 1ull << 30});
  CommandResult big = RunCommand(Context::Background().WithTimeout(120s),
                                 "ffmpeg -v error -xerror -threads 1 -f lavfi -i color=s=16000x16000 -frames:v 1 "
                                 "-vf format=rgb48 -f null -");
  ASSERT_TRUE(big.err);
  EXPECT_TRUE(big.err.message().starts_with(kMemoryBoundReached)) << big.err.message() << "\n" << big.error_tail;
  EXPECT_NE(big.err.message().find("1024 MiB"), std::string::npos) << big.err.message();
  CommandResult small = RunCommand(Context::Background().WithTimeout(120s),
                                   "ffmpeg -v error -threads 1 -f lavfi -i testsrc=d=1:s=320x180 -f null -");
  EXPECT_FALSE(small.err) << small.err.message() << "\n" << small.error_tail;
  ConfineChildren({});
  EXPECT_FALSE(RunCommand(Context::Background(), "exit 3").err.message().starts_with(kMemoryBoundReached));
}

// The environment strings a process starts with are what
// /proc/<pid>/environ shows: forgetting a variable must overwrite them, not
// only drop it from the array. Checked in a fresh copy of this binary
// started with a secret in its environment.
TEST(ForgetEnvironment, TheSecretLeavesProcEnvironToo) {
  if (const char *child = std::getenv("CASTREL_FORGET_CHILD"); child && *child) {
    ForgetEnvironment({"CASTREL_TEST_SECRET"});
    const std::string shown = testing::ReadFile("/proc/self/environ");
    ASSERT_EQ(std::getenv("CASTREL_TEST_SECRET"), nullptr);
    ASSERT_EQ(shown.find("castrel-test-secret"), std::string::npos);
    ASSERT_EQ(shown.find("CASTREL_TEST_SECRET"), std::string::npos);
    ASSERT_NE(shown.find("CASTREL_FORGET_CHILD=1"),
              std::string::npos);  // the others stay
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ForgetEnvironment.TheSecretLeavesProcEnvironToo";
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  std::string secret = "CASTREL_TEST_SECRET=castrel-test-secret", flag = "CASTREL_FORGET_CHILD=1";
  char* envp[] = {secret.data(), flag.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace castrel
