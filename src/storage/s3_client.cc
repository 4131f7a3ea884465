#include "storage/s3_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/bytes_reader.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/text.h"
#include "http_client/curl_request.h"
#include "ops/metrics/work_metrics.h"
#include "storage/sigv4.h"

namespace castrel {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr long kRecvBuffer = 128 * 1024;
constexpr long kSendBuffer = 512 * 1024;
// Error documents and listing pages are small; anything larger is refused.
constexpr size_t kMaxSmallBody = 16 * 1024 * 1024;
constexpr size_t kMaxIdleHandles = 16;

std::string_view StatusText(long status) {
  switch (status) {
    case 301: return "Moved Permanently.";
    case 307: return "Temporary Redirect.";
    case 400: return "Bad Request.";
    case 403: return "Access Denied.";
    case 405: return "Method Not Allowed.";
    case 409: return "Conflict.";
    case 411: return "Length Required.";
    case 412: return "Precondition Failed.";
    case 416: return "Requested Range Not Satisfiable.";
    case 500: return "Internal Server Error.";
    case 501: return "Not Implemented.";
    case 502: return "Bad Gateway.";
    case 503: return "Service Unavailable.";
    case 504: return "Gateway Timeout.";
    default: return "";
  }
}

}  // namespace

// A transfer handle with the multi handle that drives it. Connections live in
// the multi handle's cache, so a slot keeps its connection between requests,
// streamed or not.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// The per-client state shared with open readers: settings and the idle
// slots whose connections are kept for reuse.
struct S3Client::Impl {
  Options opt;
  std::string endpoint;  // scheme://host
  std::string host_header;

  std::mutex mu;
  std::vector<Slot> idle;  // guarded by mu: slots with live connections

  ~Impl() {
    for (Slot& s : idle) Free(s);
  }

  static void Free(Slot& s) {
    if (s.easy) curl_easy_cleanup(s.easy);
    if (s.multi) curl_multi_cleanup(s.multi);
    s = {};
  }

  Slot Lease() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Slot s = idle.back();
        idle.pop_back();
        return s;
      }
    }
    Slot s{curl_multi_init(), curl_easy_init()};
    if (!s.multi || !s.easy) Free(s);
    return s;
  }

  void Return(Slot s) {
    if (!s.easy) return;
    curl_easy_reset(s.easy);
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(s);
      return;
    }
    Free(s);
  }
};

namespace {

// One request and the state its callbacks fill in.
struct Transfer {
  std::shared_ptr<S3Client::Impl> impl;
  Slot slot;
  CURL* easy = nullptr;
  bool added = false;  // to slot.multi
  bool done = false;
  CURLcode result = CURLE_OK;
  CurlHeaders headers;
  std::string url;
  std::string method;
  char errbuf[CURL_ERROR_SIZE] = {};

  long status = 0;
  bool headers_done = false;
  Pairs resp_headers;  // lower-case names

  // Body sink: small bodies (errors, listings) are collected; a streamed
  // success body goes to the ring of the reader.
  bool streaming = false;
  std::string small_body;
  bool too_large = false;
  std::vector<char> ring;
  size_t ring_begin = 0, ring_end = 0;
  bool paused = false;

  // Upload source.
  Reader* upload = nullptr;
  long long upload_left = 0;
  long long upload_size = 0;
  Error upload_err;

  explicit Transfer(std::shared_ptr<S3Client::Impl> i) : impl(std::move(i)), slot(impl->Lease()), easy(slot.easy) {}
  ~Transfer() {
    // Removing an unfinished transfer closes its connection rather than
    // leaving it mid-body for the next request.
    if (added) curl_multi_remove_handle(slot.multi, easy);
    impl->Return(slot);
  }

  enum class Until { kHeaders, kData, kDone };

  Error Start() {
    CURLMcode mc = curl_multi_add_handle(slot.multi, easy);
    if (mc != CURLM_OK) return Error::Format("{} \"{}\": {}", MethodWord(method), url, curl_multi_strerror(mc));
    added = true;
    return {};
  }

