// The operations HTTP surface over real HTTP on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include <nlohmann/json.hpp>

#include "ops/http/server.h"
#include "ops/metrics/metrics.h"
#include "ops/tracing/tracing.h"
#include "support/ops_doubles.h"
#include "ops/http_fixture.h"
#include "support/store_probe_double.h"

namespace castrel {
namespace {

using testing::StoreDouble;

using testing::RunningServer;
using testing::LinesSink;
using testing::MemoryExporter;
using Clock = std::chrono::steady_clock;

Config TestConfig() {
  Config cfg = New();
  cfg.listen.http_port = 0;
  cfg.listen.cors_allow_origin = {"https://app.example"};
  return cfg;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { SetPlainLogSink(plain_); }
  void TearDown() override { SetPlainLogSink(nullptr); }

  std::shared_ptr<const Logger> logger() { return Logger::Create({}, log_, {}); }

  std::shared_ptr<LinesSink> log_ = std::make_shared<LinesSink>();
  std::shared_ptr<LinesSink> plain_ = std::make_shared<LinesSink>();
};

TEST_F(HttpTest, RoutesAnswerAsOrchestrationExpects) {
  RunningServer server(TestConfig(), logger(), {});
  auto c = server.client();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  for (const auto& tc : std::vector<Case>{
           {"GET", "/ping", 204, ""},
           {"GET", "/api/v1/health", 200, "\"\""},
           {"GET", "/api/v1/ready", 200, R"({"status":"OK","health":{"errors":[]}})"},
           {"GET", "/nothing/here", 404, R"({"code":404,"message":"Method not found"})"},
           {"GET", "/", 404, R"({"code":404,"message":"Method not found"})"},
           {"POST", "/ping", 405, R"({"code":405,"message":"Method Not Allowed"})"},
       }) {
    auto res = tc.method == "GET" ? c.Get(tc.path) : c.Post(tc.path, "", "text/plain");
    ASSERT_TRUE(res) << tc.method << " " << tc.path;
    EXPECT_EQ(res->status, tc.status) << tc.method << " " << tc.path;
    EXPECT_EQ(res->body, tc.body) << tc.method << " " << tc.path;
    if (!tc.body.empty()) EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=UTF-8");
  }
  EXPECT_TRUE(log_->Has("\"msg\":\"No components provided to ExtendedHealthCheckService\""));
}

TEST_F(HttpTest, AHandlerFaultIsAnsweredWith500AndLoggedOnce) {
  RunningServer server(TestConfig(), logger(), {}, [](HttpServer& s) {
    s.Handle("GET", "/boom", [](const HttpRequest&, HttpResponse&) { throw std::out_of_range("vector::at"); });
  });
  auto c = server.client();
  auto res = c.Get("/boom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, R"({"code":500,"message":"Internal Server Error"})");
  auto lines = plain_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"message\":\"[PANIC RECOVER] vector::at "), std::string::npos) << lines[0];
  EXPECT_EQ(c.Get("/ping")->status, 204);  // the server goes on
}

TEST_F(HttpTest, CorsFollowsTheConfiguredOrigins) {
  RunningServer server(TestConfig(), logger(), {});
  auto c = server.client();

  auto allowed = c.Get("/ping", {{"Origin", "https://app.example"}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(allowed->get_header_value("Access-Control-Expose-Headers"), "Content-Type,Content-Length");

  auto other = c.Get("/ping", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_header("Access-Control-Allow-Origin"));

  auto preflight = c.Options("/ping", {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "GET"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE,OPTIONS");
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Headers"), "Origin,Content-Type,Accept,Authorization");
  EXPECT_FALSE(preflight->has_header("Access-Control-Max-Age"));
}

TEST_F(HttpTest, BadRequestsGetWellFormedAnswersAndTheServerStaysUp) {
  RunningServer server(TestConfig(), logger(), {});
  struct Case {
    std::string name, request, status_line, body_fragment;
  };
  const std::string huge_header = "X-Filler: " + std::string(64 * 1024, 'a') + "\r\n";
  for (const auto& tc : std::vector<Case>{
           {"huge header", "GET /ping HTTP/1.1\r\nHost: x\r\n" + huge_header + "Connection: close\r\n\r\n",
            "HTTP/1.1 400", R"({"code":400,"message":"Bad Request"})"},
           {"many headers", "GET /ping HTTP/1.1\r\nHost: x\r\n" + [] {
              std::string h;
              for (int i = 0; i < 2000; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
              return h;
            }() + "Connection: close\r\n\r\n",
            "HTTP/1.1 204", ""},
           {"unknown method", "BREW /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 400",
            R"({"code":400,"message":"Bad Request"})"},
           {"encoded traversal", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            "HTTP/1.1 404", R"({"code":404,"message":"Method not found"})"},
           {"encoded slash traversal",
            "GET /api/v1/..%2f..%2f..%2fetc%2fpasswd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            "HTTP/1.1 404", R"({"code":404,"message":"Method not found"})"},
           {"long uri", "GET /" + std::string(20000, 'p') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            "HTTP/1.1 414", R"({"code":414,"message":"URI Too Long"})"},
           {"garbage", "\x01\x02\x03 nonsense\r\n\r\n", "HTTP/1.1 400", "\"code\":400"},
       }) {
    auto answer = server.Raw(tc.request);
    EXPECT_EQ(answer.rfind(tc.status_line, 0), 0u) << tc.name << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find(tc.body_fragment), std::string::npos) << tc.name << ": " << answer.substr(0, 400);
  }
  EXPECT_EQ(server.client().Get("/ping")->status, 204);
}

TEST_F(HttpTest, ReadinessReflectsTheStoreAndCachesOnlySuccess) {
  auto store = std::make_shared<StoreDouble>();
  RunningServer server(TestConfig(), logger(), {store});
  auto c = server.client();

  auto up = c.Get("/api/v1/ready");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
  EXPECT_EQ(up->body, R"({"status":"OK","health":{"S3":true,"errors":[]}})");
  store->up = false;
  EXPECT_EQ(c.Get("/api/v1/ready")->status, 200);  // within 10 s of a success: not asked
  EXPECT_EQ(store->calls, 1);

  // A fresh server has no cache: a down store is asked on every request.
  auto down_store = std::make_shared<StoreDouble>();
  down_store->up = false;
  RunningServer down_server(TestConfig(), logger(), {down_store});
  for (int i = 0; i < 2; ++i) {
    auto down = down_server.client().Get("/api/v1/ready");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 504);
    EXPECT_EQ(down->body, R"({"status":"FAIL","health":{"S3":false,"errors":["S3: s3 connection failed"]}})");
  }
  EXPECT_EQ(down_store->calls, 2);
  EXPECT_TRUE(log_->Has(R"("logger":"HealthCheck")"));
  EXPECT_TRUE(log_->Has(R"("msg":"s3 connection failed")"));
}

// Every store is named "S3": the member is true only when all of them are
// healthy, whichever check ends last.
TEST_F(HttpTest, ReadinessWithSeveralStoresIsHealthyOnlyWhenAllAre) {
  auto down = std::make_shared<StoreDouble>();
  down->up = false;
  auto slow_up = std::make_shared<StoreDouble>();
  slow_up->Hang(true);
  RunningServer server(TestConfig(), logger(), {down, slow_up});
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    slow_up->Hang(false);  // the healthy store answers after the failing one
  });
  auto res = server.client().Get("/api/v1/ready");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 504);
  EXPECT_EQ(res->body, R"({"status":"FAIL","health":{"S3":false,"errors":["S3: s3 connection failed"]}})");
  EXPECT_EQ(slow_up->calls, 1);
}

TEST_F(HttpTest, AHungStoreNeverHoldsReadinessPastTheProbeDeadline) {
  auto store = std::make_shared<StoreDouble>();
  store->Hang(true);  // for 10 s, unless released
  RunningServer server(TestConfig(), logger(), {store});
  // Readiness requests at once (fewer than the server's workers): each is
  // answered at the 3 s probe deadline, not when the store wakes up, and
  // only one probe reaches the store.
  constexpr int kRequests = 6;
  auto t0 = Clock::now();
  std::vector<std::future<std::pair<int, std::string>>> answers;
  for (int i = 0; i < kRequests; ++i)
    answers.push_back(std::async(std::launch::async, [&] {
      auto res = server.client().Get("/api/v1/ready");
      return res ? std::pair(res->status, res->body) : std::pair(0, std::string());
    }));
  for (auto& a : answers) {
    auto [status, body] = a.get();
    EXPECT_EQ(status, 504);
    EXPECT_EQ(body, R"({"status":"FAIL","health":{"S3":false,"errors":["S3: s3 connection failed"]}})");
  }
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(8)) << "answered only when the store woke up";
  EXPECT_EQ(store->calls, 1);
  EXPECT_EQ(server.client().Get("/ping")->status, 204);
  store->Hang(false);
}

TEST_F(HttpTest, ServingOnATakenPortFails) {
  RunningServer first(TestConfig(), logger(), {});
  Config cfg = TestConfig();
  cfg.listen.http_port = static_cast<std::uint16_t>(first.port());
  auto second = NewHttpServer(cfg, logger(), {});
  ASSERT_TRUE(second);
  Error err = (*second)->Serve();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), fmt::format("listen tcp :{}: bind: Address already in use", first.port()));
}

