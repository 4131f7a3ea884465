// Large uploads and their integrity against the real signature-checking S3
// server: multipart uploads read back byte for byte, a body altered on the
// wire is refused by the store and sent again, and a part that keeps failing
// aborts its upload so the store keeps nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "storage/repository.h"
#include "storage/s3_client.h"
#include "test_support/s3_test_util.h"
#include "test_support/loopback.h"
#include "storage/sigv4.h"
#include "ports/upload_attempts.h"
#include "test_support/s3_server.h"
#include "test_support/string_reader.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Pattern;
using testing::ReadToEnd;
using testing::S3TestServer;
using testing::StringReader;
using testing::TempDir;

constexpr char kBucket[] = "castrel-multipart";
constexpr long long kMiB = 1 << 20;

std::string Download(S3Client& c, const std::string& key) {
  auto r = c.GetObject(Context::Background(), key);
  EXPECT_TRUE(r) << r.error().message();
  return r ? ReadToEnd(**r) : std::string();
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// A TCP proxy in front of the store that flips the first byte of a request
// body whenever `corrupt` says so for the request's head. It follows the
// requests of a kept-alive connection by their Content-Length.
class CorruptingProxy {
 public:
  CorruptingProxy(const std::string& upstream, std::function<bool(const std::string& head)> corrupt)
      : corrupt_(std::move(corrupt)) {
    auto colon = upstream.rfind(':');
    upstream_port_ = std::stoi(upstream.substr(colon + 1));
    const auto listener = testing::ListenOnLoopback();
    EXPECT_GE(listener.fd, 0);
    listen_fd_ = listener.fd;
    port_ = listener.port;
    accept_thread_ = std::thread([this] { Accept(); });
  }
  ~CorruptingProxy() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int corrupted() const { return corrupted_; }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      const int up = testing::ConnectToLoopback(upstream_port_);
      if (up < 0) {
        ::close(c);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(c);
      fds_.push_back(up);
      threads_.emplace_back([this, c, up] { Requests(c, up); });
      threads_.emplace_back([c, up] {
        char buf[65536];
        for (ssize_t n; (n = ::read(up, buf, sizeof buf)) > 0;) WriteAll(c, buf, static_cast<size_t>(n));
        ::shutdown(c, SHUT_WR);
      });
    }
  }

  void Requests(int c, int up) {
    std::string pending;
    char buf[65536];
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return ::shutdown(up, SHUT_WR), void();
        pending.append(buf, static_cast<size_t>(n));
      }
      std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      long long left = 0;
      std::string lower = head;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        left = std::atoll(lower.c_str() + at + 17);
      bool flip = left > 0 && corrupt_(head);
      WriteAll(up, head.data(), head.size());
      auto forward = [&](char* d, size_t n) {
        if (flip && n > 0) {
          d[0] ^= 0x01;
          flip = false;
          ++corrupted_;
        }
        WriteAll(up, d, n);
      };
      size_t take = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(pending.size())));
      forward(pending.data(), take);
      pending.erase(0, take);
      left -= static_cast<long long>(take);
      while (left > 0) {
        ssize_t n = ::read(c, buf, static_cast<size_t>(std::min<long long>(left, sizeof buf)));
        if (n <= 0) return ::shutdown(up, SHUT_WR), void();
        forward(buf, static_cast<size_t>(n));
        left -= n;
      }
    }
  }

  std::function<bool(const std::string&)> corrupt_;
  int upstream_port_ = 0;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> corrupted_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

bool IsPart(const std::string& head, int number) {
  return head.starts_with("PUT ") && head.find(fmt::format("partNumber={}&", number)) != std::string::npos;
}