  // Drives the transfer until the headers are in, the ring holds data, or
  // the transfer ended; a paused transfer is resumed once the ring drained.
  Error Drive(Until until) {
    for (;;) {
      if (done) return {};
      if (until == Until::kHeaders && headers_done) return {};
      if (until == Until::kData && ring_end > ring_begin) return {};
      if (paused) {
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
        continue;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(slot.multi, &running);
      if (mc != CURLM_OK) return Error::Format("{} \"{}\": {}", MethodWord(method), url, curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(slot.multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      if (done || paused || (until == Until::kHeaders && headers_done) ||
          (until == Until::kData && ring_end > ring_begin))
        continue;
      mc = curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return Error::Format("{} \"{}\": {}", MethodWord(method), url, curl_multi_strerror(mc));
    }
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool ok() const { return status >= 200 && status < 300; }

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : resp_headers)
      if (k == name) return v;
    return {};
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new status line (after an interim 1xx) starts a new header block.
      t->resp_headers.clear();
      t->headers_done = false;
      auto sp = line.find(' ');
      t->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (TrimAsciiSpace(line).empty()) {
      if (t->status >= 200) t->headers_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->resp_headers.emplace_back(AsciiLower(TrimAsciiSpace(line.substr(0, colon))),
                                   std::string(TrimAsciiSpace(line.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    t->headers_done = true;
    if (!t->streaming || !t->ok()) {
      if (t->small_body.size() + len > kMaxSmallBody) {
        t->too_large = true;
        return 0;  // aborts the transfer
      }
      t->small_body.append(data, len);
      return len;
    }
    if (t->ring_begin == t->ring_end) t->ring_begin = t->ring_end = 0;
    if (t->ring.size() - t->ring_end < len && t->ring_begin > 0) {
      std::memmove(t->ring.data(), t->ring.data() + t->ring_begin, t->ring_end - t->ring_begin);
      t->ring_end -= t->ring_begin;
      t->ring_begin = 0;
    }
    if (t->ring.size() - t->ring_end < len) {
      if (t->ring_end > 0) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;  // redelivered once the reader drained the ring
      }
      t->ring.resize(len);  // a chunk larger than the ring: only when it is empty
    }
    std::memcpy(t->ring.data() + t->ring_end, data, len);
    t->ring_end += len;
    CountDownloadedBytes(len);
    return len;
  }

  static size_t OnUpload(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t want = std::min<long long>(static_cast<long long>(size * n), t->upload_left);
    if (want == 0) return 0;
    auto got = t->upload->Read(std::span<char>(buf, want));
    if (!got) {
      t->upload_err = got.error();
      return CURL_READFUNC_ABORT;
    }
    if (*got == 0) {
      t->upload_err = Error::Format("body ended after {} of {} bytes", t->upload_size - t->upload_left,
                                    t->upload_size);
      return CURL_READFUNC_ABORT;
    }
    t->upload_left -= static_cast<long long>(*got);
    CountUploadedBytes(*got);
    return *got;
  }

  // The error for a finished transfer whose curl result was `rc`.
  Error TransportError(CURLcode rc) const {
    if (upload_err) return Error::Format("{} \"{}\": {}", MethodWord(method), url, upload_err.message());
    if (too_large) return Error::Format("{} \"{}\": response body larger than {} bytes", MethodWord(method), url,
                                        kMaxSmallBody);
    std::string text = fmt::format("{} \"{}\": {}", MethodWord(method), url, CurlCause(rc, errbuf));
    return TransientTransport(rc) ? Error::WithCause(std::move(text), Error::New(kTransientStoreFailure))
                                  : Error::New(std::move(text));
  }

  // A store that cannot be reached, dropped the connection or went quiet
  // may well answer a moment later; a refusal of the request itself will not.
  static bool TransientTransport(CURLcode rc) {
    switch (rc) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_OPERATION_TIMEDOUT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
      case CURLE_SSL_CONNECT_ERROR:
        return true;
      default:
        return false;
    }
  }

  // The error for a completed non-2xx answer: the store's message with its
  // code as the cause.
  Error StatusError(bool object) const {
    std::string code, message;
    if (auto e = ParseS3Error(small_body)) {
      code = e->code;
      message = e->message;
    }
    if (code.empty()) code = Header("x-minio-error-code");
    if (message.empty()) message = Header("x-minio-error-desc");
    if (code.empty()) code = Header("x-amz-error-code");
    if (message.empty()) message = Header("x-amz-error-message");
    if (code.empty() && status == 404) code = object ? "NoSuchKey" : "NoSuchBucket";
    if (message.empty() && status == 404)
      message = object ? "The specified key does not exist." : "The specified bucket does not exist.";
    if (message.empty()) message = std::string(StatusText(status));
    if (message.empty()) message = fmt::format("{} {}: unexpected status", MethodWord(method), status);
    if (code.empty()) code = fmt::format("HTTP {}", status);
    // A server error or a throttling answer passes; the code stays the
    // cause's text (err.Is(code) as for any refusal).
    const bool transient = status >= 500 || status == 429 || code == "SlowDown";
    return Error::WithCause(message, transient ? Error::WithCause(code, Error::New(kTransientStoreFailure))
                                               : Error::New(code));
  }
};

}  // namespace

namespace {

struct RequestPlan {
  std::string method = {};
  std::string bucket = {};
  std::string key = {};  // empty for bucket requests
  Pairs query = {};      // decoded
  std::string content_type = {};
  Reader* body = nullptr;
  long long body_size = 0;
  std::string payload_hash = {};  // hex SHA-256 of the body, signed

  std::chrono::milliseconds timeout{0};  // 0: none
  std::chrono::seconds stall{0};         // 0: the client's stall_timeout
  bool stream_body = false;
  std::optional<Context::Clock::time_point> deadline = {};  // the caller's; bounds the whole request
};

// Prepares the easy handle: URL, signed headers, callbacks and transport.
std::unique_ptr<Transfer> Prepare(const std::shared_ptr<S3Client::Impl>& impl, const RequestPlan& req_plan) {
  auto t = std::make_unique<Transfer>(impl);
  if (!t->easy) return t;
  CURL* h = t->easy;
  const auto& opt = impl->opt;

  sigv4::Request req;
  req.method = req_plan.method;
  req.canonical_uri = "/" + sigv4::UriEncode(req_plan.bucket, true);
  if (!req_plan.key.empty()) req.canonical_uri += "/" + sigv4::UriEncode(req_plan.key, false);
  req.query = req_plan.query;
  req.payload_hash = req_plan.body ? req_plan.payload_hash : std::string(sigv4::kEmptyPayloadHash);
  std::string date = sigv4::AmzDate(std::chrono::system_clock::now());
  req.headers = {{"host", impl->host_header}, {"x-amz-content-sha256", req.payload_hash}, {"x-amz-date", date}};
  if (!req_plan.content_type.empty()) req.headers.emplace_back("content-type", req_plan.content_type);
  std::string auth = sigv4::Authorization(req, {opt.access_key, opt.secret_key}, {opt.region, "s3"}, date);

  std::string query = sigv4::CanonicalQuery(req);
  t->url = impl->endpoint + req.canonical_uri + (query.empty() ? "" : "?" + query);
  t->method = req_plan.method;

  std::vector<std::string> lines;
  for (const auto& [k, v] : req.headers) lines.push_back(fmt::format("{}: {}", k, v));
  lines.push_back("Authorization: " + auth);
  lines.push_back("Accept:");
  t->headers = MakeCurlHeaders(lines);

  // Stall: under 1 byte/s for the stall time.
  CurlBounds bounds{.connect_timeout = opt.connect_timeout,
                    .stall_timeout = req_plan.stall.count() > 0 ? req_plan.stall : opt.stall_timeout,
                    .low_speed_bytes = 1,
                    .timeout = req_plan.timeout};
  if (req_plan.deadline) {
    const auto left = MillisecondsLeft(*req_plan.deadline, true);
    if (bounds.timeout.count() == 0 || left < bounds.timeout) bounds.timeout = left;
  }
  SetCurlRequest(h, t->url, t->headers.get(), t->errbuf, bounds);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kRecvBuffer);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, opt.insecure_skip_verify ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, opt.insecure_skip_verify ? 0L : 2L);
  // Behind a proxy (https_proxy), the tunnel's own "200 Connection
  // established" block must never pass for the store's answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (req_plan.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req_plan.body) {
    // PUT, or a POST with a body: curl's upload mode under the request's own method.
    if (req_plan.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req_plan.method.c_str());
    t->upload = req_plan.body;
    t->upload_left = t->upload_size = req_plan.body_size;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req_plan.body_size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::OnUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, t.get());
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
  } else if (req_plan.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req_plan.method.c_str());
  }
  if (req_plan.stream_body) {
    t->streaming = true;
    t->ring.resize(2 * kRecvBuffer);
  }
  return t;
}

