#include "base/process.h"

#include "base/time_text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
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

struct Confinement {
  std::mutex mu;
  ChildConfinement in_force;  // guarded by mu
};

Confinement& Confined() {
  static auto* confined = new Confinement;  // lives until exit, as Running()
  return *confined;
}

thread_local const std::vector<std::string>* t_child_dirs = nullptr;

bool GroupAlive(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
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

// Owns a started child (the keeper) and, where the kernel has them, a pidfd
// that polls readable once the child has ended: unless it was reaped, the
// destructor kills its process group and reaps it, so no way out of
// RunProgram leaves it running. Moving hands the child on.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        exited_(std::move(other.exited_)),
        reaped_(other.reaped_),
        stopped_(other.stopped_) {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      Kill();
      Wait();
    }
  }
  // Opens the pidfd, so the watch sleeps in poll until the child ends instead
  // of checking on a timer. Kernels before 5.3 have none (ENOSYS), and older
  // container seccomp profiles refuse the call (EPERM): exit_fd() then stays
  // -1 and the timer is used, as a tool must run either way.
  void WatchExit() {
    const long fd = ::syscall(SYS_pidfd_open, pid_, 0);  // close-on-exec by default
    if (fd >= 0) exited_ = Fd(static_cast<int>(fd));
  }
  int exit_fd() const { return exited_.get(); }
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
  Fd exited_;  // the pidfd, or -1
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
  rlim_t address_space;  // RLIM_INFINITY: no bound
  bool sandboxed;        // the program is bubblewrap, which reports a signal death as 128 + N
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
    if (s.address_space != RLIM_INFINITY) {
      const rlimit bound{s.address_space, s.address_space};
      if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(127);
    }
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
    // The sandbox ends with 128 + N when its program died of signal N: the
    // keeper then ends as that program did, so the outcome reads alike.
    const bool relayed_signal =
        s.sandboxed && WIFEXITED(status) && WEXITSTATUS(status) > 128 && WEXITSTATUS(status) < 128 + 32;
    if (WIFEXITED(status) && !relayed_signal) ::_exit(WEXITSTATUS(status));
    // The same end as the program's, so the worker reads the program's status.
    const int end = relayed_signal ? WEXITSTATUS(status) - 128 : WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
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
// In the sandbox only its private /tmp is there for temporary files and as
// home.
std::vector<std::string> ChildEnvironment(bool sandboxed) {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "LANG", "LC_ALL", "TMPDIR", "HOME"}) {
    const bool moved = sandboxed && (std::string_view(name) == "TMPDIR" || std::string_view(name) == "HOME");
    if (const char* value = moved ? "/tmp" : std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// The directory the worker runs in, for relative task paths.
std::string CurrentDirectory() {
  std::string dir(4096, '\0');
  if (!::getcwd(dir.data(), dir.size())) return "/";
  dir.resize(std::strlen(dir.c_str()));
  return dir;
}

std::string Absolute(const std::string& path, const std::string& cwd) {
  return path.starts_with("/") ? path : (cwd == "/" ? "" : cwd) + "/" + path;
}

// The failure of a run that ran out of address space (called only when a
// bound is in force): a tool says so ("Cannot allocate memory"), or dies of
// what a failed allocation ends in.
bool OutOfMemory(const Error& err, std::string_view tail) {
  // A thread that cannot be made (its stack does not fit) says "Resource
  // temporarily unavailable".
  for (std::string_view said : {"Cannot allocate memory", "out of memory", "Out of memory", "bad_alloc",
                                "memory allocation failed", "malloc of size", "Resource temporarily unavailable"})
    if (tail.find(said) != std::string_view::npos) return true;
  return err.message() == "signal: segmentation fault" || err.message() == "signal: aborted" ||
         err.message() == "signal: signal 7";  // SIGBUS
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
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline() - Context::Clock::now());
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

  explicit ErrorTail(const std::function<bool(std::string_view)>& pick) : pick_(pick) {}

  void Append(std::string_view chunk) {
    buf_.append(chunk);
    if (buf_.size() > 2 * kKeep) buf_.erase(0, buf_.size() - kKeep);
    if (pick_) Pick(chunk);
  }

  // The picked lines, with the line still open at the end of the output.
  std::vector<std::string> PickedLines() {
    if (pick_ && !line_.empty()) Pick("\n");
    return std::move(picked_);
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
  // Lines end at "\n" or "\r" (a tool's status line rewrites itself with
  // "\r"); a line longer than the bound is judged by its start.
  void Pick(std::string_view chunk) {
    for (char c : chunk) {
      if (c != '\n' && c != '\r') {
        if (line_.size() < CommandResult::kMaxErrorLine) line_.push_back(c);
        continue;
      }
      if (!line_.empty() && picked_.size() < CommandResult::kMaxErrorLines && pick_(line_) &&
          std::find(picked_.begin(), picked_.end(), line_) == picked_.end())
        picked_.push_back(line_);
      line_.clear();
    }
  }

  std::string buf_;
  const std::function<bool(std::string_view)>& pick_;
  std::string line_;  // the line being read, cut at kMaxErrorLine
  std::vector<std::string> picked_;
};

// The pipes of one run, both ends: standard output (when collected),
// standard error (its tail is kept) and the progress report (when watched)
// each come on a pipe of their own; -1 where the run has none.
struct RunPipes {
  Fd out_read, out_write, err_read, err_write, progress_read, progress_write;
};

Result<RunPipes> MakePipes(const std::string& program, const CommandOptions& options) {
  int out[2] = {-1, -1}, err[2] = {-1, -1}, progress[2] = {-1, -1};
  const bool piped = (!options.collect_output || ::pipe2(out, O_CLOEXEC) == 0) && ::pipe2(err, O_CLOEXEC) == 0 &&
                     (!options.on_progress || ::pipe2(progress, O_CLOEXEC) == 0);
  const int cause = errno;
  RunPipes pipes{Fd(out[0]), Fd(out[1]), Fd(err[0]), Fd(err[1]), Fd(progress[0]), Fd(progress[1])};
  if (!piped) return Failf("fork/exec {}: pipe: {}", program, std::strerror(cause));
  return pipes;
}

// A started run: the keeper that leads the command's process group, and the
// read ends of its pipes (-1 where it has none).
struct Spawned {
  Child child;
  Fd out, err, progress;
};

// Starts the program under its keeper, its group registered for shutdown in
// the same step. The error is the run's whole outcome when nothing runs.
Result<Spawned> Spawn(const std::vector<std::string>& args, const CommandOptions& options) {
  const std::string program = args.empty() ? std::string() : FindProgram(args[0]);
  if (program.empty())
    return Failf("fork/exec {}: executable file not found in $PATH", args.empty() ? "" : args[0]);
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) return Failf("fork/exec {}: open /dev/null: {}", program, std::strerror(errno));
  Result<RunPipes> pipes = MakePipes(program, options);
  if (!pipes) return Fail(pipes.error());

  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed in a threaded process.
  const ChildConfinement confinement = ChildConfinementInForce();
  std::vector<std::string> confined_args = args;
  std::string confined_program = program;
  if (!confinement.sandbox.empty()) {
    confined_args = SandboxArguments(confinement.sandbox, t_child_dirs ? *t_child_dirs : std::vector<std::string>{},
                                     confinement.sandbox_proc);
    confined_args.push_back(program);
    confined_args.insert(confined_args.end(), args.begin() + 1, args.end());
    confined_program = confinement.sandbox;
  }
  const std::vector<const char*> argv = NullEnded(confined_args);
  const std::vector<std::string> env = ChildEnvironment(!confinement.sandbox.empty());
  const std::vector<const char*> envp = NullEnded(env);
  KeeperSetup setup{.program = confined_program.c_str(),
                    .argv = argv.data(),
                    .envp = envp.data(),
                    .parent = ::getpid(),
                    .devnull = devnull.get(),
                    .out = options.collect_output ? pipes->out_write.get() : devnull.get(),
                    .err = pipes->err_write.get(),
                    .progress = pipes->progress_write.get(),
                    .address_space = confinement.address_space ? static_cast<rlim_t>(confinement.address_space)
                                                               : RLIM_INFINITY,
                    .sandboxed = !confinement.sandbox.empty()};
  sigfillset(&setup.keeper_mask);
  sigemptyset(&setup.wake);
  sigaddset(&setup.wake, SIGHUP);
  sigaddset(&setup.wake, SIGCHLD);
  sigemptyset(&setup.no_signals);
  std::unique_lock lock(Running().mu);
  if (Running().stopping) return Fail(Error::New("worker stopped"));
  const pid_t pid = ::fork();
  if (pid < 0) return Failf("fork/exec {}: {}", program, std::strerror(errno));
  if (pid == 0) RunKeeper(setup);
  ::setpgid(pid, pid);  // also from this side, so a kill right away reaches the group
  Running().groups.insert(pid);
  lock.unlock();
  // The write ends close with `pipes`: only the program holds them from now on.
  Spawned run{.child = Child(pid),
              .out = std::move(pipes->out_read),
              .err = std::move(pipes->err_read),
              .progress = std::move(pipes->progress_read)};
  run.child.WatchExit();
  return run;
}

// Watches a started run to its end: takes what its pipes bring as they fill
// (the output up to its bound, the tail of standard error, the progress
// lines), wakes when the child ends, and kills the group once the deadline
// passes or the progress stalls. Runs on the caller's thread.
class Watch {
 public:
  Watch(const Context& ctx, const CommandOptions& options, Spawned& run)
      : ctx_(ctx),
        options_(options),
        run_(run),
        stall_limited_(options.on_progress && options.stall_timeout > std::chrono::nanoseconds::zero()),
        last_move_(Context::Clock::now()),
        tail_(options.pick_error_line),
        fds_{{options.collect_output ? run.out.get() : -1, POLLIN, 0},
             {run.err.get(), POLLIN, 0},
             {options.on_progress ? run.progress.get() : -1, POLLIN, 0},
             {run.child.exit_fd(), POLLIN, 0}} {}

  CommandResult Run() {
    std::optional<int> status;
    Error failed;
    while (!status) {
      const int ready = Poll(Timeout());
      if (ready < 0 && errno != EINTR) {
        // Unwatched, the run could outlive its deadline: end it.
        failed = Error::Format("poll: {}", std::strerror(errno));
        run_.child.Kill();
        break;
      }
      if (OverTime()) break;
      status = Ended();
    }
    if (status) Drain();
    run_.out.Reset();
    run_.err.Reset();
    run_.progress.Reset();
    result_.error_tail = tail_.LastLines();
    result_.error_lines = tail_.PickedLines();
    if (!status) status = run_.child.Wait();
    if (failed)
      result_.err = failed;
    else if (stalled_)
      result_.err = Error::Format("stalled: no progress for {}", DurationText(options_.stall_timeout));
    else
      result_.err = run_.child.Outcome(*status);
    // Said as what it is, so the task's error names the bound rather than
    // a decoder's symptom.
    const std::uint64_t bound = ChildConfinementInForce().address_space;
    if (bound && result_.err && !stalled_ && result_.err.message() != "worker stopped" &&
        OutOfMemory(result_.err, result_.error_tail))
      result_.err = Error::WithCause(
          fmt::format("{} of {} MiB (media.memory_limit_mib): {}", kMemoryBoundReached, bound >> 20,
                      result_.err.message()),
          result_.err);
    return std::move(result_);
  }

 private:
  enum Slot { kOut, kErr, kProgress, kExit };
  // Without a pidfd the child's end is checked this often.
  static constexpr int kNoPidfdCheckMs = 20;

  // Kills the run when its deadline has passed or its progress stalled.
  bool OverTime() {
    if (!ctx_.Expired() && stall_limited_ && Context::Clock::now() - last_move_ >= options_.stall_timeout &&
        options_.output_moved && options_.output_moved())
      last_move_ = Context::Clock::now();
    if (ctx_.Expired() || (stall_limited_ && Context::Clock::now() - last_move_ >= options_.stall_timeout)) {
      stalled_ = !ctx_.Expired();
      run_.child.Kill();
      return true;
    }
    return false;
  }

  // Milliseconds poll may sleep: until the deadline or the stall limit,
  // whichever comes first; -1 for neither.
  int Timeout() const {
    int timeout = PollTimeout(ctx_);
    if (run_.child.exit_fd() < 0) timeout = timeout < 0 ? kNoPidfdCheckMs : std::min(timeout, kNoPidfdCheckMs);
    if (stall_limited_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_move_ + options_.stall_timeout -
                                                                     Context::Clock::now());
      const int stall = static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
      timeout = timeout < 0 ? stall : std::min(timeout, stall);
    }
    return timeout;
  }

  // Waits up to `timeout` ms for a pipe to fill or the child to end, and
  // takes what the ready pipes hold. Returns poll's answer.
  int Poll(int timeout) {
    for (pollfd& p : fds_) p.revents = 0;
    const int ready = ::poll(fds_, std::size(fds_), timeout);
    for (int i = kOut; i <= kProgress && ready > 0; ++i) {
      if (fds_[i].fd < 0 || fds_[i].revents == 0) continue;
      const ssize_t n = ::read(fds_[i].fd, buf_, sizeof buf_);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds_[i].fd = -1;  // closed (or broken): poll skips it from now on
        continue;
      }
      Take(static_cast<Slot>(i), std::string_view(buf_, static_cast<std::size_t>(n)));
    }
    return ready;
  }

  // The child's wait status once it has ended; it is reaped then.
  std::optional<int> Ended() {
    if (run_.child.exit_fd() >= 0) {
      if (fds_[kExit].revents == 0) return std::nullopt;
      return run_.child.Wait();
    }
    if (int status = 0; run_.child.TryWait(status)) return status;
    return std::nullopt;
  }

  // What the pipes still hold once the child has ended. A process it left
  // behind (killed with the group by now) may still hold a pipe, so this
  // stops at the first pass that finds nothing.
  void Drain() {
    fds_[kExit].fd = -1;
    while (Poll(0) > 0) {
    }
  }

  void Take(Slot slot, std::string_view chunk) {
    if (slot == kOut) {
      const std::size_t room = options_.max_output - std::min(options_.max_output, result_.output.size());
      result_.output.append(chunk.substr(0, room));
    } else if (slot == kErr) {
      tail_.Append(chunk);
    } else {
      TakeProgress(chunk);
    }
  }

  void TakeProgress(std::string_view chunk) {
    for (char c : chunk) {
      if (c != '\n') {
        if (line_.size() < kMaxProgressLine) line_.push_back(c);
        continue;
      }
      if (options_.on_progress(line_)) last_move_ = Context::Clock::now();
      line_.clear();
    }
  }

  const Context& ctx_;
  const CommandOptions& options_;
  Spawned& run_;
  const bool stall_limited_;
  Context::Clock::time_point last_move_;  // when the progress last moved
  bool stalled_ = false;
  CommandResult result_;
  ErrorTail tail_;
  std::string line_;  // the progress line being read, cut at kMaxProgressLine
  pollfd fds_[4];     // indexed by Slot
  char buf_[64 * 1024];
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
  Result<Spawned> run = Spawn(args, options);
  if (!run) {
    CommandResult failed;
    failed.err = run.error();
    return failed;
  }
  return Watch(ctx, options, *run).Run();
}