class Multipart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = S3TestServer::Start({.buckets = {kBucket}});
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no S3 server";
  }

  // A client through `host` (the server's own by default) with a 6 MiB threshold.
  std::shared_ptr<S3Client> Client(const std::string& host = "") {
    auto cfg = server_->Config(kBucket);
    auto c = S3Client::New("records", kBucket,
                           {.host = host.empty() ? cfg.host : host,
                            .access_key = cfg.access_key,
                            .secret_key = cfg.secret_key,
                            .multipart_threshold = 6 * kMiB,
                            .part_retry_pause = std::chrono::milliseconds(10)});
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  void ExpectNothingPending(S3Client& c, const std::string& prefix) {
    auto pending = c.ListMultipartUploads(Context::Background(), prefix);
    ASSERT_TRUE(pending) << pending.error().message();
    EXPECT_TRUE(pending->empty()) << pending->size() << " multipart uploads left under " << prefix;
  }

  static inline std::unique_ptr<S3TestServer> server_;
  TempDir dir_;
};

// Each way into the store, with the threshold from the store's configuration:
// above it the object is assembled from parts (its ETag ends in "-<parts>"),
// below it one PUT; either way it reads back exactly.
TEST_F(Multipart, UploadsReadBackIdentical) {
  auto cfg = std::make_shared<Config>();
  S3Config store = server_->Config(kBucket);
  store.multipart_threshold = 6 * kMiB;
  cfg->application.records_s3_id = "records";
  cfg->infrastructure.s3 = {{"records", store}};
  auto clients = ConnectS3Clients(*cfg);
  ASSERT_TRUE(clients) << clients.error().message();
  auto repo = NewS3Repository(cfg, *clients, nullptr);
  auto client = clients->GetClientByID("records");

  enum class Way { kPath, kFileReader, kStream };
  struct Case {
    const char* name;
    Way way;
    long long size;
    const char* etag_suffix;  // "" for a single PUT
  } cases[] = {
      {"file by path, three parts", Way::kPath, 20 * kMiB + 7, "-3"},
      {"file reader, three parts", Way::kFileReader, 17 * kMiB, "-3"},
      {"stream, parts read into memory", Way::kStream, 9 * kMiB + 1, "-2"},
      {"file below the threshold", Way::kPath, 6 * kMiB, ""},
      {"empty file", Way::kFileReader, 0, ""},
  };
  unsigned seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Pattern(static_cast<size_t>(c.size), ++seed);
    const std::string key = fmt::format("rt/{}.bin", seed);
    const std::string path = dir_.Write(fmt::format("{}.bin", seed), data);
    if (c.way == Way::kPath) {
      ASSERT_FALSE(repo->UploadFileByPath(Context::Background(), key, path));
    } else if (c.way == Way::kFileReader) {
      auto file = FileReader::Open(path);
      ASSERT_TRUE(file);
      ASSERT_FALSE(UploadFileWithAttempts(Context::Background(), *repo, 1, **file, key, "records", c.size));
    } else {
      StringReader r(data, 100'003);
      ASSERT_FALSE(repo->UploadFile(Context::Background(), r, key, "records", c.size));
    }
    auto head = client->HeadObject(Context::Background(), key);
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->size, c.size);
    if (*c.etag_suffix)
      EXPECT_THAT(head->etag, EndsWith(c.etag_suffix));
    else
      EXPECT_THAT(head->etag, Not(HasSubstr("-")));
    EXPECT_TRUE(Download(*client, key) == data) << "the stored object differs";
  }
  ExpectNothingPending(*client, "rt/");
}

