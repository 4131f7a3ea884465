// The client against a store that misbehaves: malformed XML, truncated
// bodies, 5xx answers and dropped connections must all be errors, never a
// crash or a silent success. The store is a raw loopback server that answers
// each request with canned bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "storage/repository.h"
#include "storage/s3_client.h"
#include "test_support/fake_s3_repository.h"
#include "test_support/loopback.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

// Answers every request with respond(request head) and closes the connection.
class RawServer {
 public:
  // The thread starts last, once the descriptor and port are set, because Loop uses fd_ at once.
  explicit RawServer(std::function<std::string(const std::string&)> respond) : respond_(std::move(respond)) {
    const auto listener = testing::ListenOnLoopback(8);
    EXPECT_GE(listener.fd, 0);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { Loop(); });
  }
  // Shutting the listener down wakes a thread blocked in accept, which then fails and ends Loop. A
  // request being answered is finished first, so the join can take as long as the responder does.
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  // Handles one connection at a time on one thread, so a responder never runs twice at once within
  // a server. It does run beside the test thread, so state shared with the test must be atomic.
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends the headers; for an upload the buffer may already
      // hold part of the body. A client that hangs up early ends the loop too.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // Counted before the answer is written, so a client that has its answer finds its request
      // already in requests().
      ++requests_;
      std::string out = respond_(head);
      // A single write may take only part of the bytes, so the loop continues from off. An empty
      // answer writes nothing, which gives the client a dropped connection.
      for (size_t off = 0; off < out.size();) {
        ssize_t n = ::write(c, out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      // Reads what the client still sends until it closes. Closing with unread bytes, such as an
      // upload body, could reset the connection and destroy the answer before the client has read
      // it.
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    }
  }

  std::function<std::string(const std::string&)> respond_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The reason phrase is just X, so an expected text such as "Service Unavailable." has to be
// derived from the status code. Each header in extra must bring its own line ending.
std::string Answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

std::shared_ptr<S3Client> ClientFor(const RawServer& s) {
  auto c = S3Client::New("faulty", "bucket", {.host = s.host(), .access_key = "a", .secret_key = "s"});
  EXPECT_TRUE(c);
  return *c;
}

TEST(FaultyStore, ListingAnswersThatAreNotAListing) {
  // transient: what a passing outage looks like, so the repository tries
  // it again within its retry time; a malformed answer fails at once.
  struct Case {
    const char* name;
    std::string answer;
    const char* message;
    bool transient;
  } cases[] = {
      {"malformed", Answer(200, "<ListBucketResult><IsTruncated>false</Is"), "list objects: malformed XML", false},
      {"html", Answer(200, "<html>hello</html>"), "list objects: unexpected document <html>", false},
      {"truncated", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n<ListBucketResult>",
       "Get \"http://", true},
      {"internal", Answer(500, "<Error><Code>InternalError</Code><Message>We encountered an internal error. "
                               "Please try again.</Message></Error>"),
       "We encountered an internal error. Please try again.", true},
      {"unavailable", Answer(503, ""), "Service Unavailable.", true},
      {"gateway", Answer(502, "<html>bad gateway</html>"), "Bad Gateway.", true},
      {"throttled", Answer(503, "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>"),
       "Please reduce your request rate.", true},
      {"forbidden", Answer(403, "<Error><Code>AccessDenied</Code><Message>Access Denied.</Message></Error>"),
       "Access Denied.", false},
  };
  auto cfg = std::make_shared<Config>();
  cfg->application.store_retry_time = std::chrono::seconds(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const std::string&) { return c.answer; });
    auto client = ClientFor(server);
    auto list = client->ListObjectsV2(Context::Background(), "a/");
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().message().starts_with(c.message)) << list.error().message();
    EXPECT_EQ(IsTransientStoreError(list.error()), c.transient) << list.error().message();

    // The store name passed to ListObjects is the one ClientFor gave the client; that is how the
    // repository finds it.
    auto repo = NewS3Repository(cfg, [&] {
      S3Clients cs;
      cs.Add(client);
      return cs;
    }(), nullptr);
    // Read after the direct call above, so the difference covers only the repository's own
    // attempts.
    const int before = server.requests();
    auto keys = repo->ListObjects(Context::Background(), "a/", "faulty");
    ASSERT_FALSE(keys);
    EXPECT_TRUE(keys.error().message().starts_with(c.message)) << keys.error().message();
    // Within one second: 0.25 s and 0.5 s pauses, so three attempts.
    EXPECT_EQ(server.requests() - before, c.transient ? 3 : 1);
    // A failed listing must not turn into a size, for example zero for an empty directory.
    EXPECT_FALSE(repo->GetDirSize(Context::Background(), "a/", "faulty"));
  }
}