// Prepares and starts a request; past the caller's deadline nothing is sent.
Result<std::unique_ptr<Transfer>> Launch(const std::shared_ptr<S3Client::Impl>& impl, const RequestPlan& req_plan) {
  const std::string& target = req_plan.key.empty() ? req_plan.bucket : req_plan.key;
  if (req_plan.deadline && Context::Clock::now() >= *req_plan.deadline)
    return Failf("{} \"{}\": context deadline exceeded", MethodWord(req_plan.method), target);
  auto t = Prepare(impl, req_plan);
  if (!t->easy) return Failf("{} \"{}\": cannot create a transfer", MethodWord(req_plan.method), target);
  if (auto err = t->Start()) return Fail(err);
  return t;
}

// Runs a request to its end on the calling thread.
Result<std::unique_ptr<Transfer>> Perform(const std::shared_ptr<S3Client::Impl>& impl, const RequestPlan& req_plan) {
  auto t = Launch(impl, req_plan);
  if (!t) return t;
  if (auto err = (*t)->Drive(Transfer::Until::kDone)) return Fail(err);
  if ((*t)->result != CURLE_OK) return Fail((*t)->TransportError((*t)->result));
  return t;
}

// A GET whose body the caller pulls: the transfer is driven by Read and
// paused while the ring is full.
class ObjectReader final : public Reader {
 public:
  explicit ObjectReader(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (auto err = t_->Drive(Transfer::Until::kData)) return Fail(err);
    if (t_->ring_end > t_->ring_begin) {
      size_t n = std::min(buf.size(), t_->ring_end - t_->ring_begin);
      std::memcpy(buf.data(), t_->ring.data() + t_->ring_begin, n);
      t_->ring_begin += n;
      return n;
    }
    if (t_->result != CURLE_OK) return Fail(t_->TransportError(t_->result));
    // The body ends only on a 2xx final answer: any other is the store's
    // refusal, never an empty object.
    if (!t_->ok()) return Fail(t_->StatusError(true));
    return size_t{0};
  }

