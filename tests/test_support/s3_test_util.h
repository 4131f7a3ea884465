// Helpers of the tests against the test S3 server: patterned data and
// requests signed by hand.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "base/io.h"

#include "storage/sigv4.h"
#include "test_support/s3_server.h"
#include "test_support/string_reader.h"

namespace castrel::testing {

// `n` bytes of a repeatable pseudo-random pattern.
inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// One request signed by hand, for what the client never sends itself: a
// request signed for one target and sent to another, or a body whose
// checksum headers are chosen by the test.

struct SignedAnswer {
  long status = 0;
  std::string body;
  bool sent = false;
};

// Signs `req` (its method, canonical URI, query and payload hash; host, date
// and payload hash headers are added) and sends it to `sent_target` (path and
// query as they go on the wire) with the extra header lines and the body.
inline SignedAnswer SendSigned(const S3TestServer& server, sigv4::Request req, const std::string& sent_target,
                               const std::vector<std::string>& extra_headers = {}, const std::string& body = "") {
  const std::string date = sigv4::AmzDate(std::chrono::system_clock::now());
  req.headers = {{"host", server.endpoint()}, {"x-amz-content-sha256", req.payload_hash}, {"x-amz-date", date}};
  const std::string auth = sigv4::Authorization(req, {server.access_key(), server.secret_key()}, {"dc1", "s3"}, date);
  curl_slist* hs = nullptr;
  for (const auto& [k, v] : req.headers) hs = curl_slist_append(hs, (k + ": " + v).c_str());
  for (const auto& h : extra_headers) hs = curl_slist_append(hs, h.c_str());
  hs = curl_slist_append(hs, ("Authorization: " + auth).c_str());
  hs = curl_slist_append(hs, "Expect:");
  CURL* h = curl_easy_init();
  const std::string url = "http://" + server.endpoint() + sent_target;
  SignedAnswer answer;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (!body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  answer.sent = curl_easy_perform(h) == CURLE_OK;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(h);
  return answer;
}

}  // namespace castrel::testing
