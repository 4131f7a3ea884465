// The SFP drop's answer to a status query, as raw HTTP bytes: a loopback
// server sends each input as the whole response, and the real client
// (libcurl with the call's bounds) reads and judges it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "fuzz/target.h"
#include "recognition/sfp/sfp.h"

namespace castrel::fuzz {
namespace {

std::mutex g_mu;
std::string g_answer;
std::shared_ptr<SFP> g_client;

// Reads the request head, sends the current answer, closes.
void Serve(int listener) {
  for (;;) {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string answer;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      answer = g_answer;
    }
    size_t sent = 0;
    while (sent < answer.size()) {
      ssize_t n = send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(c, SHUT_WR);
    close(c);
  }
}

}  // namespace

void Setup() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  Check(listener >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  Check(listen(listener, 16) == 0, "listen");
  socklen_t len = sizeof addr;
  Check(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
  std::thread(Serve, listener).detach();

  Config cfg = New();
  cfg.application.sfp.status_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/status/%s";
  SfpOptions options;
  options.poll_period = std::chrono::milliseconds(0);
  options.attempts = 1;
  options.limits.connect_timeout = std::chrono::milliseconds(1000);
  options.limits.stall_timeout = std::chrono::seconds(1);
  g_client = InitSFP(Context::Background(), cfg, NopLogger(), options);
}

void One(std::string_view data) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_answer.assign(data);
  }
  (void)g_client->CheckStatus(Context::Background(), Uuid::NewRandom());
}

}  // namespace castrel::fuzz