 private:
  std::unique_ptr<Transfer> t_;
};

// A byte range of a local file, read with pread: several ranges of one
// descriptor can be read at once, and the descriptor's position is untouched.
class FileRangeReader final : public Reader {
 public:
  FileRangeReader(int fd, long long offset, long long size) : fd_(fd), pos_(offset), end_(offset + size) {}
  Result<size_t> Read(std::span<char> buf) override {
    const size_t want = static_cast<size_t>(std::min<long long>(static_cast<long long>(buf.size()), end_ - pos_));
    if (want == 0) return size_t{0};
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), want, pos_);
      if (n >= 0) {
        pos_ += n;
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) return Failf("read: {}", std::strerror(errno));
    }
  }

 private:
  int fd_;
  long long pos_, end_;
};

// The hex SHA-256 of exactly `size` bytes of `r`; a shorter body is an error.
Result<std::string> HashBody(Reader& r, long long size) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Failf("sha256: cannot initialise");
  std::vector<char> buf(256 * 1024);
  for (long long left = size; left > 0;) {
    auto n = r.Read(std::span<char>(buf.data(), static_cast<size_t>(std::min<long long>(left, buf.size()))));
    if (!n) return Fail(n.error());
    if (*n == 0) return Failf("body ended after {} of {} bytes", size - left, size);
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    left -= static_cast<long long>(*n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return EncodeHex(std::string_view(reinterpret_cast<const char*>(out), len));
}

// Where an upload's bytes come from. A file is read in place, any range from
// any thread; any other stream is read once, in order, into a buffer of the
// caller's (one part at most).
struct UploadBody {
  int fd = -1;
  long long base = 0;  // the file offset of the body's first byte
  Reader* stream = nullptr;

  bool InPlace() const { return fd >= 0; }

  // Makes the next `len` bytes (at body offset `off`) readable: nothing to do
  // for a file; a stream's bytes are read into `buf`.
  Error Load(long long len, std::string& buf) const {
    if (InPlace()) return {};
    buf.resize(static_cast<size_t>(len));
    for (size_t got = 0; got < buf.size();) {
      auto n = stream->Read(std::span<char>(buf.data() + got, buf.size() - got));
      if (!n) return n.error();
      if (*n == 0) return Error::Format("body ended after {} of {} bytes", got, buf.size());
      got += *n;
    }
    return {};
  }

  std::unique_ptr<Reader> Open(long long off, long long len, const std::string& buf) const {
    if (InPlace()) return std::make_unique<FileRangeReader>(fd, base + off, len);
    return std::make_unique<BytesReader>(buf);
  }
};

std::string TrimQuotes(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// At most this many parts per multipart upload (the stores' limit).
constexpr long long kMaxParts = 10'000;
constexpr auto kAbortTimeout = std::chrono::seconds(30);

std::string XmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

// One upload of one object: a single PUT, or a multipart upload whose parts
// go up from several threads. Every body is hashed first, so the signature
// carries its SHA-256 and the store verifies what arrived.
class Uploader {
 public:
  Uploader(std::shared_ptr<S3Client::Impl> impl, const std::string& bucket, const Context& ctx, const std::string& key,
           const std::string& content_type)
      : impl_(std::move(impl)),
        bucket_(bucket),
        ctx_(ctx),
        key_(key),
        content_type_(content_type.empty() ? "application/octet-stream" : content_type) {}

  Result<S3UploadInfo> Run(const UploadBody& body, long long size) {
    const long long part = PartSize(size);
    // A stream is held in memory a part at a time, so one larger than a part
    // goes in parts whatever the threshold.
    const bool multipart = body.InPlace() ? size > impl_->opt.multipart_threshold : size > part;
    if (!multipart) return Single(body, size);
    return Multipart(body, size, part);
  }

 private:
  long long PartSize(long long size) const {
    const long long least = (size + kMaxParts - 1) / kMaxParts;
    constexpr long long kMiB = 1 << 20;
    return std::max(impl_->opt.part_size, (least + kMiB - 1) / kMiB * kMiB);
  }

  // Sends `len` bytes at body offset `off` with their SHA-256; a refusal or a
  // body the store answered early is an error.
  Result<std::unique_ptr<Transfer>> Send(RequestPlan plan, const UploadBody& body, long long off, long long len,
                                         const std::string& buf) {
    auto hash = HashBody(*body.Open(off, len, buf), len);
    if (!hash) return Failf("{} \"{}\": {}", MethodWord(plan.method), key_, hash.error().message());
    auto reader = body.Open(off, len, buf);
    plan.body = reader.get();
    plan.body_size = len;
    plan.payload_hash = std::move(*hash);
    auto t = Perform(impl_, plan);
    if (!t) return t;
    if (!(*t)->ok()) return Fail((*t)->StatusError(true));
    if ((*t)->upload_left != 0)
      return Failf("{} \"{}\": the store answered before the whole body was sent", MethodWord(plan.method), (*t)->url);
    return t;
  }

  RequestPlan Plan(std::string method, Pairs query = {}) const {
    return {.method = std::move(method),
            .bucket = bucket_,
            .key = key_,
            .query = std::move(query),
            .deadline = ctx_.deadline()};
  }

  Result<S3UploadInfo> Single(const UploadBody& body, long long size) {
    std::string buf;
    if (Error e = body.Load(size, buf)) return Failf("Put \"{}\": {}", key_, e.message());
    RequestPlan plan = Plan("PUT");
    plan.content_type = content_type_;
    auto t = Send(std::move(plan), body, 0, size, buf);
    if (!t) return Fail(t.error());
    return S3UploadInfo{.bucket = bucket_,
                        .key = key_,
                        .etag = TrimQuotes((*t)->Header("etag")),
                        .size = size,
                        .version_id = (*t)->Header("x-amz-version-id")};
  }

  Result<S3UploadInfo> Multipart(const UploadBody& body, long long size, long long part) {
    RequestPlan create = Plan("POST", {{"uploads", ""}});
    create.content_type = content_type_;
    auto t = Perform(impl_, create);
    if (!t) return Fail(t.error());
    if (!(*t)->ok()) return Fail((*t)->StatusError(true));
    auto id = ParseInitiateMultipart((*t)->small_body);
    if (!id) return Fail(id.error());
    upload_id_ = std::move(*id);

    const int count = static_cast<int>((size + part - 1) / part);
    std::vector<std::string> etags(static_cast<size_t>(count));
    if (Error e = SendParts(body, size, part, etags)) return Fail(Abort(e));

    std::string xml = "<CompleteMultipartUpload>";
    for (int i = 0; i < count; ++i)
      xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, XmlText(etags[i]));
    xml += "</CompleteMultipartUpload>";
    RequestPlan complete = Plan("POST", {{"uploadId", upload_id_}});
    complete.content_type = "application/xml";
    // The store joins the parts before it answers, silent all the while: a
    // large object may take it minutes.
    complete.stall = impl_->opt.stall_timeout + std::chrono::minutes(1) * (1 + size / (1LL << 30));
    auto done = Send(std::move(complete), UploadBody{}, 0, static_cast<long long>(xml.size()), xml);
    if (!done) return Fail(Abort(done.error()));
    auto etag = ParseCompleteMultipart((*done)->small_body);
    if (!etag) return Fail(Abort(Error::Wrap(fmt::format("Post \"{}\"", (*done)->url), etag.error())));
    return S3UploadInfo{.bucket = bucket_,
                        .key = key_,
                        .etag = TrimQuotes(*etag),
                        .size = size,
                        .version_id = (*done)->Header("x-amz-version-id")};
  }

  // Sends every part, parallel_parts at a time; the first part that fails all
  // its attempts stops the others and is returned.
  Error SendParts(const UploadBody& body, long long size, long long part, std::vector<std::string>& etags) {
    const int count = static_cast<int>(etags.size());
    std::mutex mu;
    int next = 0;
    Error first;  // guarded by mu
    auto failed = [&] {
      std::lock_guard lock(mu);
      return static_cast<bool>(first);
    };
    auto work = [&] {
      std::string buf;  // a stream's part; unused for a file
      for (;;) {
        int i = 0;
        long long off = 0, len = 0;
        {
          std::lock_guard lock(mu);
          if (first || next == count) return;
          i = next++;
          off = static_cast<long long>(i) * part;
          len = std::min(part, size - off);
          // A stream's parts are read in order, so the read happens under the lock.
          if (Error e = body.Load(len, buf)) {
            first = Error::Format("Put \"{}\": {}", key_, e.message());
            return;
          }
        }
        auto etag = SendPart(body, i + 1, off, len, buf, failed);
        std::lock_guard lock(mu);
        if (!etag) {
          if (!first) first = Error::Wrap(fmt::format("part {} of {}", i + 1, count), etag.error());
          return;
        }
        etags[static_cast<size_t>(i)] = std::move(*etag);
      }
    };
    {
      std::vector<std::jthread> helpers;
      const int workers = std::min(std::max(impl_->opt.parallel_parts, 1), count);
      for (int w = 1; w < workers; ++w) helpers.emplace_back(work);
      work();
    }
    return first;
  }

  // One part with its own attempts; the store's ETag for it.
  template <typename Stop>
  Result<std::string> SendPart(const UploadBody& body, int number, long long off, long long len,
                               const std::string& buf, Stop&& stop) {
    const int attempts = std::max(impl_->opt.part_attempts, 1);
    Error last;
    for (int a = 1; a <= attempts; ++a) {
      auto t = Send(Plan("PUT", {{"partNumber", std::to_string(number)}, {"uploadId", upload_id_}}), body, off, len,
                    buf);
      if (t) return (*t)->Header("etag");
      last = t.error();
      // A vanished upload or a spent deadline will not get better; nor is
      // there a point once another part has failed for good.
      if (a == attempts || last.Is("NoSuchUpload") || ctx_.Expired() || stop()) break;
      std::this_thread::sleep_for(impl_->opt.part_retry_pause * a);
    }
    return Fail(last);
  }

  // Aborts the upload so the store keeps none of its parts; `why` stays the
  // error, with the abort's own failure added.
  Error Abort(const Error& why) {
    RequestPlan abort = Plan("DELETE", {{"uploadId", upload_id_}});
    // The caller's deadline may be what failed the upload; the clean-up gets its own.
    abort.deadline = Context::Background().WithTimeout(kAbortTimeout).deadline();
    auto t = Perform(impl_, abort);
    Error e = !t ? t.error() : (*t)->ok() || (*t)->status == 404 ? Error() : (*t)->StatusError(true);
    if (!e) return why;
    return Error::WithCause(fmt::format("{} (abort multipart upload: {})", why.message(), e.message()), why);
  }

  std::shared_ptr<S3Client::Impl> impl_;
  const std::string& bucket_;
  const Context& ctx_;
  const std::string& key_;
  std::string content_type_;
  std::string upload_id_;
};

}  // namespace

