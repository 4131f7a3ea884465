/*
 * Performs one blocking HTTP request and returns its status and body, or an error text. DoHttp
 * sets up a fresh handle, and during curl_easy_perform libcurl calls back into the functions above
 * it, which reach the sink, the file and the abort check through raw pointers. Those objects live
 * in DoHttp's frame or in the request, so both must stay in place until the transfer ends. An HTTP
 * status such as 404 is not a failure here: it is returned in the answer.
 */
#include "http_client/http_call.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "http_client/curl_request.h"

namespace castrel {
namespace {

struct Sink {
  std::string* body;
  std::size_t max;
  // Lets DoHttp tell an over-long answer from other write failures, which share one curl code.
  bool cut = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  // Checked before appending, so the body never grows past `max`. With `max` 10 and 8 bytes held,
  // a chunk of 2 fits and a chunk of 3 ends the transfer.
  if (s->body->size() + size * n > s->max) {
    s->cut = true;
    return 0;  // ends the transfer
  }
  s->body->append(data, size * n);
  return size * n;
}

size_t OnUpload(char* buf, size_t size, size_t n, void* user) {
  size_t got = std::fread(buf, 1, size * n, static_cast<std::FILE*>(user));
  // fread gives 0 at the end of the file and on an error; without this test a read error would
  // pass for the end of the body.
  if (got == 0 && std::ferror(static_cast<std::FILE*>(user))) return CURL_READFUNC_ABORT;
  return got;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const std::function<bool()>*>(user);
  return (*abort)() ? 1 : 0;  // non-zero ends the transfer
}

void SetBlob(CURL* h, CURLoption opt, const std::string& pem) {
  // The copy flag makes libcurl keep its own bytes, so neither this struct nor `pem` has to
  // outlive the call.
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, opt, &blob);
}

}  // namespace

HttpLimits HttpLimitsOf(const Application& app) {
  using std::chrono::duration_cast;
  HttpLimits l;
  // The floors matter for small positive values: a stall time-out of 300 ms would truncate to 0 s,
  // which switches libcurl's stall check off.
  if (app.http_connect_timeout > Duration::zero())
    l.connect_timeout = std::max(std::chrono::milliseconds(1), duration_cast<std::chrono::milliseconds>(app.http_connect_timeout));
  // curl counts a stall in whole seconds.
  if (app.http_stall_timeout > Duration::zero())
    l.stall_timeout = std::max(std::chrono::seconds(1), duration_cast<std::chrono::seconds>(app.http_stall_timeout));
  if (app.http_max_answer_bytes > 0) l.max_body = static_cast<std::size_t>(app.http_max_answer_bytes);
  return l;
}

Result<OutgoingAnswer> DoHttp(const OutgoingRequest& req, const HttpLimits& limits) {
  InitCurlOnce();
  // Under 1 KiB/s for the whole stall time counts as stalled; curl measures
  // over a window of a few seconds, so the limit must sit above a trickle.
  CurlBounds bounds{.connect_timeout = limits.connect_timeout, .stall_timeout = limits.stall_timeout,
                    .low_speed_bytes = 1024};
  if (req.deadline) {
    // Asks for the true remainder, since a 0 handed on to libcurl would mean no limit instead of
    // no time.
    bounds.timeout = MillisecondsLeft(*req.deadline, false);
    if (bounds.timeout.count() <= 0) return Failf("{} {:?}: context deadline exceeded", MethodWord(req.method), req.url);
  }
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return Failf("{} {:?}: cannot make a transfer", MethodWord(req.method), req.url);
  CurlHeaders headers = MakeCurlHeaders(req.headers);

  OutgoingAnswer answer;
  Sink sink{&answer.body, limits.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  SetCurlRequest(c, req.url, headers.get(), errbuf, bounds);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (req.abort) {
    // libcurl calls the progress function only while NOPROGRESS is 0.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &req.abort);
  }
  if (req.upload) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &OnUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, req.upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.upload_size));
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    // UPLOAD alone would send PUT; this replaces just the method word and keeps the streamed body.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "POST") {
    // libcurl does not copy these bytes. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.tls) {
    if (!req.tls->ca_pem.empty()) SetBlob(c, CURLOPT_CAINFO_BLOB, req.tls->ca_pem);
    if (!req.tls->cert_pem.empty()) {
      SetBlob(c, CURLOPT_SSLCERT_BLOB, req.tls->cert_pem);
      SetBlob(c, CURLOPT_SSLKEY_BLOB, req.tls->key_pem);
      curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (req.tls->skip_verify) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string cause = sink.cut                         ? fmt::format("answer longer than {} bytes", limits.max_body)
                        : rc == CURLE_ABORTED_BY_CALLBACK ? std::string("call abandoned: the worker is stopping")
                        : CurlCause(rc, errbuf);
    return Failf("{} {:?}: {}", MethodWord(req.method), req.url, cause);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace castrel