// Each page claims that more follow under the same token. The second answer already shows the
// repetition, so at most two requests go out, and the keys read so far are not passed off as a
// full listing.
TEST(FaultyStore, AStoreThatRepeatsItsTokenDoesNotLoopForever) {
  RawServer server([](const std::string&) {
    return Answer(200,
                  "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>same"
                  "</NextContinuationToken><Contents><Key>k</Key><Size>1</Size></Contents></ListBucketResult>");
  });
  auto list = ClientFor(server)->ListObjectsV2(Context::Background(), "");
  ASSERT_FALSE(list);
  EXPECT_LE(server.requests(), 2);
}

// Fresh tokens for ever: the listing stops at its page bound, whole
// listings and multipart ones alike.
TEST(FaultyStore, AStoreThatNeverStopsPagingIsCutOffAtThePageBound) {
  // Increased on the server thread and reset by the test, hence atomic.
  std::atomic<int> page{0};
  RawServer server([&](const std::string& head) {
    const std::string token = "t" + std::to_string(++page);
    // A listing of multipart uploads carries "uploads" in its query, which is how one server
    // serves both kinds of listing.
    if (head.find("uploads") != std::string::npos)
      return Answer(200, "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><NextKeyMarker>" + token +
                             "</NextKeyMarker><NextUploadIdMarker>u</NextUploadIdMarker></ListMultipartUploadsResult>");
    return Answer(200, "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>" + token +
                           "</NextContinuationToken><Contents><Key>k" + token +
                           "</Key><Size>1</Size></Contents></ListBucketResult>");
  });
  auto client = S3Client::New("faulty", "bucket", {.host = server.host(), .max_list_pages = 20});
  ASSERT_TRUE(client);
  auto list = (*client)->ListObjectsV2(Context::Background(), "a/");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), R"(list objects: more than 20 pages under "a/")");
  // Exactly 20: the page past the bound is never asked for. The multipart listing then adds its
  // own 20 to the same counter, giving 40.
  EXPECT_EQ(server.requests(), 20);

  auto uploads = (*client)->ListMultipartUploads(Context::Background(), "a/");
  ASSERT_FALSE(uploads);
  EXPECT_EQ(uploads.error().message(), R"(list multipart uploads: more than 20 pages under "a/")");
  EXPECT_EQ(server.requests(), 40);

  // The bound is the last page a listing may take, not one before it.
  page = 0;
  RawServer ending([&](const std::string&) {
    // Pages 1 to 19 say there is more and page 20 says it is the last. That page still carries a
    // token, so the client must go by IsTruncated.
    const bool last = ++page == 20;
    return Answer(200, std::string("<ListBucketResult><IsTruncated>") + (last ? "false" : "true") +
                           "</IsTruncated><NextContinuationToken>t" + std::to_string(page.load()) +
                           "</NextContinuationToken><Contents><Key>k</Key><Size>1</Size></Contents>"
                           "</ListBucketResult>");
  });
  auto bounded = S3Client::New("faulty", "bucket", {.host = ending.host(), .max_list_pages = 20});
  ASSERT_TRUE(bounded);
  auto whole = (*bounded)->ListObjectsV2(Context::Background(), "");
  ASSERT_TRUE(whole) << whole.error().message();
  // One entry per page, 20 in all. The key is the same on each page and repeated entries are kept.
  EXPECT_EQ(whole->size(), 20u);
}