std::string S3UploadInfo::ToString() const {
  return fmt::format("{{{} {} {} {} {}}}", bucket, key, etag, size, version_id);
}

S3Client::S3Client(std::string id, std::string bucket, std::shared_ptr<Impl> impl)
    : id_(std::move(id)), bucket_(std::move(bucket)), impl_(std::move(impl)) {}

S3Client::~S3Client() = default;

const std::string& S3Client::Endpoint() const { return impl_->endpoint; }

Result<std::shared_ptr<S3Client>> S3Client::New(std::string id, std::string bucket, Options options) {
  InitCurlOnce();
  std::string_view host = options.host;
  if (host.empty()) return Failf("Endpoint url cannot be empty.");
  if (host.find("://") != std::string_view::npos || host.find_first_of("/?# \t") != std::string_view::npos)
    return Failf("Endpoint url cannot have fully qualified paths: {}", host);
  auto impl = std::make_shared<Impl>();
  impl->opt = std::move(options);
  impl->endpoint = (impl->opt.use_ssl ? "https://" : "http://") + impl->opt.host;
  // The Host header carries the port only where it is not the scheme's own.
  std::string_view hh = impl->opt.host;
  if (impl->opt.use_ssl && hh.ends_with(":443")) hh.remove_suffix(4);
  if (!impl->opt.use_ssl && hh.ends_with(":80")) hh.remove_suffix(3);
  impl->host_header = std::string(hh);
  return std::shared_ptr<S3Client>(new S3Client(std::move(id), std::move(bucket), std::move(impl)));
}