// A byte flipped on the wire in the first attempt's body: the store refuses
// it, and the body is sent again, whole, to success.
TEST_F(Multipart, CorruptedBodyIsRefusedAndSentAgain) {
  struct Case {
    const char* name;
    long long size;
    const char* request;  // which request's first attempt is altered
  } cases[] = {
      {"a part of a multipart upload", 20 * kMiB, "part 2"},
      {"a single PUT", 1 * kMiB, "PUT"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> seen{0};
    const bool part = std::string_view(c.request) == "part 2";
    CorruptingProxy proxy(server_->endpoint(), [&](const std::string& head) {
      return (part ? IsPart(head, 2) : head.starts_with("PUT ")) && seen++ == 0;
    });
    auto client = Client(proxy.host());
    const std::string data = Pattern(static_cast<size_t>(c.size), 40 + ++n);
    const std::string key = fmt::format("corrupt/{}", n);
    const std::string path = dir_.Write(fmt::format("corrupt-{}", n), data);

    // Alone, the altered single PUT is the store's refusal; the task's
    // upload attempts send it again. A part is retried by the client itself.
    auto once = client->PutObjectFromFile(Context::Background(), key, path);
    if (part) {
      ASSERT_TRUE(once) << once.error().message();
    } else {
      ASSERT_FALSE(once);
      EXPECT_TRUE(once.error().Is("XAmzContentSHA256Mismatch")) << once.error().message();
      ASSERT_TRUE(client->PutObjectFromFile(Context::Background(), key, path));
    }
    EXPECT_EQ(proxy.corrupted(), 1);
    EXPECT_GE(seen, 2) << "the altered body was never sent again";
    EXPECT_TRUE(Download(*Client(), key) == data) << "the stored object differs";
  }
  ExpectNothingPending(*Client(), "corrupt/");
}

// A part altered on every attempt fails the upload with the store's refusal
// after the part's attempts; the upload is aborted, so nothing is stored and
// no parts are left pending, and the task's own attempts see the error.
TEST_F(Multipart, PartThatKeepsFailingAbortsTheUpload) {
  std::atomic<int> part2{0};
  CorruptingProxy proxy(server_->endpoint(), [&](const std::string& head) {
    if (!IsPart(head, 2)) return false;
    ++part2;
    return true;
  });
  auto client = Client(proxy.host());
  const std::string path = dir_.Write("failing", Pattern(20 * kMiB, 77));
  auto cfg = std::make_shared<Config>();
  S3Clients clients;
  clients.Add(client);
  auto repo = NewS3Repository(cfg, clients, nullptr);
  auto file = FileReader::Open(path);
  ASSERT_TRUE(file);

  Error err = UploadFileWithAttempts(Context::Background(), *repo, 2, **file, "failing/obj", "records", 20 * kMiB);
  ASSERT_TRUE(err) << "a part the store never accepted must fail the upload";
  EXPECT_TRUE(err.Is("XAmzContentSHA256Mismatch")) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("part 2 of 3"));
  EXPECT_EQ(part2, 2 * 3) << "two upload attempts, three attempts of the part each";
  EXPECT_FALSE(client->HeadObject(Context::Background(), "failing/obj"));
  ExpectNothingPending(*client, "failing/");
}

// Every request body is checked by the store before anything is stored; the
// tests' server also refuses a body without any checksum.
TEST_F(Multipart, StoreChecksEveryBody) {
  struct Case {
    const char* name;
    std::string payload_hash;
    std::vector<std::string> extra;
    const char* code;  // "" when accepted
  } cases[] = {
      {"signed payload", sigv4::Sha256Hex("body"), {}, ""},
      {"wrong signed payload", sigv4::Sha256Hex("bodY"), {}, "XAmzContentSHA256Mismatch"},
      {"unsigned, no checksum", std::string(sigv4::kUnsignedPayload), {}, "InvalidRequest"},
      {"unsigned, right Content-MD5", std::string(sigv4::kUnsignedPayload), {"Content-MD5: hBotaJrYa9FhFEdFPCLG/A=="},
       ""},
      {"unsigned, wrong Content-MD5", std::string(sigv4::kUnsignedPayload), {"Content-MD5: 1B2M2Y8AsgTpgAmY7PhCfg=="},
       "BadDigest"},
      {"unsigned, wrong x-amz-checksum-sha256", std::string(sigv4::kUnsignedPayload),
       {"x-amz-checksum-sha256: 47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="}, "BadDigest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uri = std::string("/") + kBucket + "/checked/x";
    auto answer = testing::SendSigned(*server_, {"PUT", uri, {}, {}, c.payload_hash}, uri, c.extra, "body");
    ASSERT_TRUE(answer.sent);
    const long status = answer.status;
    if (*c.code) {
      EXPECT_EQ(status, 400) << answer.body;
      EXPECT_THAT(answer.body, HasSubstr(fmt::format("<Code>{}</Code>", c.code)));
    } else {
      EXPECT_EQ(status, 200) << answer.body;
    }
  }
}

}  // namespace
}  // namespace castrel
