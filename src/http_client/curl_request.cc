/*
 * Prepares libcurl handles and words their failures; the transfers themselves are run by the
 * callers. The order is InitCurlOnce, a new handle, MakeCurlHeaders, SetCurlRequest, then
 * CurlCause if the transfer fails. The handle only borrows the header list and the error buffer,
 * so both must outlive the transfer.
 */
#include "http_client/curl_request.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace castrel {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHeaders MakeCurlHeaders(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& l : lines) list = curl_slist_append(list, l.c_str());
  list = curl_slist_append(list, "Expect:");
  return CurlHeaders(list);
}

void SetCurlRequest(CURL* h, const std::string& url, curl_slist* headers, char* errbuf, const CurlBounds& bounds) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(bounds.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, bounds.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(bounds.stall_timeout.count()));
  // Left unset at 0, which on a new handle means no overall limit.
  if (bounds.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(bounds.timeout.count()));
}

std::chrono::milliseconds MillisecondsLeft(Context::Clock::time_point deadline, bool at_least_one) {
  // The cast truncates: 0.9 ms left becomes 0, which `at_least_one` raises to 1.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now());
  return at_least_one ? std::max(std::chrono::milliseconds(1), left) : left;
}

std::string MethodWord(std::string_view method) {
  std::string w(method);
  for (size_t i = 0; i < w.size(); ++i) {
    // toupper and tolower are undefined for negative values, which a plain char may hold.
    const auto c = static_cast<unsigned char>(w[i]);
    w[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return w;
}

std::string CurlCause(CURLcode rc, const char* errbuf) {
  // The first byte decides, so the caller must clear the buffer before the transfer.
  std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  while (!why.empty() && why.back() == '\n') why.pop_back();
  return why;
}

}  // namespace castrel