Result<bool> S3Client::BucketExists(const std::string& bucket, std::chrono::milliseconds timeout) {
  if (bucket.empty()) return Failf("Bucket name cannot be empty");
  auto t = Perform(impl_, {.method = "HEAD", .bucket = bucket, .timeout = timeout});
  if (!t) return Fail(t.error());
  if ((*t)->ok()) return true;
  if ((*t)->status == 404) return false;
  return Fail((*t)->StatusError(false));
}

Error S3Client::Ping(std::chrono::milliseconds timeout) {
  auto ok = BucketExists(bucket_, timeout);
  if (!ok) return ok.error();
  if (!*ok) return Error::Format("bucket {} does not exists", bucket_);
  return {};
}

Error S3Client::CheckObjectName(std::string_view key) {
  if (key.empty()) return Error::New("Object name cannot be empty");
  if (key.size() > 1024) return Error::New("Object name cannot be longer than 1024 bytes");
  return {};
}

bool IsTransientStoreError(const Error& err) { return err.Is(kTransientStoreFailure); }

namespace {
// A failed object read, counted by store and the store's error code
// (StatusError's cause), or "transport" when no answer came.
Error FetchFailed(const std::string& store, Error err, bool answered) {
  CountStorageFetchFailure(store, answered ? err.cause().message() : "transport");
  return err;
}
}  // namespace

