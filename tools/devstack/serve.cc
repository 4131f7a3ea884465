/*
 * Polls a freshly started listen thread until it serves or ends, and swaps the socket options used
 * at bind.
 */
#include "devstack/serve.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace castrel::devstack {

std::thread ServeAfterBind(httplib::Server& server) {
  // Shared ownership, since the thread usually sets this long after the function has returned.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread serving([&server, ended] {
    server.listen_after_bind();
    ended->store(true);
  });
  while (!server.is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return serving;
}

void ExclusivePort(httplib::Server& server) {
  // Replaces httplib's default callback, the one that would set SO_REUSEPORT.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
}

}  // namespace castrel::devstack
