// A running operations server on a free loopback port, plus raw-socket and
// httplib clients to talk to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <string>
#include <thread>

#include "ops/http/server.h"

namespace castrel::testing {

class RunningServer {
 public:
  RunningServer(Config cfg, std::shared_ptr<const Logger> logger, std::vector<std::shared_ptr<StoreProbe>> stores,
                std::function<void(HttpServer&)> extra_routes = {})
      : cfg_(std::move(cfg)) {
    auto s = NewHttpServer(cfg_, std::move(logger), std::move(stores));
    if (!s) throw std::runtime_error(s.error().message());
    server_ = std::move(*s);
    if (extra_routes) extra_routes(*server_);
    if (auto err = server_->Listen()) throw std::runtime_error(err.message());
    thread_ = std::thread([this] { serve_error_ = server_->Serve(); });
  }
  ~RunningServer() {
    server_->Stop();
    thread_.join();
  }

  int port() const { return server_->port(); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(std::chrono::seconds(10));
    return c;
  }

  // A socket connected to the server over IPv4 or IPv6 loopback with 10 s
  // send and receive time-outs; -1 when it cannot connect.
  int Connect(int family = AF_INET) const {
    int fd = ::socket(family, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port()));
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port()));
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Sends raw bytes and reads the whole answer (the connection is closed by
  // the request's "Connection: close" or by the server).
  std::string Raw(const std::string& bytes, int family = AF_INET) const {
    int fd = Connect(family);
    std::string out;
    if (fd >= 0) {
      for (size_t off = 0; off < bytes.size();) {
        auto n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // Up to the end of the answer: its headers and Content-Length bytes
      // (a server keeps the connection open after some error answers).
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        out.append(buf, static_cast<size_t>(n));
        auto end = out.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t length = 0;
        if (auto cl = out.find("Content-Length: "); cl != std::string::npos && cl < end)
          length = std::stoul(out.substr(cl + 16));
        if (out.size() >= end + 4 + length) break;
      }
      ::close(fd);
    }
    return out;
  }

 private:
  Config cfg_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  Error serve_error_;
};

}  // namespace castrel::testing