Result<std::unique_ptr<Reader>> S3Client::GetObject(const Context& ctx, const std::string& key) {
  if (auto err = CheckObjectName(key)) return Fail(err);
  auto launched =
      Launch(impl_, {.method = "GET", .bucket = bucket_, .key = key, .stream_body = true, .deadline = ctx.deadline()});
  if (!launched) return Fail(FetchFailed(id_, launched.error(), false));
  auto t = std::move(*launched);
  if (auto err = t->Drive(Transfer::Until::kHeaders)) return Fail(FetchFailed(id_, err, false));
  if (!t->headers_done && t->result != CURLE_OK) return Fail(FetchFailed(id_, t->TransportError(t->result), false));
  if (!t->ok()) {
    // Collect the (small) error document, then report the store's refusal.
    if (auto err = t->Drive(Transfer::Until::kDone)) return Fail(FetchFailed(id_, err, false));
    if (t->result != CURLE_OK && t->status == 0) return Fail(FetchFailed(id_, t->TransportError(t->result), false));
    return Fail(FetchFailed(id_, t->StatusError(true), true));
  }
  return std::unique_ptr<Reader>(std::make_unique<ObjectReader>(std::move(t)));
}

Result<S3ObjectInfo> S3Client::HeadObject(const Context& ctx, const std::string& key) {
  if (auto err = CheckObjectName(key)) return Fail(err);
  auto t = Perform(impl_, {.method = "HEAD", .bucket = bucket_, .key = key, .deadline = ctx.deadline()});
  if (!t) return Fail(FetchFailed(id_, t.error(), false));
  if (!(*t)->ok()) return Fail(FetchFailed(id_, (*t)->StatusError(true), true));
  S3ObjectInfo info;
  info.key = key;
  std::string len = (*t)->Header("content-length");
  char* end = nullptr;
  info.size = std::strtoll(len.c_str(), &end, 10);
  if (len.empty() || *end != '\0' || info.size < 0)
    return Failf("Head \"{}\": bad Content-Length {:?}", (*t)->url, len);
  info.etag = TrimQuotes((*t)->Header("etag"));
  info.last_modified = (*t)->Header("last-modified");
  info.content_type = (*t)->Header("content-type");
  return info;
}

namespace {

Error TooManyPages(std::string_view what, const std::string& prefix, int pages) {
  return Error::Format("{}: more than {} pages under {:?}", what, pages, prefix);
}

}  // namespace

Error S3Client::ForEachObject(const Context& ctx, const std::string& prefix,
                              const std::function<Error(const S3ObjectInfo&)>& fn) {
  std::string token;
  for (int pages = 0;; ++pages) {
    if (pages == impl_->opt.max_list_pages) return TooManyPages("list objects", prefix, pages);
    Pairs q = {{"list-type", "2"}, {"prefix", prefix}, {"encoding-type", "url"}};
    if (!token.empty()) q.emplace_back("continuation-token", token);
    auto t = Perform(impl_, {.method = "GET", .bucket = bucket_, .query = std::move(q), .deadline = ctx.deadline()});
    if (!t) return t.error();
    if (!(*t)->ok()) return (*t)->StatusError(false);
    auto page = ParseListPage((*t)->small_body);
    if (!page) return page.error();
    for (const auto& o : page->objects)
      if (auto err = fn(o)) return err;
    if (!page->truncated) return {};
    if (page->next_continuation_token == token)
      return Error::New("list objects: the store repeated its continuation token");
    token = std::move(page->next_continuation_token);
  }
}

Result<std::vector<S3ObjectInfo>> S3Client::ListObjectsV2(const Context& ctx, const std::string& prefix) {
  std::vector<S3ObjectInfo> all;
  if (auto err = ForEachObject(ctx, prefix, [&](const S3ObjectInfo& o) {
        all.push_back(o);
        return Error();
      }))
    return Fail(err);
  return all;
}