TEST_F(HttpTest, RequestsAreTracedExceptTheProbesOfOrchestration) {
  auto exporter = std::make_unique<MemoryExporter>();
  auto* spans = exporter.get();
  auto provider = std::make_shared<TracerProvider>(*NewTracerConfig("castrel", "test", "localhost"),
                                                   std::move(exporter));
  SetGlobalTracerProvider(provider);
  {
    RunningServer server(TestConfig(), logger(), {});
    auto c = server.client();
    const std::string parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
    EXPECT_EQ(c.Get("/ping", {{"traceparent", parent}})->status, 204);
    for (auto path : {"/metrics", "/api/v1/health", "/api/v1/ready", "/"}) c.Get(path);
    EXPECT_EQ(c.Get("/missing")->status, 404);
  }
  SetGlobalTracerProvider(nullptr);
  provider->ForceFlush();
  auto all = spans->spans();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "/ping");
  EXPECT_EQ(all[0].kind, SpanKind::kServer);
  EXPECT_EQ(FormatTraceparent(all[0].context).substr(3, 32), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(all[0].parent_span_id, (std::array<std::uint8_t, 8>{0xb7, 0xad, 0x6b, 0x71, 0x69, 0x20, 0x33, 0x31}));
  EXPECT_EQ(all[1].name, "HTTP GET route not found");
  EXPECT_TRUE(provider->Shutdown().ok());
}

}  // namespace
}  // namespace castrel
