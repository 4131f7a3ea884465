#include "test_support/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "test_support/wait.h"

namespace castrel::testing {

std::string ReadFile(const std::string& path) {
  auto data = ReadSmallFile(path, size_t{1} << 30);
  return data ? *data : "";
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "castrel-test-XXXXXX").string();
  path_ = mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  (void)WriteFile(p, content);  // a failed write shows in the test reading the file
  return p;
}

ChildProcess::ChildProcess(Options options) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "castrel-child-XXXXXX").string();
  dir_ = mkdtemp(tmpl.data());
  const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
  // Everything the child needs is built here: between fork and exec only
  // async-signal-safe calls may run, as another thread of the test may hold
  // the allocator's or the environment's lock at the fork, and a child that
  // allocates would then wait for it for ever (seen: a worker that printed
  // nothing on a loaded machine).
  std::vector<std::string> env_entries;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!options.env.contains(std::string(entry.substr(0, entry.find('='))))) env_entries.emplace_back(entry);
  }
  for (const auto& [k, v] : options.env) env_entries.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : options.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    // Nothing else of the test goes with it: a socket the test's servers
    // accepted would otherwise stay open in every child started after it,
    // and a server's close (the Kafka broker's outage drops its
    // connections) would not reach the peer, whose connection goes silent.
    ::close_range(3, ~0U, 0);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const bool ended = WaitUntil(
      [&] {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      timeout);
  if (ended) kill(-pid_, SIGKILL);  // anything the child left in its group
  return status_;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::string ChildProcess::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string ChildProcess::Stderr() const { return ReadFile(dir_ + "/stderr"); }

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] { return Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos; }, timeout,
      std::chrono::milliseconds(20));
}

}  // namespace castrel::testing
