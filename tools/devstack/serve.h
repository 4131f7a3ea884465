// Serving an httplib server that is already bound, on a thread of its own.
#pragma once

#include <thread>

namespace httplib {
class Server;
}

namespace castrel::devstack {

// Starts `server`'s listen loop on a new thread and returns once the loop
// runs (or has ended at once). httplib's stop() before the loop has begun
// does nothing, and the loop would then run for ever: a stop right after a
// start (a test that skips or fails early) would hang the join.
std::thread ServeAfterBind(httplib::Server& server);

// httplib binds with SO_REUSEPORT, so a second stack started on the same
// port would bind too and take half the connections in silence; the stack's
// fixed ports are its own: address reuse only (a restart right after a stop
// still binds), no port sharing. Call before binding.
void ExclusivePort(httplib::Server& server);

}  // namespace castrel::devstack
