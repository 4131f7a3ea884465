#include "base/process.h"

#include "base/time_text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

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
  // Whatever the command left running in its group (a tool sent to the
  // background) ends with it; the zombie keeper still holds the group id.
  int Reap() {
    ::kill(-pid_, SIGKILL);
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

constexpr std::size_t kMaxProgressLine = 4096;

// What the keeper needs, prepared before fork.
struct KeeperSetup {
  const char* program;  // a path for execve
  const char* const* argv;
  const char* const* envp;
  pid_t parent;
  int devnull;
  int out;       // standard output of the program
  int err;       // standard error of the program
  int progress;  // the progress pipe, or -1
  sigset_t keeper_mask{};
  sigset_t wake{};  // SIGHUP (the worker died) and SIGCHLD (the program ended)
  sigset_t no_signals{};
};

// Runs in the forked child: it leads the command's process group, starts
// the program (the shell, for a command line) in that group and waits for
// it, then ends with the program's status. When the worker dies (even by
// SIGKILL) the kernel sends the keeper SIGHUP and the keeper kills the whole
// group, the tools it started included. The signals sent to the group
// (shutdown's SIGTERM) are meant for the tools, so the keeper blocks them
// all and outlives the program.
// Only async-signal-safe calls: the worker has threads.
[[noreturn]] void RunKeeper(const KeeperSetup& s) {
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &s.keeper_mask, nullptr);
  // What the tools write (segments, frames, decoded audio) stays private
  // whatever umask the worker was started with.
  ::umask(077);
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGHUP);
  if (::getppid() != s.parent) ::_exit(127);  // the worker died before prctl
  // Descriptor 3 is set last: the others may be read from it.
  if (::dup2(s.devnull, STDIN_FILENO) < 0 || ::dup2(s.out, STDOUT_FILENO) < 0 ||
      ::dup2(s.err, STDERR_FILENO) < 0)
    ::_exit(127);
  if (s.progress >= 0) {
    if (s.progress == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(s.progress, 3) < 0) ::_exit(127);
  }
  // The keeper lives as long as the command: it must not hold the worker's
  // other descriptors (sockets, other runs' pipes) open meanwhile.
  ::close_range(s.progress >= 0 ? 4 : 3, ~0U, 0);
  const pid_t keeper = ::getpid();
  const pid_t shell = ::_Fork();
  if (shell < 0) ::_exit(127);
  if (shell == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(127);
    ::sigprocmask(SIG_SETMASK, &s.no_signals, nullptr);
    ::execve(s.program, const_cast<char* const*>(s.argv), const_cast<char* const*>(s.envp));
    ::_exit(127);
  }
  // Only the program holds the pipes now, so they close when it ends.
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);
  ::close(3);
  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&s.wake, &info);
    if (sig == SIGHUP && ::getppid() != s.parent) ::kill(0, SIGKILL);
    int status = 0;
    if (::waitpid(shell, &status, WNOHANG) != shell) continue;
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    // The same end as the program's, so the worker reads the program's status.
    const int end = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, end);
    ::signal(end, SIG_DFL);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(keeper, end);
    ::_exit(128 + end);
  }
}

// The variables a tool may see: where programs and temporary files are, the
// home directory and the language. The worker's own environment carries its
// configuration overrides (store secret keys among them), which must not be
// readable from /proc/<pid>/environ of a tool that parses untrusted media.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "LANG", "LC_ALL", "TMPDIR", "HOME"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  return env;
}