std::string FindProgramOnPath(const std::string& name) {
  return name.find('/') == std::string::npos ? FindProgram(name) : std::string();
}

void ConfineChildren(ChildConfinement confinement) {
  std::lock_guard lock(Confined().mu);
  Confined().in_force = std::move(confinement);
}

ChildConfinement ChildConfinementInForce() {
  std::lock_guard lock(Confined().mu);
  return Confined().in_force;
}

std::vector<std::string> CurrentChildDirs() { return t_child_dirs ? *t_child_dirs : std::vector<std::string>{}; }

ChildDirsScope::ChildDirsScope(std::vector<std::string> dirs) : previous_(t_child_dirs), dirs_(std::move(dirs)) {
  t_child_dirs = &dirs_;
}
ChildDirsScope::~ChildDirsScope() { t_child_dirs = previous_; }

std::vector<std::string> SandboxArguments(const std::string& bwrap, const std::vector<std::string>& writable,
                                          bool with_proc) {
  // Namespaces of their own: no network (not even the worker's loopback),
  // no other processes, no capabilities; the child dies with its keeper.
  std::vector<std::string> a = {bwrap, "--unshare-all", "--die-with-parent", "--cap-drop", "ALL",
                                "--ro-bind", "/usr", "/usr"};
  // The top-level program and library directories, as this system has them
  // (symbolic links into /usr on a merged /usr).
  std::error_code ec;
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    if (std::filesystem::is_symlink(top, ec)) {
      a.insert(a.end(), {"--symlink", std::filesystem::read_symlink(top, ec).string(), top});
    } else if (std::filesystem::is_directory(top, ec)) {
      a.insert(a.end(), {"--ro-bind", top, top});
    }
  }
  // Of /etc only what the loader and the tools read: not the worker's
  // configuration, nor anything else kept there.
  for (const char* etc : {"/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/alternatives",
                          "/etc/ImageMagick-6", "/etc/ImageMagick-7", "/etc/fonts", "/etc/localtime"})
    a.insert(a.end(), {"--ro-bind-try", etc, etc});
  // A private /tmp, bounded, as memory it could otherwise fill.
  if (with_proc) a.insert(a.end(), {"--proc", "/proc"});
  a.insert(a.end(), {"--dev", "/dev", "--size", std::to_string(256 << 20), "--tmpfs", "/tmp"});
  // Tools found on PATH outside /usr stay where the shell looks for them.
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');)
      if (dir.starts_with("/") && !dir.starts_with("/usr/") && dir != "/bin" && dir != "/sbin")
        a.insert(a.end(), {"--ro-bind-try", dir, dir});
  }
  const std::string cwd = CurrentDirectory();
  a.insert(a.end(), {"--dir", cwd});
  for (const auto& dir : writable) {
    const std::string abs = Absolute(dir, cwd);
    a.insert(a.end(), {"--bind", abs, abs});
  }
  // The sandbox's own root (where the paths above were made) read-only too:
  // only the task's directories and /tmp take writes.
  a.insert(a.end(), {"--remount-ro", "/", "--chdir", cwd, "--"});
  return a;
}

