#include "storage/s3_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/text.h"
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

std::string MethodWord(std::string_view method) {
  std::string w = AsciiLower(method);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

// Frees a curl header list on every way out.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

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
  Slist headers;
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
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return Error::Format("{} \"{}\": {}", MethodWord(method), url, why);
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
    return Error::WithCause(message, Error::New(code));
  }
};

}  // namespace

namespace {

struct RequestSpec {
  std::string method = {};
  std::string bucket = {};
  std::string key = {};  // empty for bucket requests
  Pairs query = {};      // decoded
  std::string content_type = {};
  Reader* body = nullptr;
  long long body_size = 0;
  std::chrono::milliseconds timeout{0};  // 0: none
  bool stream_body = false;
  std::optional<Context::Clock::time_point> deadline = {};  // the caller's; bounds the whole request
};

// Prepares the easy handle: URL, signed headers, callbacks and transport.
std::unique_ptr<Transfer> Prepare(const std::shared_ptr<S3Client::Impl>& impl, const RequestSpec& req_plan) {
  auto t = std::make_unique<Transfer>(impl);
  if (!t->easy) return t;
  CURL* h = t->easy;
  const auto& opt = impl->opt;

  sigv4::Request req;
  req.method = req_plan.method;
  req.canonical_uri = "/" + sigv4::UriEncode(req_plan.bucket, true);
  if (!req_plan.key.empty()) req.canonical_uri += "/" + sigv4::UriEncode(req_plan.key, false);
  req.query = req_plan.query;
  req.payload_hash = req_plan.body ? std::string(sigv4::kUnsignedPayload) : std::string(sigv4::kEmptyPayloadHash);
  std::string date = sigv4::AmzDate(std::chrono::system_clock::now());
  req.headers = {{"host", impl->host_header}, {"x-amz-content-sha256", req.payload_hash}, {"x-amz-date", date}};
  if (!req_plan.content_type.empty()) req.headers.emplace_back("content-type", req_plan.content_type);
  std::string auth = sigv4::Authorization(req, {opt.access_key, opt.secret_key}, {opt.region, "s3"}, date);

  std::string query = sigv4::CanonicalQuery(req);
  t->url = impl->endpoint + req.canonical_uri + (query.empty() ? "" : "?" + query);
  t->method = req_plan.method;

  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, fmt::format("{}: {}", k, v).c_str());
  list = curl_slist_append(list, ("Authorization: " + auth).c_str());
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Accept:");
  t->headers.reset(list);

  curl_easy_setopt(h, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kRecvBuffer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opt.stall_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  auto timeout = req_plan.timeout;
  if (req_plan.deadline) {
    const auto left = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 *req_plan.deadline - Context::Clock::now()));
    if (timeout.count() == 0 || left < timeout) timeout = left;
  }
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, opt.insecure_skip_verify ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, opt.insecure_skip_verify ? 0L : 2L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Behind a proxy (https_proxy), the tunnel's own "200 Connection
  // established" block must never pass for the store's answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (req_plan.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req_plan.method == "PUT") {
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
Result<std::unique_ptr<Transfer>> Launch(const std::shared_ptr<S3Client::Impl>& impl, const RequestSpec& req_plan) {
  const std::string& target = req_plan.key.empty() ? req_plan.bucket : req_plan.key;
  if (req_plan.deadline && Context::Clock::now() >= *req_plan.deadline)
    return Failf("{} \"{}\": context deadline exceeded", MethodWord(req_plan.method), target);
  auto t = Prepare(impl, req_plan);
  if (!t->easy) return Failf("{} \"{}\": cannot create a transfer", MethodWord(req_plan.method), target);
  if (auto err = t->Start()) return Fail(err);
  return t;
}

// Runs a request to its end on the calling thread.
Result<std::unique_ptr<Transfer>> Perform(const std::shared_ptr<S3Client::Impl>& impl, const RequestSpec& req_plan) {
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

// Reads a local file for an upload.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override { ::close(fd_); }
  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Failf("read: {}", std::strerror(errno));
    }
  }

 private:
  int fd_;
};

std::string TrimQuotes(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

std::once_flag g_curl_once;

}  // namespace

std::string S3UploadInfo::ToString() const {
  return fmt::format("{{{} {} {} {} {}}}", bucket, key, etag, size, version_id);
}

S3Client::S3Client(std::string id, std::string bucket, std::shared_ptr<Impl> impl)
    : id_(std::move(id)), bucket_(std::move(bucket)), impl_(std::move(impl)) {}

S3Client::~S3Client() = default;

const std::string& S3Client::Endpoint() const { return impl_->endpoint; }

Result<std::shared_ptr<S3Client>> S3Client::New(std::string id, std::string bucket, Options options) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

Result<std::unique_ptr<Reader>> S3Client::GetObject(const Context& ctx, const std::string& key) {
  if (auto err = CheckObjectName(key)) return Fail(err);
  auto launched =
      Launch(impl_, {.method = "GET", .bucket = bucket_, .key = key, .stream_body = true, .deadline = ctx.deadline()});
  if (!launched) return Fail(launched.error());
  auto t = std::move(*launched);
  if (auto err = t->Drive(Transfer::Until::kHeaders)) return Fail(err);
  if (!t->headers_done && t->result != CURLE_OK) return Fail(t->TransportError(t->result));
  if (!t->ok()) {
    // Collect the (small) error document, then report the store's refusal.
    if (auto err = t->Drive(Transfer::Until::kDone)) return Fail(err);
    if (t->result != CURLE_OK && t->status == 0) return Fail(t->TransportError(t->result));
    return Fail(t->StatusError(true));
  }
  return std::unique_ptr<Reader>(std::make_unique<ObjectReader>(std::move(t)));
}

Result<S3ObjectInfo> S3Client::HeadObject(const Context& ctx, const std::string& key) {
  if (auto err = CheckObjectName(key)) return Fail(err);
  auto t = Perform(impl_, {.method = "HEAD", .bucket = bucket_, .key = key, .deadline = ctx.deadline()});
  if (!t) return Fail(t.error());
  if (!(*t)->ok()) return Fail((*t)->StatusError(true));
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

Error S3Client::ForEachObject(const Context& ctx, const std::string& prefix,
                              const std::function<Error(const S3ObjectInfo&)>& fn) {
  std::string token;
  for (;;) {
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
  auto t = Perform(impl_, {.method = "PUT",
                           .bucket = bucket_,
                           .key = key,
                           .content_type = content_type.empty() ? "application/octet-stream" : content_type,
                           .body = &body,
                           .body_size = size,
                           .deadline = ctx.deadline()});
  if (!t) return Fail(t.error());
  if (!(*t)->ok()) return Fail((*t)->StatusError(true));
  if ((*t)->upload_left != 0)
    return Failf("Put \"{}\": the store answered before the whole body was sent", (*t)->url);
  return S3UploadInfo{.bucket = bucket_,
                      .key = key,
                      .etag = TrimQuotes((*t)->Header("etag")),
                      .size = size,
                      .version_id = (*t)->Header("x-amz-version-id")};
}

Result<S3UploadInfo> S3Client::PutObjectFromFile(const Context& ctx, const std::string& key,
                                                 const std::string& path, const std::string& content_type) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  FdReader reader(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failf("stat {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Failf("open {}: not a regular file", path);
  return PutObject(ctx, key, reader, static_cast<long long>(st.st_size), content_type);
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
                               .insecure_skip_verify = cfg.insecure_skip_verify});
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