// The texts as execve wants them: pointers into `texts`, then a null.
std::vector<const char*> NullEnded(const std::vector<std::string>& texts) {
  std::vector<const char*> out;
  for (const auto& t : texts) out.push_back(t.c_str());
  out.push_back(nullptr);
  return out;
}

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
  // Standard output (when collected), standard error (its tail is kept) and
  // the progress report (when watched) each come on a pipe of their own.
  int out_fds[2] = {-1, -1}, err_fds[2] = {-1, -1}, progress_fds[2] = {-1, -1};
  const bool watch_progress = static_cast<bool>(options.on_progress);
  const bool piped = (!options.collect_output || ::pipe2(out_fds, O_CLOEXEC) == 0) &&
                     ::pipe2(err_fds, O_CLOEXEC) == 0 && (!watch_progress || ::pipe2(progress_fds, O_CLOEXEC) == 0);
  Fd out_read(out_fds[0]), out_write(out_fds[1]), err_read(err_fds[0]), err_write(err_fds[1]);
  Fd progress_read(progress_fds[0]), progress_write(progress_fds[1]);
  if (!piped) {
    result.err = Error::Format("fork/exec {}: pipe: {}", program, std::strerror(errno));
    return result;
  }

  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed in a threaded process.
  const std::vector<const char*> argv = NullEnded(args);
  const std::vector<std::string> env = ChildEnvironment();
  const std::vector<const char*> envp = NullEnded(env);
  KeeperSetup setup{.program = program.c_str(),
                    .argv = argv.data(),
                    .envp = envp.data(),
                    .parent = ::getpid(),
                    .devnull = devnull.get(),
                    .out = options.collect_output ? out_write.get() : devnull.get(),
                    .err = err_write.get(),
                    .progress = progress_write.get()};
  sigfillset(&setup.keeper_mask);
  sigemptyset(&setup.wake);
  sigaddset(&setup.wake, SIGHUP);
  sigaddset(&setup.wake, SIGCHLD);
  sigemptyset(&setup.no_signals);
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
  if (pid == 0) RunKeeper(setup);
  ::setpgid(pid, pid);  // also from this side, so a kill right away reaches the group
  Running().groups.insert(pid);
  lock.unlock();
  Child child(pid);
  out_write.Reset();
  err_write.Reset();
  progress_write.Reset();

  const auto stall = options.stall_timeout;
  const bool stall_limited = watch_progress && stall > std::chrono::nanoseconds::zero();
  auto last_move = Context::Clock::now();
  bool killed = false, stalled = false;
  // Ends the run when its deadline has passed or its progress stalled.
  auto over_time = [&] {
    if (ctx.Expired() || (stall_limited && Context::Clock::now() - last_move >= stall)) {
      stalled = !ctx.Expired();
      child.Kill();
      killed = true;
    }
    return killed;
  };
  // At most half a second, so a child that ended while a process it left
  // behind still holds a pipe is noticed.
  auto wait_ms = [&] {
    int timeout = PollTimeout(ctx);
    timeout = timeout < 0 ? 500 : std::min(timeout, 500);
    if (stall_limited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_move + stall - Context::Clock::now());
      timeout = std::min(timeout, static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000)));
    }
    return timeout;
  };

  std::string line;  // the progress line being read, cut at kMaxProgressLine
  auto take_progress = [&](const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (data[i] != '\n') {
        if (line.size() < kMaxProgressLine) line.push_back(data[i]);
        continue;
      }
      if (options.on_progress(line)) last_move = Context::Clock::now();
      line.clear();
    }
  };

  ErrorTail tail;
  std::optional<int> status;
  char buf[64 * 1024];
  pollfd watched[3] = {{options.collect_output ? out_read.get() : -1, POLLIN, 0},
                       {err_read.get(), POLLIN, 0},
                       {watch_progress ? progress_read.get() : -1, POLLIN, 0}};
  auto read_ready = [&](int timeout) {
    const int ready = ::poll(watched, 3, timeout);
    for (int i = 0; i < 3 && ready > 0; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      const ssize_t n = ::read(watched[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        watched[i].fd = -1;  // closed (or broken): poll skips it from now on
        continue;
      }
      const auto size = static_cast<std::size_t>(n);
      if (i == 0) {
        const std::size_t room = options.max_output - std::min(options.max_output, result.output.size());
        result.output.append(buf, std::min(room, size));
      } else if (i == 1) {
        tail.Append(std::string_view(buf, size));
      } else {
        take_progress(buf, size);
      }
    }
    return ready;
  };
  while (watched[0].fd >= 0 || watched[1].fd >= 0 || watched[2].fd >= 0) {
    const int ready = read_ready(wait_ms());
    if (ready < 0 && errno != EINTR) break;
    if (over_time()) break;
    if (ready != 0) continue;
    if (int st = 0; child.TryWait(st)) {
      status = st;
      while (read_ready(0) > 0) {
      }
      break;
    }
  }
  out_read.Reset();
  err_read.Reset();
  progress_read.Reset();
  result.error_tail = tail.LastLines();
  if (status) {
    result.err = child.Outcome(*status);
    return result;
  }
  if ((ctx.deadline() || stall_limited) && !killed) {
    // The child closed its pipes and goes on: its deadline and stall limit
    // still hold, so poll its state until then.
    for (;;) {
      int st = 0;
      if (child.TryWait(st)) {
        result.err = child.Outcome(st);
        return result;
      }
      if (over_time()) break;
      ::usleep(20'000);
    }
  }
  const int ended = child.Wait();
  result.err = stalled ? Error::Format("stalled: no progress for {}", DurationText(stall)) : child.Outcome(ended);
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
