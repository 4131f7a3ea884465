// One HTTP(S) request on libcurl for the recognition channels, with the
// bounds every call gets: a connect time-out, a stall time-out (less than
// 1 KiB/s moving for that long ends the call) and a cap on the answer kept.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace castrel {

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::seconds stall_timeout{60};
  std::size_t max_body = 1 << 20;  // a longer answer fails the call
};

// The limits configured in `application` (http_connect_timeout,
// http_stall_timeout, http_max_answer_bytes); a value that is not positive
// keeps its default.
HttpLimits HttpLimitsOf(const Application& app);

// TLS material as PEM texts; empty parts are not used.
struct HttpTls {
  std::string ca_pem;  // trusted roots instead of the system's
  std::string cert_pem, key_pem;
  bool skip_verify = false;
};

struct OutgoingRequest {
  std::string method = {};                // "GET", "PUT", "POST"
  std::string url = {};
  std::vector<std::string> headers = {};  // "Name: value"
  std::string body = {};                  // sent when no upload file is given
  std::FILE* upload = nullptr;       // streamed as the body
  long long upload_size = 0;
  const HttpTls* tls = nullptr;
  // The whole call ends by this time, when given.
  std::optional<Context::Clock::time_point> deadline = {};
  // Checked while the call waits (at least once a second): true ends it.
  std::function<bool()> abort = {};
};

struct OutgoingAnswer {
  long status = 0;
  std::string body;
};

// Transport failures read `<Method> "<url>": <cause>`.
Result<OutgoingAnswer> DoHttp(const OutgoingRequest& req, const HttpLimits& limits);

}  // namespace castrel
