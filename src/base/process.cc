#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

extern char** environ;

namespace castrel {
namespace {

// The process groups of the commands running now, for shutdown. A group is
// added under the lock in the same step as its fork, so shutdown either sees
// it or the fork is refused.
// A group leaves the set while its leader is still an unreaped zombie, so a
// group id in the set can never have been reused by another process.
struct RunningGroups {
  std::mutex mu;
  std::set<pid_t> groups;     // guarded by mu
  std::set<pid_t> signalled;  // sent SIGTERM by the shutdown; guarded by mu
  bool stopping = false;      // guarded by mu
};

RunningGroups& Running() {
  static auto* running = new RunningGroups;  // lives until exit: detached workers may still use it
  return *running;
}

bool GroupAlive(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string SignalText(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGINT: return "interrupt";
    case SIGPIPE: return "broken pipe";
    default: return fmt::format("signal {}", sig);
  }
}

Error StatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::Format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Error::Format("signal: {}", SignalText(WTERMSIG(status)));
  return Error::New("exit status unknown");
}

// Owns a started child: unless it was reaped, the destructor kills its
// process group and reaps it, so no way out of RunCommand leaves it running.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      Kill();
      Wait();
    }
  }
  void Kill() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  int Wait() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    return Reap();
  }
  // Reaps the child if it has ended.
  bool TryWait(int& status) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_)
      return false;
    status = Reap();
    return true;
  }
  // The run's outcome from its wait status. A command the shutdown ended is
  // "worker stopped" whatever its status, which says nothing of its work (a
  // tool may exit 0 on SIGTERM with its output cut short).
  Error Outcome(int status) const { return stopped_ ? Error::New("worker stopped") : StatusError(status); }

 private:
  // Leaves the running set while the child is still a zombie, then reaps it.
  int Reap() {
    {
      std::lock_guard lock(Running().mu);
      Running().groups.erase(pid_);
      stopped_ = Running().signalled.count(pid_) > 0;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

  pid_t pid_;
  bool reaped_ = false;
  bool stopped_ = false;
};

// Milliseconds until the deadline for poll(): -1 without one, 0 when passed.
int PollTimeout(const Context& ctx) {
  if (!ctx.deadline()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline() - Context::Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
}

// The program's path for execve: as given when it holds a "/", else the first
// executable of that name in PATH; empty when there is none.
std::string FindProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string ShellQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

CommandResult RunCommand(const Context& ctx, const std::string& command, CommandOptions options) {
  return RunProgram(ctx, {"/bin/sh", "-c", command}, options);
}

CommandResult RunProgram(const Context& ctx, const std::vector<std::string>& args, CommandOptions options) {
  CommandResult result;
  const std::string program = args.empty() ? std::string() : FindProgram(args[0]);
  if (program.empty()) {
    result.err = Error::Format("fork/exec {}: executable file not found in $PATH", args.empty() ? "" : args[0]);
    return result;
  }
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) {
    result.err = Error::Format("fork/exec {}: open /dev/null: {}", program, std::strerror(errno));
    return result;
  }
  int pipe_fds[2] = {-1, -1};
  if (options.collect_output && ::pipe2(pipe_fds, O_CLOEXEC) < 0) {
    result.err = Error::Format("fork/exec {}: pipe: {}", program, std::strerror(errno));
    return result;
  }
  Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const int out_fd = options.collect_output ? write_end.get() : devnull.get();

  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed in a threaded process.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  sigset_t no_signals;
  sigemptyset(&no_signals);
  std::unique_lock lock(Running().mu);
  if (Running().stopping) {
    result.err = Error::New("worker stopped");
    return result;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    result.err = Error::Format("fork/exec {}: {}", program, std::strerror(errno));
    return result;
  }
  if (pid == 0) {
    // The worker blocks the termination signals for its own sigwait and may
    // ignore others; a child must start with neither.
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before prctl
    if (::dup2(devnull.get(), STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
        ::dup2(devnull.get(), STDERR_FILENO) < 0)
      ::_exit(127);
    ::execve(program.c_str(), const_cast<char* const*>(argv.data()), environ);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from this side, so a kill right away reaches the group
  Running().groups.insert(pid);
  lock.unlock();
  Child child(pid);
  write_end.Reset();

  bool killed = false;  // by the deadline, while reading
  if (options.collect_output) {
    char buf[64 * 1024];
    for (;;) {
      pollfd p{read_end.get(), POLLIN, 0};
      const int timeout = PollTimeout(ctx);
      const int ready = ::poll(&p, 1, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready == 0) {
        if (ctx.Expired()) {
          child.Kill();
          killed = true;
          break;
        }
        continue;
      }
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == 0) break;
      const std::size_t room = options.max_output - std::min(options.max_output, result.output.size());
      result.output.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
    read_end.Reset();
  }
  if (ctx.deadline() && !killed) {
    // No pipe to wait on, or the child closed it and goes on: its deadline
    // still holds, so poll its state until then.
    for (;;) {
      int status = 0;
      if (child.TryWait(status)) {
        result.err = child.Outcome(status);
        return result;
      }
      if (ctx.Expired()) {
        child.Kill();
        break;
      }
      ::usleep(20'000);
    }
  }
  result.err = child.Outcome(child.Wait());
  return result;
}

void TerminateRunningCommands(std::chrono::milliseconds grace) {
  std::set<pid_t> watched;
  {
    std::lock_guard lock(Running().mu);
    Running().stopping = true;
    Running().signalled = Running().groups;
    watched = Running().groups;
    for (pid_t g : watched) ::kill(-g, SIGTERM);
  }
  // Alive means any member of the group, not only the shell we started: the
  // encoder below it may outlive the shell while it finalises. A group once
  // seen gone is no longer watched, so its id is never signalled after reuse.
  const auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::erase_if(watched, [](pid_t g) { return !GroupAlive(g); });
    if (watched.empty() || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t g : watched) ::kill(-g, SIGKILL);
}

}  // namespace castrel
