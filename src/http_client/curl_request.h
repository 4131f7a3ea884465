// The libcurl set-up every outgoing HTTP(S) request of castrel shares: the
// one global initialisation, the header list, the transport bounds (connect
// time-out, stall time-out, whole-call time-out), the URL and protocol
// restriction, and the wording of a failed call, `<Method> "<url>": <cause>`.
// The S3 client drives its handles through a multi handle (streamed bodies);
// DoHttp (http_call.h) performs one request at once; both start here.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace castrel {

// curl_global_init, once per process, before the first handle is made.
void InitCurlOnce();

struct CurlSlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHeaders = std::unique_ptr<curl_slist, CurlSlistFree>;

// The header lines ("Name: value"), then "Expect:": the peers answer at
// once, so no "Expect: 100-continue" round trip.
CurlHeaders MakeCurlHeaders(const std::vector<std::string>& lines);

struct CurlBounds {
  std::chrono::milliseconds connect_timeout{10'000};
  // Less than `low_speed_bytes` a second for this long ends the call.
  std::chrono::seconds stall_timeout{60};
  long low_speed_bytes = 1;
  std::chrono::milliseconds timeout{0};  // the whole call; 0: none
};

// Sets what every request sets: URL, headers, http/https only, no signals,
// the error buffer (CURL_ERROR_SIZE bytes, owned by the caller) and the
// bounds.
void SetCurlRequest(CURL* h, const std::string& url, curl_slist* headers, char* errbuf, const CurlBounds& bounds);

// The time left until `deadline`, in whole milliseconds (at least 1 when
// `at_least_one`, else possibly 0 or less).
std::chrono::milliseconds MillisecondsLeft(Context::Clock::time_point deadline, bool at_least_one);

// "PUT" -> "Put", as the error texts name methods.
std::string MethodWord(std::string_view method);

// The cause of a failed transfer: curl's error buffer, else the text of
// `rc`, without a trailing line feed.
std::string CurlCause(CURLcode rc, const char* errbuf);

}  // namespace castrel