Result<S3UploadInfo> S3Client::PutObject(const Context& ctx, const std::string& key, Reader& body, long long size,
                                         const std::string& content_type) {
  if (auto err = CheckObjectName(key)) return Fail(err);
  if (size < 0) return Failf("Put \"{}\": negative size {}", key, size);
  UploadBody src{.stream = &body};
  // A local file is read in place from where it stands: no copy in memory,
  // and a part can be read again for a retry.
  if (auto* file = dynamic_cast<FileReader*>(&body)) {
    const off_t at = ::lseek(file->Descriptor(), 0, SEEK_CUR);
    if (at < 0) return Failf("Put \"{}\": seek {}: {}", key, file->Path(), std::strerror(errno));
    src = {.fd = file->Descriptor(), .base = at};
  }
  auto info = Uploader(impl_, bucket_, ctx, key, content_type).Run(src, size);
  if (info && src.InPlace()) ::lseek(src.fd, src.base + size, SEEK_SET);
  return info;
}

Result<S3UploadInfo> S3Client::PutObjectFromFile(const Context& ctx, const std::string& key,
                                                 const std::string& path, const std::string& content_type) {
  if (auto err = CheckObjectName(key)) return Fail(err);
  auto file = FileReader::Open(path);
  if (!file) return Fail(file.error());
  struct stat st {};
  if (::fstat((*file)->Descriptor(), &st) != 0) return Failf("stat {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Failf("open {}: not a regular file", path);
  return Uploader(impl_, bucket_, ctx, key, content_type)
      .Run({.fd = (*file)->Descriptor()}, static_cast<long long>(st.st_size));
}

Result<std::vector<MultipartUploadEntry>> S3Client::ListMultipartUploads(const Context& ctx,
                                                                         const std::string& prefix) {
  std::vector<MultipartUploadEntry> all;
  std::string key_marker, id_marker;
  for (int pages = 0;; ++pages) {
    if (pages == impl_->opt.max_list_pages) return Fail(TooManyPages("list multipart uploads", prefix, pages));
    Pairs q = {{"uploads", ""}, {"prefix", prefix}};
    if (!key_marker.empty()) q.emplace_back("key-marker", key_marker);
    if (!id_marker.empty()) q.emplace_back("upload-id-marker", id_marker);
    auto t = Perform(impl_, {.method = "GET", .bucket = bucket_, .query = std::move(q), .deadline = ctx.deadline()});
    if (!t) return Fail(t.error());
    if (!(*t)->ok()) return Fail((*t)->StatusError(false));
    auto page = ParseMultipartUploads((*t)->small_body);
    if (!page) return Fail(page.error());
    for (auto& u : page->uploads) all.push_back(std::move(u));
    if (!page->truncated) return all;
    if (page->next_key_marker == key_marker && page->next_upload_id_marker == id_marker)
      return Failf("list multipart uploads: the store repeated its markers");
    key_marker = std::move(page->next_key_marker);
    id_marker = std::move(page->next_upload_id_marker);
  }
}

Error S3Client::DeleteObject(const Context& ctx, const std::string& key) {
  if (auto err = CheckObjectName(key)) return err;
  auto t = Perform(impl_, {.method = "DELETE", .bucket = bucket_, .key = key, .deadline = ctx.deadline()});
  if (!t) return t.error();
  if (!(*t)->ok()) return (*t)->StatusError(true);
  return {};
}

std::shared_ptr<S3Client> S3Clients::GetClientByID(std::string_view id) const {
  for (const auto& c : list_)
    if (c->ID() == id) return c;
  return nullptr;
}

Result<std::shared_ptr<S3Client>> InitS3Client(const std::string& id, const S3Config& cfg) {
  auto client = S3Client::New(id, cfg.bucket_name,
                              {.host = cfg.host,
                               .access_key = cfg.access_key,
                               .secret_key = cfg.secret_key,
                               .use_ssl = cfg.use_ssl,
                               .insecure_skip_verify = cfg.insecure_skip_verify,
                               .multipart_threshold = cfg.multipart_threshold > 0
                                                          ? cfg.multipart_threshold
                                                          : S3Client::kDefaultMultipartThreshold});
  if (!client) return Fail(client.error());
  auto exists = (*client)->BucketExists(cfg.bucket_name);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Failf("bucket {} does not exists", cfg.bucket_name);
  return client;
}

Result<S3Clients> ConnectS3Clients(const Config& cfg) {
  S3Clients clients;
  for (const auto& [id, s3] : cfg.infrastructure.s3) {
    auto c = InitS3Client(id, s3);
    if (!c)
      return Fail(Error::WithCause(fmt::format("can't connect to additional s3: {}; err: {}", id, c.error().message()),
                                   c.error()));
    clients.Add(std::move(*c));
  }
  return clients;
}

}  // namespace castrel