TEST(FaultyStore, TruncatedObjectBodyFailsTheDownload) {
  RawServer server([](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + std::string(5000, 'x');
  });
  auto reader = ClientFor(server)->GetObject(Context::Background(), "k");
  // The headers are complete, so opening the object succeeds. Only reading the body reveals that
  // 5000 of 100000 bytes arrived, and SaveFileToDisk must pass that error on.
  ASSERT_TRUE(reader) << reader.error().message();
  testing::TempDir dir;
  auto err = SaveFileToDisk(**reader, dir.path() + "/out");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("Get \"http://"), std::string::npos) << err.message();
}

TEST(FaultyStore, ObjectRequestsRefusedOrDropped) {
  struct Case {
    const char* name;
    std::string answer;
    const char* message;
  } cases[] = {
      {"5xx", Answer(500, "<Error><Code>InternalError</Code><Message>boom</Message></Error>"), "boom"},
      {"5xx-no-body", Answer(503, ""), "Service Unavailable."},
      {"dropped", "", "Get \"http://"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "Get \"http://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const std::string&) { return c.answer; });
    auto client = ClientFor(server);
    auto reader = client->GetObject(Context::Background(), "k");
    ASSERT_FALSE(reader);
    EXPECT_TRUE(reader.error().message().starts_with(c.message)) << reader.error().message();
    auto head = client->HeadObject(Context::Background(), "k");
    // Only the failure is checked: an answer to HEAD has no body from which the store's message
    // could be read.
    EXPECT_FALSE(head);
    testing::StringReader body("payload");
    // The two checks have opposite signs: PutObject gives a result that is false on failure,
    // DeleteObject an Error that is true on failure. The length 7 is that of "payload".
    EXPECT_FALSE(client->PutObject(Context::Background(), "k", body, 7));
    EXPECT_TRUE(client->DeleteObject(Context::Background(), "k"));
  }
}

// The answer is a 200, but without a length the object's size is unknown, and that must not be
// reported as zero.
TEST(FaultyStore, HeadWithoutLengthIsAnError) {
  RawServer server([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"); });
  auto head = ClientFor(server)->HeadObject(Context::Background(), "k");
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().message().find("Content-Length"), std::string::npos) << head.error().message();
}

TEST(FaultyStore, ConnectionRefused) {
  int port;
  {
    // Started only to obtain a port number. When the block ends the listener is closed, and
    // connecting to that port is refused.
    RawServer gone([](const std::string&) { return std::string(); });
    port = std::stoi(gone.host().substr(10));
  }
  auto c = S3Client::New("x", "bucket", {.host = "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(c);
  // An unreachable store must give an error here, not the answer that the bucket does not exist.
  auto exists = (*c)->BucketExists("bucket");
  ASSERT_FALSE(exists);
  EXPECT_TRUE(exists.error().message().starts_with("Head \"http://127.0.0.1:")) << exists.error().message();
}

// A store that answers slowly: the caller's deadline ends the request, and a
// request asked for after the deadline is refused without being sent.
TEST(FaultyStore, TheCallersDeadlineBoundsEveryRequest) {
  RawServer slow([](const std::string&) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return Answer(200, "");
  });
  auto client = ClientFor(slow);
  const auto start = std::chrono::steady_clock::now();
  // The server answers after 3 seconds, the caller allows 0.3. The limit of 2.5 seconds below
  // leaves room for a slow machine and still lies under the server's delay.
  auto head = client->HeadObject(Context::Background().WithTimeout(std::chrono::milliseconds(300)), "k");
  ASSERT_FALSE(head);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));

  // RawServer counts a request before it calls the responder, so the request that timed out is
  // already part of this number.
  const int sent = slow.requests();
  // A timeout of zero has run out before the first call is made with it.
  auto expired = Context::Background().WithTimeout(std::chrono::milliseconds(0));
  auto del = client->DeleteObject(expired, "k");
  EXPECT_NE(del.message().find("context deadline exceeded"), std::string::npos) << del.message();
  testing::StringReader body("x");
  EXPECT_FALSE(client->PutObject(expired, "k", body, 1));
  EXPECT_EQ(slow.requests(), sent);
}

}  // namespace
}  // namespace castrel
