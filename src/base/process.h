// Running the media tools: one shell command per run, as "/bin/sh" "-c" text.
//
// Every run owns its child: the child gets no standard input, the last lines
// of its standard error are kept for the caller, and it is killed (with its whole process group) when
// the run is abandoned, when the Context's deadline passes, when castrel
// shuts down (TerminateRunningCommands), or when castrel itself dies (the
// child asks the kernel for SIGKILL on its parent's death). The child starts
// with an empty signal mask and default signal dispositions, whatever the
// worker's threads block or ignore, so a plain `kill` of it works.
// Text that comes from a task, a record or an object key reaches a command
// only through ShellQuote.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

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
};

struct CommandOptions {
  bool collect_output = true;  // false: standard output goes to /dev/null
  // Collected output beyond this is read and dropped, so a chatty tool can
  // neither block on a full pipe nor grow castrel's memory.
  std::size_t max_output = 16 << 20;
};

// Runs `command` through "/bin/sh" "-c" and waits for it. The run ends early
// (child killed, "signal: killed") when ctx's deadline passes.
CommandResult RunCommand(const Context& ctx, const std::string& command, CommandOptions options = {});

// Shutdown: from now on RunCommand starts nothing ("worker stopped"); every
// running command's process group gets SIGTERM (the encoder finalises its
// outputs on it), and the groups still alive after `grace` get SIGKILL.
// Returns when no group of a command is left, or right after the SIGKILL.
// Every command it ended answers "worker stopped", whatever its exit status.
void TerminateRunningCommands(std::chrono::milliseconds grace);

// How many commands are running now (each is one child process group).
std::size_t RunningCommandCount();

}  // namespace castrel
