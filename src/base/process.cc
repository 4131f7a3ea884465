#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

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

// The end of a command's standard error, for the log line of a failed run:
// the last few lines (a tool's final message and what led to it), bounded
// however much the tool writes. Progress lines end in "\r" and count as
// lines too.
class ErrorTail {
 public:
  static constexpr std::size_t kKeep = 4096;
  static constexpr int kLines = 8;

  void Append(std::string_view chunk) {
    buf_.append(chunk);
    if (buf_.size() > 2 * kKeep) buf_.erase(0, buf_.size() - kKeep);
  }

  std::string LastLines() const {
    std::string_view text = buf_.size() > kKeep ? std::string_view(buf_).substr(buf_.size() - kKeep) : buf_;
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
      if (i > start) lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
    std::string out;
    for (size_t i = lines.size() > kLines ? lines.size() - kLines : 0; i < lines.size(); ++i) {
      if (!out.empty()) out += '\n';
      out += lines[i];
    }
    return out;
  }

 private:
  std::string buf_;
};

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
  CommandResult result;
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) {
    result.err = Error::Format("fork/exec /bin/sh: open /dev/null: {}", std::strerror(errno));
    return result;
  }
  int out_fds[2] = {-1, -1}, err_fds[2] = {-1, -1};
  if ((options.collect_output && ::pipe2(out_fds, O_CLOEXEC) < 0) || ::pipe2(err_fds, O_CLOEXEC) < 0) {
    result.err = Error::Format("fork/exec /bin/sh: pipe: {}", std::strerror(errno));
    for (int fd : {out_fds[0], out_fds[1]})
      if (fd >= 0) ::close(fd);
    return result;
  }
  Fd out_read(out_fds[0]), out_write(out_fds[1]), err_read(err_fds[0]), err_write(err_fds[1]);
  const int out_fd = options.collect_output ? out_write.get() : devnull.get();

  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed in a threaded process.
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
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
    result.err = Error::Format("fork/exec /bin/sh: {}", std::strerror(errno));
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
        ::dup2(err_write.get(), STDERR_FILENO) < 0)
      ::_exit(127);
    ::execve("/bin/sh", const_cast<char* const*>(argv), environ);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from this side, so a kill right away reaches the group
  Running().groups.insert(pid);
  lock.unlock();
  Child child(pid);
  out_write.Reset();
  err_write.Reset();

  // Reads both pipes until they close. A child that has ended while a
  // process it left behind still holds a pipe does not keep the run going:
  // what is there is read and the run ends with the child's status.
  ErrorTail tail;
  std::optional<int> status;
  bool killed = false;  // by the deadline, while reading
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  char buf[64 * 1024];
  auto read_ready = [&](int timeout) {
    const int ready = ::poll(fds, 2, timeout);
    if (ready <= 0) return ready;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n;
      while ((n = ::read(fds[i].fd, buf, sizeof buf)) < 0 && errno == EINTR) {
      }
      if (n <= 0) {
        fds[i].fd = -1;  // closed (or broken): poll skips it from now on
        continue;
      }
      if (i == 1) {
        tail.Append(std::string_view(buf, static_cast<size_t>(n)));
      } else {
        const std::size_t room = options.max_output - std::min(options.max_output, result.output.size());
        result.output.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      }
    }
    return ready;
  };
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const int deadline_ms = PollTimeout(ctx);
    const int ready = read_ready(deadline_ms < 0 ? 500 : std::min(deadline_ms, 500));
    if (ready < 0 && errno != EINTR) break;
    if (ready != 0) continue;
    if (ctx.Expired()) {
      child.Kill();
      killed = true;
      break;
    }
    if (int st = 0; child.TryWait(st)) {
      status = st;
      while (read_ready(0) > 0) {
      }
      break;
    }
  }
  out_read.Reset();
  err_read.Reset();
  result.error_tail = tail.LastLines();
  if (status) {
    result.err = child.Outcome(*status);
    return result;
  }
  if (ctx.deadline() && !killed) {
    // The child closed its pipes and goes on: its deadline still holds, so
    // poll its state until then.
    for (;;) {
      int st = 0;
      if (child.TryWait(st)) {
        result.err = child.Outcome(st);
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

std::size_t RunningCommandCount() {
  std::lock_guard lock(Running().mu);
  return Running().groups.size();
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