Error CheckSandbox(const std::string& bwrap, bool with_proc) {
  std::vector<std::string> args = SandboxArguments(bwrap, {}, with_proc);
  args.insert(args.end(), {"/bin/sh", "-c", "true"});
  CommandResult run = RunProgram(Context::Background().WithTimeout(std::chrono::seconds(20)), args,
                                 {.collect_output = false});
  if (!run.err) return {};
  return Error::Format("{} does not run here ({}{}{})", bwrap, run.err.message(), run.error_tail.empty() ? "" : ": ",
                       run.error_tail);
}

void ForgetEnvironment(const std::vector<std::string>& names) {
  // Where the strings the process started with lie: /proc/<pid>/environ
  // shows that range, whatever the environment array says now.
  std::uintptr_t start = 0, end = 0;
  {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    std::istringstream fields(close == std::string::npos ? "" : text.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
    // Fields 50 and 51 of the whole line (env_start, env_end); f starts at field 3.
    if (f.size() >= 49) {
      start = std::stoull(f[47]);
      end = std::stoull(f[48]);
    }
  }
  for (const auto& name : names) {
    for (;;) {
      const char* value = std::getenv(name.c_str());
      if (!value) break;
      char* entry = const_cast<char*>(value) - name.size() - 1;  // "NAME=value"
      const auto at = reinterpret_cast<std::uintptr_t>(entry);
      const std::size_t length = name.size() + 1 + std::strlen(value);
      ::unsetenv(name.c_str());
      // Only the start-up copy is overwritten; a value set later lives on
      // the heap, owned by the C library.
      if (start && at >= start && at + length <= end) std::memset(entry, 0, length);
    }
  }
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
