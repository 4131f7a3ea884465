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

}  // namespace castrel::devstack
