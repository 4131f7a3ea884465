// Running the media tools: one shell command per run, as "/bin/sh" "-c" text,
// or one program with its own arguments (RunProgram), no shell in between.
//
// Every run owns its child: the child gets no standard input, the last lines
// of its standard error are kept for the caller, and it is killed (with its
// whole process group) when the run is abandoned, when the Context's deadline
// passes, when its progress stalls, when castrel shuts down
// (TerminateRunningCommands), or when castrel itself dies. The program runs
// under a small keeper process that leads the group: the kernel tells the
// keeper of castrel's death, and the keeper kills the whole group, so no tool
// the program started outlives the worker (the kernel's parent-death signal
// alone reaches only a direct child). The program starts with an empty signal
// mask and default signal dispositions, whatever the worker's threads block
// or ignore, so a plain `kill` of it works. Its environment holds only PATH,
// LANG, LC_ALL, TMPDIR and HOME of the worker's: never the configuration
// overrides, whose secrets a tool parsing untrusted media could otherwise
// expose. It creates files with the umask 077.
// Text that comes from a task, a record or an object key reaches a command
// only through ShellQuote.
//
// Start-up may confine every child further (ConfineChildren): an
// address-space bound set in the child before exec, so a hostile input
// that makes a decoder allocate without end fails that one run instead of
// waking the OOM killer; and a bubblewrap sandbox: no network, no other
// processes in view, the system's files read-only (not /etc beyond what the
// tools need, so not the configuration), and only the directories of the
// running task (ChildDirsScope) readable and writable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace castrel {

// The text as one /bin/sh word: single-quoted, with embedded single quotes
// written as '\''. Nothing inside can expand, split or end the command, and
// template text written right after it (such as "/%06d.ts") still applies.
std::string ShellQuote(std::string_view text);

struct CommandResult {
  std::string output;      // standard output as collected (possibly cut, see below)
  Error err;               // "exit status N", "signal: killed", or a start failure
  std::string error_tail;  // the last lines of standard error (at most 8 lines, 4 KiB)
  // The lines of the whole standard error that CommandOptions::pick_error_line
  // chose, in order, each once (at most kMaxErrorLines, each cut at
  // kMaxErrorLine bytes); empty without a picker.
  std::vector<std::string> error_lines;

  static constexpr std::size_t kMaxErrorLines = 16;
  static constexpr std::size_t kMaxErrorLine = 400;
};

struct CommandOptions {
  bool collect_output = true;  // false: standard output goes to /dev/null
  // Collected output beyond this is read and dropped, so a chatty tool can
  // neither block on a full pipe nor grow castrel's memory.
  std::size_t max_output = 16 << 20;
  // The tool's progress report: when set, the command gets a pipe as
  // descriptor 3 (for ffmpeg's "-progress pipe:3"), and each line read from
  // it (cut at 4 KiB) goes to on_progress, which answers whether the work
  // moved forward. Called on the thread that runs the command.
  std::function<bool(std::string_view line)> on_progress{};
  // With on_progress and above zero: a run whose progress has not moved for
  // this long (counted from its start) is killed and fails with
  // "stalled: no progress for <duration>".
  std::chrono::nanoseconds stall_timeout{0};
  // Picks the lines of standard error worth keeping from its whole length
  // (a tool's cause often comes long before its last lines); called on the
  // thread that runs the command, once per complete line.
  std::function<bool(std::string_view line)> pick_error_line{};
  // With stall_timeout: asked when the progress report has been silent for
  // that long; true (the tool's output grew meanwhile) counts as progress.
  // A tool may write output for long stretches without a report (an
  // encoder filling an hour between two frames of a sparse source).
  std::function<bool()> output_moved{};
};

// Runs `command` through "/bin/sh" "-c" and waits for it. The run ends early
// (child killed, "signal: killed") when ctx's deadline passes. The result is
// the shell's: its exit status, or the signal that ended it.
CommandResult RunCommand(const Context& ctx, const std::string& command, CommandOptions options = {});

// Runs a program with these arguments, no shell in between: args[0] is the
// program, looked up in PATH when it holds no "/". Otherwise as RunCommand.
CommandResult RunProgram(const Context& ctx, const std::vector<std::string>& args, CommandOptions options = {});

// Shutdown: from now on RunCommand starts nothing ("worker stopped"); every
// running command's process group gets SIGTERM (the encoder finalises its
// outputs on it), and the groups still alive after `grace` get SIGKILL.
// Returns when no group of a command is left, or right after the SIGKILL.
// Every command it ended answers "worker stopped", whatever its exit status.
void TerminateRunningCommands(std::chrono::milliseconds grace);

// How many commands are running now (each is one child process group).
std::size_t RunningCommandCount();

// How every command is confined. Set once at start-up, before the first
// command; the default confines nothing.
struct ChildConfinement {
  // The program's RLIMIT_AS, in bytes (the tools it starts inherit it); 0:
  // none.
  std::uint64_t address_space = 0;
  // The bubblewrap program to run every command inside; empty: no sandbox.
  std::string sandbox;
  // The sandbox gets a /proc of its own (its processes only); false: none,
  // where the kernel refuses a fresh one (the worker's /proc has read-only
  // overmounts, as under systemd's ProtectKernelTunables or in a container).
  bool sandbox_proc = true;
};
void ConfineChildren(ChildConfinement confinement);
ChildConfinement ChildConfinementInForce();

// While alive on a thread, the commands started from that thread may read
// and write these directories (a task's own root) inside the sandbox; with
// none in scope they may write only a private /tmp.
class ChildDirsScope {
 public:
  explicit ChildDirsScope(std::vector<std::string> dirs);
  ~ChildDirsScope();  // restores the scope it replaced
  ChildDirsScope(const ChildDirsScope&) = delete;
  ChildDirsScope& operator=(const ChildDirsScope&) = delete;

 private:
  const std::vector<std::string>* previous_;
  std::vector<std::string> dirs_;
};

// The directories in scope on this thread (none outside any scope).
std::vector<std::string> CurrentChildDirs();

// fn wrapped to run with the calling thread's directories in scope: for
// the body of a thread that a task starts to run commands.
template <class F>
auto CarryChildDirs(F fn) {
  return [dirs = CurrentChildDirs(), fn = std::move(fn)](auto&&... args) mutable {
    const ChildDirsScope scope(dirs);
    return fn(std::forward<decltype(args)>(args)...);
  };
}

// The bubblewrap arguments in front of a program, for `writable`
// directories: exposed for tests and the bench.
std::vector<std::string> SandboxArguments(const std::string& bwrap, const std::vector<std::string>& writable,
                                          bool with_proc = true);

// The first executable of this name in PATH; empty when there is none.
std::string FindProgramOnPath(const std::string& name);

// Whether the sandbox works here: runs "/bin/sh -c true" inside it. The
// error says why not (no user namespaces in a container, say).
Error CheckSandbox(const std::string& bwrap, bool with_proc = true);

// The start of the error of a run that failed at its address-space bound.
inline constexpr std::string_view kMemoryBoundReached = "media tool stopped at its memory bound";

// Removes these variables from the process's environment, the copy the
// kernel shows in /proc/<pid>/environ included (the strings the process
// started with are overwritten in place). For the configuration overrides,
// which carry secrets: call it before any thread or child starts.
void ForgetEnvironment(const std::vector<std::string>& names);

}  // namespace castrel
