// One bounded HTTP call (DoHttp) against a real HTTP server on loopback:
// what the request carries, the answer it returns, and each bound that ends
// it (the answer's size, the call's deadline, the caller's abort, a peer
// that is not there) with the text that says which.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http_client/http_call.h"
#include "test_support/loopback.h"
#include "test_support/wait.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;

class HttpCall : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/answer", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 202;
      res.set_content(std::string(std::stoul(req.get_param_value("bytes")), 'a'), "text/plain");
    });
    // What arrived, as "<method> <header X-Test> <body>".
    const auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.get_header_value("X-Test") + " " + req.body, "text/plain");
    };
    server_.Post("/echo", echo);
    server_.Put("/echo", echo);
    server_.Delete("/echo", echo);
    // Answers only once the test is over (or after 30 s).
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      ++slow_calls_;
      (void)testing::WaitUntil([&] { return released_.load(); }, 30s);  // late either way
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(testing::WaitUntil([&] { return server_.is_running(); }, 10s)) << "the server did not start";
  }
  void TearDown() override {
    released_ = true;
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  std::thread serving_;
  int port_ = 0;
  std::atomic<int> slow_calls_{0};
  std::atomic<bool> released_{false};
};

TEST_F(HttpCall, SendsTheMethodHeadersAndBodyAndReturnsStatusAndAnswer) {
  struct Case {
    const char* method;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"POST", "posted", "POST one posted"},
      {"DELETE", "", "DELETE one "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto got = DoHttp({.method = c.method, .url = Url("/echo"), .headers = {"X-Test: one"}, .body = c.body}, {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, c.want);
  }
  auto answer = DoHttp({.method = "GET", .url = Url("/answer?bytes=5")}, {});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 202);
  EXPECT_EQ(answer->body, "aaaaa");
}

TEST_F(HttpCall, AnUploadFileIsStreamedAsTheBody) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
  ASSERT_TRUE(file);
  const std::string content(300 << 10, 'u');
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file.get()), content.size());
  std::rewind(file.get());
  auto got = DoHttp({.method = "PUT", .url = Url("/echo"), .upload = file.get(),
                     .upload_size = static_cast<long long>(content.size())},
                    {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "PUT  " + content);
}

// An answer may be as long as the cap, not a byte more.
TEST_F(HttpCall, AnAnswerOverTheCapFailsTheCall) {
  const HttpLimits limits{.max_body = 1000};
  auto at_cap = DoHttp({.method = "GET", .url = Url("/answer?bytes=1000")}, limits);
  ASSERT_TRUE(at_cap) << at_cap.error().message();
  EXPECT_EQ(at_cap->body.size(), 1000u);
  auto over = DoHttp({.method = "GET", .url = Url("/answer?bytes=1001")}, limits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Get \"" + Url("/answer?bytes=1001") + "\": answer longer than 1000 bytes");
}

// Each way a call ends early, and its text. The peer does not answer: the
// bounds end the call in well under the 10 s allowed (the margin is for a
// loaded machine).
TEST_F(HttpCall, TheDeadlineAndTheAbortEndTheCallEarly) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline_in;  // from now; none when zero
    bool abort;
    std::string want_has;
    int want_calls;  // that reached the peer
  };
  const Case cases[] = {
      {"deadline passed already", -1ms, false, ": context deadline exceeded", 0},
      {"deadline during the call", 300ms, false, ": Operation timed out after ", 1},
      {"abort during the call", 0ms, true, ": call abandoned: the worker is stopping", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slow_calls_ = 0;
    OutgoingRequest req{.method = "GET", .url = Url("/slow")};
    if (c.deadline_in != 0ms) req.deadline = Context::Clock::now() + c.deadline_in;
    const auto started = std::chrono::steady_clock::now();
    if (c.abort) req.abort = [started] { return std::chrono::steady_clock::now() - started > 300ms; };
    auto got = DoHttp(req, {});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got);
    const std::string message = got.error().message();
    EXPECT_TRUE(message.starts_with("Get \"" + Url("/slow") + "\": ")) << message;
    EXPECT_NE(message.find(c.want_has), std::string::npos) << message;
    EXPECT_LT(took, 10s) << message;
    EXPECT_TRUE(testing::WaitUntil([&] { return slow_calls_.load() == c.want_calls; }, 5s)) << slow_calls_.load();
  }
}

TEST_F(HttpCall, APeerThatIsNotThereIsATransportFailure) {
  const testing::LoopbackListener unused = testing::ListenOnLoopback();
  ASSERT_GE(unused.fd, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(unused.port) + "/x";
  ::close(unused.fd);  // nothing listens on the port now
  auto got = DoHttp({.method = "post", .url = url}, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("Post \"" + url + "\": ")) << got.error().message();
}

}  // namespace
}  // namespace castrel
