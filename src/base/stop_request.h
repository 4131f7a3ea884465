// How a thread other than start-up's asks the process to stop. Start-up's
// thread owns the way out: it waits for SIGINT, SIGTERM or SIGABRT and then
// stops every service in order. A thread that finds the process cannot go
// on (a server that can no longer serve) sends the process SIGTERM marked
// as its own, and start-up's wait takes it like any other stop signal.
#pragma once

#include <csignal>

namespace castrel {

// Queues SIGTERM to this process, marked as its own request.
void RequestStop();

// Whether a signal taken by sigwaitinfo is a RequestStop of this process.
bool IsStopRequest(const siginfo_t& info);

}  // namespace castrel
