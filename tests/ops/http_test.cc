// The operations HTTP surface over real HTTP on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>

#include <poll.h>

#include <nlohmann/json.hpp>

#include "ops/http/server.h"
#include "ops/metrics/metrics.h"
#include "ops/tracing/tracing.h"
#include "test_support/ops_doubles.h"
#include "test_support/http_fixture.h"
#include "test_support/store_probe_double.h"
#include "test_support/wait.h"

namespace castrel {
namespace {

using testing::StoreDouble;

using testing::RunningServer;
using testing::LinesSink;
using testing::MemoryExporter;
using Clock = std::chrono::steady_clock;

// Port 0 makes the kernel pick a free port, so tests never fight over a fixed one; those that need
// the number read it back with port(). The single allowed origin is what the CORS test matches
// against.
Config TestConfig() {
  Config cfg = New();
  cfg.listen.http_port = 0;
  cfg.listen.cors_allow_origin = {"https://app.example"};
  return cfg;
}

// Two sinks keep two kinds of output apart: log_ gets what the servers log through logger(),
// plain_ gets what goes to the sink installed with SetPlainLogSink. googletest builds a new
// fixture for each test, so both start empty.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { SetPlainLogSink(plain_); }
  // The plain sink is set through a free function and not per server, so it has to be taken out
  // again or the next user would write into this test's lines.
  void TearDown() override { SetPlainLogSink(nullptr); }

  // Each call makes a new Logger over the same log_, so in tests that start two servers the lines
  // of both end up in one sink.
  std::shared_ptr<const Logger> logger() { return Logger::Create({}, log_, {}); }

  std::shared_ptr<LinesSink> log_ = std::make_shared<LinesSink>();
  std::shared_ptr<LinesSink> plain_ = std::make_shared<LinesSink>();
};

TEST_F(HttpTest, RoutesAnswerAsOrchestrationExpects) {
  // The empty list means no store to probe: readiness then answers OK without a member for any
  // store, and the log line checked at the end says so.
  RunningServer server(TestConfig(), logger(), {});
  auto c = server.client();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // An unknown path gives 404, while a known path with the wrong method gives 405. The health body
  // is an empty JSON string, two quote characters, and not an empty body.
  for (const auto& tc : std::vector<Case>{
           {"GET", "/ping", 204, ""},
           {"GET", "/api/v1/health", 200, "\"\""},
           {"GET", "/api/v1/ready", 200, R"({"status":"OK","health":{"errors":[]}})"},
           {"GET", "/nothing/here", 404, R"({"code":404,"message":"Method not found"})"},
           {"GET", "/", 404, R"({"code":404,"message":"Method not found"})"},
           {"POST", "/ping", 405, R"({"code":405,"message":"Method Not Allowed"})"},
       }) {
    // Whatever is not "GET" goes out as a POST, so a case with a third method needs its own branch
    // here.
    auto res = tc.method == "GET" ? c.Get(tc.path) : c.Post(tc.path, "", "text/plain");
    ASSERT_TRUE(res) << tc.method << " " << tc.path;
    EXPECT_EQ(res->status, tc.status) << tc.method << " " << tc.path;
    EXPECT_EQ(res->body, tc.body) << tc.method << " " << tc.path;
    // The 204 has no body, hence no content type to check.
    if (!tc.body.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=UTF-8");
    }
  }
  EXPECT_TRUE(log_->Has("\"msg\":\"No components provided to ExtendedHealthCheckService\""));
}

TEST_F(HttpTest, AHandlerFaultIsAnsweredWith500AndLoggedOnce) {
  // The last argument is called with the server so that a test can add its own routes; here one
  // whose handler throws a standard exception.
  RunningServer server(TestConfig(), logger(), {}, [](HttpServer& s) {
    s.Handle("GET", "/boom", [](const HttpRequest&, HttpResponse&) { throw std::out_of_range("vector::at"); });
  });
  auto c = server.client();
  auto res = c.Get("/boom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, R"({"code":500,"message":"Internal Server Error"})");
  auto lines = plain_->lines();
  // Exactly one line: a fault reported at two levels would show up here as two.
  ASSERT_EQ(lines.size(), 1u);
  // The space after "vector::at" is part of the match: more text must follow the exception's own
  // message.
  EXPECT_NE(lines[0].find("\"message\":\"[PANIC RECOVER] vector::at "), std::string::npos) << lines[0];
  EXPECT_EQ(c.Get("/ping")->status, 204);  // the server goes on
}

TEST_F(HttpTest, CorsFollowsTheConfiguredOrigins) {
  RunningServer server(TestConfig(), logger(), {});
  auto c = server.client();

  auto allowed = c.Get("/ping", {{"Origin", "https://app.example"}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), "https://app.example");
  // Nothing here needs cookies: no page may send them along.
  EXPECT_FALSE(allowed->has_header("Access-Control-Allow-Credentials"));
  EXPECT_EQ(allowed->get_header_value("Access-Control-Expose-Headers"), "Content-Type,Content-Length");

  // An origin that is not listed still gets an answer; only the allowing header is left out, and
  // it is the browser that then withholds the response from the page.
  auto other = c.Get("/ping", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_header("Access-Control-Allow-Origin"));

  // An Origin together with Access-Control-Request-Method makes this OPTIONS request a preflight,
  // answered with 204 and the allowed methods and headers.
  auto preflight = c.Options("/ping", {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "GET"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE,OPTIONS");
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Headers"), "Origin,Content-Type,Accept,Authorization");
  EXPECT_FALSE(preflight->has_header("Access-Control-Max-Age"));
  EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Credentials"));

  // Any origin: answered with "*", still without credentials.
  Config any = TestConfig();
  any.listen.cors_allow_origin = {"*"};
  RunningServer open(any, logger(), {});
  auto anyone = open.client().Get("/ping", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(anyone);
  EXPECT_EQ(anyone->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(anyone->has_header("Access-Control-Allow-Credentials"));
}

// The requests go out as raw bytes, because a client library would refuse to send, or would tidy
// up, much of what is tested here.
TEST_F(HttpTest, BadRequestsGetWellFormedAnswersAndTheServerStaysUp) {
  RunningServer server(TestConfig(), logger(), {});
  struct Case {
    std::string name, request, status_line, body_fragment;
  };
  const std::string too_large = R"({"code":431,"message":"Request Header Fields Too Large"})";
  // Builds `count` header lines with distinct names: headers(2, 3) gives "X-H0: vvv" and "X-H1:
  // vvv", each ended by CRLF. The blank line that ends the header is left to the caller.
  auto headers = [](int count, std::size_t value_size) {
    std::string h;
    for (int i = 0; i < count; ++i) h += "X-H" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
    return h;
  };
  // The sizes separate the bounds. 90 headers of 100 bytes come to 9,800 bytes and pass; 30 of
  // 1,024 come to 30,980 and fail, though they are fewer, so it is not their count that is
  // refused. Likewise the URI of 10,000 bytes is refused for its own length, with a header total
  // well under that of the 30,980 case.
  for (const auto& tc : std::vector<Case>{
           {"huge header", "GET /ping HTTP/1.1\r\nHost: x\r\n" + headers(1, 64 * 1024) + "Connection: close\r\n\r\n",
            "HTTP/1.1 431", too_large},
           {"many headers", "GET /ping HTTP/1.1\r\nHost: x\r\n" + headers(2000, 1) + "Connection: close\r\n\r\n",
            "HTTP/1.1 431", too_large},
           {"header bytes", "GET /ping HTTP/1.1\r\nHost: x\r\n" + headers(30, 1024) + "Connection: close\r\n\r\n",
            "HTTP/1.1 431", too_large},
           {"headers within bounds", "GET /ping HTTP/1.1\r\nHost: x\r\n" + headers(90, 100) + "Connection: close\r\n\r\n",
            "HTTP/1.1 204", ""},
           {"body too large", "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                std::string(100000, 'b'),
            "HTTP/1.1 413", R"({"code":413,"message":"Payload Too Large"})"},
           {"unknown method", "BREW /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 400",
            R"({"code":400,"message":"Bad Request"})"},
           {"encoded traversal", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            "HTTP/1.1 404", R"({"code":404,"message":"Method not found"})"},
           {"encoded slash traversal",
            "GET /api/v1/..%2f..%2f..%2fetc%2fpasswd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            "HTTP/1.1 404", R"({"code":404,"message":"Method not found"})"},
           {"long uri", "GET /" + std::string(20000, 'p') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            "HTTP/1.1 414", R"({"code":414,"message":"URI Too Long"})"},
           {"long uri, whole header within its bound",
            "GET /" + std::string(10000, 'p') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 414",
            R"({"code":414,"message":"URI Too Long"})"},
           {"query and escapes", "GET /p%69ng?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 204", ""},
           {"garbage", "\x01\x02\x03 nonsense\r\n\r\n", "HTTP/1.1 400", "\"code\":400"},
       }) {
    auto answer = server.Raw(tc.request);
    // rfind with position 0 can match only at the start, so this is a prefix test on the status
    // line.
    EXPECT_EQ(answer.rfind(tc.status_line, 0), 0u) << tc.name << ": " << answer.substr(0, 200);
    // An empty fragment is found in any answer, so the 204 cases check the status line alone.
    EXPECT_NE(answer.find(tc.body_fragment), std::string::npos) << tc.name << ": " << answer.substr(0, 400);
  }
  EXPECT_EQ(server.client().Get("/ping")->status, 204);
}

// The process's peak resident memory in KiB, from the kernel's VmHWM line. substr(6) drops the
// label, and stoul skips the blanks and stops before the unit: "VmHWM:   5120 kB" gives 5120. A
// peak does not fall when memory is freed, so the difference of two readings shows even a
// short-lived rise. Without such a line the result is 0.
std::size_t PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// 56 MB of headers over four connections at once: the server refuses each
// request early instead of holding what it is sent, so the process's peak
// resident memory hardly moves, and the server goes on answering.
TEST_F(HttpTest, AHeaderFloodDoesNotGrowMemory) {
  RunningServer server(TestConfig(), logger(), {});
  // One request before the first reading, so that what the server allocates for its first answer
  // is not counted as growth.
  ASSERT_EQ(server.client().Get("/ping")->status, 204);
  const std::size_t before = PeakResidentKiB();
  // 14 MiB for each of four connections makes the 56 in all.
  constexpr std::size_t kPerConnection = 14 << 20;
  std::vector<std::future<std::string>> floods;
  for (int i = 0; i < 4; ++i)
    floods.push_back(std::async(std::launch::async, [&] {
      // Runs on its own thread, as std::launch::async demands, so the four floods overlap.
      // `server` is captured by reference, which holds because every future is waited for below.
      int fd = server.Connect();
      // This text is neither empty nor a 431, so a failed connect fails the check on the answers.
      if (fd < 0) return std::string("no connection");
      // No blank line is ever sent, so the header never ends and the server has to refuse it
      // before it is complete.
      const std::string start = "GET /ping HTTP/1.1\r\nHost: x\r\n";
      ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      // MSG_NOSIGNAL on the sends matters here: the server closes while the client is still
      // writing, and a SIGPIPE would end the whole test process.
      const std::string line = "X-Flood: " + std::string(1024, 'f') + "\r\n";
      for (std::size_t sent = 0; sent < kPerConnection; sent += line.size())
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) <= 0) break;  // refused and closed
      char buf[256];
      // A reset by the server can discard an answer not yet read; recv then fails and the result
      // is an empty string.
      auto n = ::recv(fd, buf, sizeof buf, 0);
      ::close(fd);
      return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }));
  for (auto& f : floods) {
    const std::string answer = f.get();
    // The answer, unless the close overtook it while the client was still sending.
    EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 431", 0) == 0) << answer;
  }
  // Clients and server share this process, so the figure includes the clients' own buffers and
  // threads. The 16 MiB bound leaves room for those and is still far below the 56 MiB offered.
  const std::size_t growth_kib = PeakResidentKiB() - before;
  EXPECT_LT(growth_kib, 16u * 1024) << "peak resident memory grew by " << growth_kib / 1024 << " MiB";
  EXPECT_EQ(server.client().Get("/ping")->status, 204);
}

// A connection that never completes a request is closed: one idle from the
// start after the idle time-out, one sending a header byte a second after
// the read time-out counted from its first byte.
TEST_F(HttpTest, SlowAndIdleClientsAreDropped) {
  Config cfg = TestConfig();
  // The two time-outs differ so that each case is tied to its own: 1 s for the silent client with
  // a bound of 2.5 s, 2 s for the trickling one with a bound of 3.5 s.
  cfg.listen.read_timeout = std::chrono::seconds(2);
  cfg.listen.idle_timeout = std::chrono::seconds(1);
  RunningServer server(cfg, logger(), {});
  struct Case {
    std::string name;
    bool trickle;
    std::chrono::milliseconds bound;
  };
  for (const auto& tc : std::vector<Case>{{"idle", false, std::chrono::milliseconds(2500)},
                                          {"a byte a second", true, std::chrono::milliseconds(3500)}}) {
    int fd = server.Connect();
    ASSERT_GE(fd, 0);
    // 101 bytes without a closing blank line: at one byte a second they would last far longer than
    // the loop's 10 s limit, so the client never runs out before the server acts.
    const std::string request = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(64, 's');
    const auto t0 = Clock::now();
    bool dropped = false;
    // One round takes up to a second, and the poll below sets that pace. For the idle case `i`
    // merely counts rounds, as nothing is sent.
    for (std::size_t i = 0; i < request.size() && Clock::now() - t0 < std::chrono::seconds(10); ++i) {
      if (tc.trickle && ::send(fd, &request[i], 1, MSG_NOSIGNAL) <= 0) {
        dropped = true;
        break;
      }
      pollfd p{fd, POLLIN, 0};
      // poll also reports a close as readable, so only the recv tells them apart: 0 or an error is
      // a close, a byte is an answer, which does not count as dropped.
      if (::poll(&p, 1, 1000) > 0) {
        char c;
        dropped = ::recv(fd, &c, 1, 0) <= 0;  // closed, without an answer
        if (dropped) break;
      }
    }
    const auto elapsed = Clock::now() - t0;
    ::close(fd);
    EXPECT_TRUE(dropped) << tc.name;
    EXPECT_LT(elapsed, tc.bound) << tc.name;
  }
  EXPECT_EQ(server.client().Get("/ping")->status, 204);
}

// Raw connections from a chosen loopback address, for the connection limits.
class Connections {
 public:
  explicit Connections(int port) : port_(port) {}
  ~Connections() {
    for (int fd : fds_) ::close(fd);
  }
  // Connects from `from` (any 127.x.y.z); the index of the new connection.
  std::size_t Open(const char* from) {
    // Binding before the connect chooses the source address, which is what the server's
    // per-address cap counts. The local port stays 0, so the kernel picks it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A finished connect shows only that the kernel has queued the connection, not that the server
    // has accepted it; tests that depend on the order of acceptance call Ping next.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << from;
    fds_.push_back(fd);
    // Descriptors are kept until the destructor even if the server has closed its end, so an index
    // stays valid and no number is reused meanwhile.
    return fds_.size() - 1;
  }
  void Send(std::size_t i, const std::string& bytes) {
    EXPECT_EQ(::send(fds_[i], bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Sends a ping on the connection and reads its answer: afterwards the
  // server holds the connection, idle again.
  bool Ping(std::size_t i) {
    // Without "Connection: close" an HTTP/1.1 connection stays open after the answer. A 204 has no
    // body, so Read takes all of it and leaves no stray bytes for a later Closed to mistake for
    // life.
    Send(i, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    return Read(i).rfind("HTTP/1.1 204", 0) == 0;
  }
  // What arrives until an answer's header has ended or the server closes;
  // "" when it closed without an answer.
  std::string Read(std::size_t i) {
    std::string out;
    char buf[1024];
    while (out.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fds_[i], POLLIN, 0};
      // Each wait is up to 10 s. On a time-out what has arrived so far is returned, so silence
      // gives "" as well.
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = ::recv(fds_[i], buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Whether the server has closed the connection, waiting up to `wait`.
  bool Closed(std::size_t i, int wait_ms = 10000) {
    pollfd p{fds_[i], POLLIN, 0};
    // Nothing to read within the time means still open. A test that expects an open connection
    // therefore spends the full wait and should pass a short one.
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char c;
    // MSG_PEEK leaves the byte in the socket, so asking does not spoil a later Read. An unread
    // byte counts as open.
    return ::recv(fds_[i], &c, 1, MSG_PEEK) <= 0;
  }

 private:
  int port_;
  std::vector<int> fds_;
};

// castrel_http_*_connections_total from the server's metrics page.
double ConnectionCount(RunningServer& server, const std::string& series) {
  const std::string page = server.client().Get("/metrics")->body;
  // The newline and the space tie the match to a whole series name at the start of a line. They
  // are also the 2 added below: for a name of 3 characters found at 10, the value starts at 15. A
  // series not on the page counts as 0.
  const auto at = page.find("\n" + series + " ");
  return at == std::string::npos ? 0 : std::stod(page.substr(at + series.size() + 2));
}

// At the per-address cap a client's new connection closes that client's
// oldest idle one; at the total cap, the oldest idle one of the client
// holding most: probes always get through, and one client's flood costs
// another nothing. The evictions are counted and logged once a period.
TEST_F(HttpTest, AtAConnectionCapTheOldestIdleConnectionMakesRoom) {
  Config cfg = TestConfig();
  cfg.listen.idle_timeout = std::chrono::seconds(60);  // only the caps close connections here
  cfg.listen.max_connections = 6;
  cfg.listen.max_connections_per_address = 4;
  RunningServer server(cfg, logger(), {});
  const std::string evicted = "castrel_http_evicted_connections_total";
  // Only the difference to this reading is checked, so the count need not start at 0.
  const double evicted_before = ConnectionCount(server, evicted);
  Connections c(server.port());
  std::vector<std::size_t> a, b;
  for (int i = 0; i < 4; ++i) {
    a.push_back(c.Open("127.0.0.1"));
    // The ping makes sure the server has accepted this connection and holds it idle before the
    // next one opens; "oldest" is well defined only then.
    ASSERT_TRUE(c.Ping(a.back()));
  }
  a.push_back(c.Open("127.0.0.1"));  // the fifth of one address
  EXPECT_TRUE(c.Ping(a.back()));
  EXPECT_TRUE(c.Closed(a[0])) << "the oldest idle connection of the address";
  // The address cap has left a[1] to a[4]. With b[0] and b[1] the total is six; b[2] would be the
  // seventh, and the first client holds four against the second's two, so a[1] goes. The six
  // checked as open below are what remains.
  for (int i = 0; i < 3; ++i) {  // the third reaches the total of six
    b.push_back(c.Open("127.0.0.2"));
    EXPECT_TRUE(c.Ping(b.back()));
  }
  EXPECT_TRUE(c.Closed(a[1])) << "the heaviest client's oldest";
  // These waits are expected to run out, so 200 ms each instead of the default 10 s.
  for (std::size_t i : {a[2], a[3], a[4], b[0], b[1], b[2]}) EXPECT_FALSE(c.Closed(i, 200)) << i;
  for (std::size_t i : {a[2], b[0]}) EXPECT_TRUE(c.Ping(i)) << i;
  // The metrics page's own connection (from 127.0.0.1) made room too.
  EXPECT_GE(ConnectionCount(server, evicted) - evicted_before, 2);
  // At least two evictions, yet a single log line.
  EXPECT_EQ(log_->Count("HTTP connection limits reached"), 1);
}

// When every connection at the cap is being answered, a new one is closed
// unanswered and counted; once the answers have gone, connections are served
// again.
TEST_F(HttpTest, AtTheCapWithEveryConnectionBusyANewOneIsRefused) {
  Config cfg = TestConfig();
  cfg.listen.max_connections = 2;
  cfg.listen.max_connections_per_address = 2;
  std::promise<void> release;
  // A shared future, since two handlers wait on the same release. The handler keeps its own copy.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  RunningServer server(cfg, logger(), {}, [&](HttpServer& s) {
    s.Handle("GET", "/hold", [&, released](const HttpRequest&, HttpResponse& res) {
      // Counted before the wait, so a value of 2 means both handlers have been entered and neither
      // has answered.
      ++holding;
      released.wait();
      res.status = 204;
    });
  });
  // Both caps are 2 and all held connections come from one address; the refusal is expected under
  // the address's reason, not the total's.
  const std::string refused = "castrel_http_refused_connections_total{reason=\"address_limit\"}";
  const double refused_before = ConnectionCount(server, refused);
  Connections c(server.port());
  const std::size_t first = c.Open("127.0.0.3"), second = c.Open("127.0.0.3");
  for (std::size_t i : {first, second}) c.Send(i, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  // Needed before the third connection opens: until its handler runs, a connection could still
  // pass for idle and be closed to make room.
  ASSERT_TRUE(testing::WaitUntil([&] { return holding == 2; }, std::chrono::seconds(10)));
  const std::size_t third = c.Open("127.0.0.3");
  c.Send(third, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read(third), "") << "closed without an answer";
  release.set_value();
  for (std::size_t i : {first, second}) EXPECT_EQ(c.Read(i).rfind("HTTP/1.1 204", 0), 0u);
  // Read only after the release: while both handlers were held, the total cap of 2 left no place
  // for the metrics request itself.
  EXPECT_EQ(ConnectionCount(server, refused) - refused_before, 1);
  // The address may be at its cap again, but its earlier connections are now idle and can give
  // way.
  const std::size_t fourth = c.Open("127.0.0.3");
  EXPECT_TRUE(c.Ping(fourth));
}

TEST_F(HttpTest, PingAnswersOverIPv4AndIPv6) {
  RunningServer server(TestConfig(), logger(), {});
  for (int family : {AF_INET, AF_INET6}) {
    auto answer = server.Raw("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", family);
    EXPECT_EQ(answer.rfind("HTTP/1.1 204", 0), 0u) << (family == AF_INET6 ? "::1" : "127.0.0.1") << ": " << answer;
  }
}

// Requests on one connection are answered in order, also when a blocking
// handler's answer comes from the worker pool between inline ones.
TEST_F(HttpTest, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer server(TestConfig(), logger(), {});
  // All three requests go out in one send. Only the last asks for a close, which is what ends the
  // receive loop below.
  const std::string get = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /api/v1/ready HTTP/1.1\r\nHost: x\r\n\r\n"
                          "HEAD /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  int fd = server.Connect();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Each request has a different status, so the position of a status line tells which answer it
  // belongs to. HEAD on the health route gives 405, though GET gives 200.
  const auto first = all.find("HTTP/1.1 204"), second = all.find("HTTP/1.1 200"), third = all.find("HTTP/1.1 405");
  ASSERT_NE(first, std::string::npos) << all;
  ASSERT_NE(second, std::string::npos) << all;
  ASSERT_NE(third, std::string::npos) << all;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(all.find(R"({"status":"OK","health":{"errors":[]}})"), std::string::npos) << all;
  // The quote and brace tell the JSON body from the reason phrase in the status line, which may
  // hold the same words.
  EXPECT_EQ(all.find("Method Not Allowed\"}"), std::string::npos) << "a HEAD answer carries no body: " << all;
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
  // Two answers but one probe: the second came from the cache, which is why it is still 200 with
  // the store down.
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
  // Both servers log to log_, but only the second has a failing store.
  EXPECT_TRUE(log_->Has(R"("logger":"HealthCheck")"));
  EXPECT_TRUE(log_->Has(R"("msg":"s3 connection failed")"));
}

// Every store is named "S3": the member is true only when all of them are
// healthy, whichever check ends last.
TEST_F(HttpTest, ReadinessWithSeveralStoresIsHealthyOnlyWhenAllAre) {
  auto down = std::make_shared<StoreDouble>();
  down->up = false;
  auto slow_up = std::make_shared<StoreDouble>();
  // The healthy store is held back so that its result comes second; code that let the last check
  // overwrite the shared "S3" member would report true here.
  slow_up->Hang(true);
  RunningServer server(TestConfig(), logger(), {down, slow_up});
  // Declared after the server and joined by its destructor, so the thread has ended before the
  // server goes. The request below blocks until it has released the store.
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
      // Status 0 stands for no answer at all, so a broken connection fails the check for 504
      // instead of being dereferenced.
      return res ? std::pair(res->status, res->body) : std::pair(0, std::string());
    }));
  for (auto& a : answers) {
    auto [status, body] = a.get();
    EXPECT_EQ(status, 504);
    EXPECT_EQ(body, R"({"status":"FAIL","health":{"S3":false,"errors":["S3: s3 connection failed"]}})");
  }
  // 8 s lies between the 3 s deadline and the 10 s hang: slack for a slow machine, yet too short
  // for answers that waited for the store.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(8)) << "answered only when the store woke up";
  EXPECT_EQ(store->calls, 1);
  // Asked before the store is released: a stuck probe must not hold up the liveness route.
  EXPECT_EQ(server.client().Get("/ping")->status, 204);
  // Lets the blocked probe end now, so that nothing has to sit out the rest of the 10 s.
  store->Hang(false);
}

TEST_F(HttpTest, ServingOnATakenPortFails) {
  RunningServer first(TestConfig(), logger(), {});
  Config cfg = TestConfig();
  cfg.listen.http_port = static_cast<std::uint16_t>(first.port());
  // Creating the server succeeds even on a taken port; the bind error comes from Serve, which
  // returns it instead of blocking.
  auto second = NewHttpServer(cfg, logger(), {});
  ASSERT_TRUE(second);
  Error err = (*second)->Serve();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), fmt::format("listen tcp :{}: bind: Address already in use", first.port()));
}

TEST_F(HttpTest, RequestsAreTracedExceptTheProbesOfOrchestration) {
  auto exporter = std::make_unique<MemoryExporter>();
  // Ownership moves to the provider below; this plain pointer stays usable for as long as the
  // provider holds the exporter.
  auto* spans = exporter.get();
  auto provider = std::make_shared<TracerProvider>(*NewTracerConfig("castrel", "test", "localhost"),
                                                   std::move(exporter));
  // The provider is global, so it is set before the server starts and cleared after the inner
  // scope has stopped it; otherwise later tests would be traced too.
  SetGlobalTracerProvider(provider);
  {
    RunningServer server(TestConfig(), logger(), {});
    auto c = server.client();
    // A W3C traceparent: version, 32 hex digits of trace id, 16 of parent span id, then flags,
    // where 01 means sampled.
    const std::string parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
    EXPECT_EQ(c.Get("/ping", {{"traceparent", parent}})->status, 204);
    for (auto path : {"/metrics", "/api/v1/health", "/api/v1/ready", "/"}) c.Get(path);
    EXPECT_EQ(c.Get("/missing")->status, 404);
  }
  SetGlobalTracerProvider(nullptr);
  // Finished spans may still be waiting for export, so flush before counting them.
  provider->ForceFlush();
  auto all = spans->spans();
  // Six requests, two spans: one for /ping and one for /missing. The four paths in the loop leave
  // none.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "/ping");
  EXPECT_EQ(all[0].kind, SpanKind::kServer);
  // Skips "00-" and takes the 32 digits of the trace id: the span continues the caller's trace.
  // The bytes below are the parent span id b7ad6b7169203331.
  EXPECT_EQ(FormatTraceparent(all[0].context).substr(3, 32), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(all[0].parent_span_id, (std::array<std::uint8_t, 8>{0xb7, 0xad, 0x6b, 0x71, 0x69, 0x20, 0x33, 0x31}));
  // A request without a route gets a fixed name that leaves out its path, so arbitrary URLs do not
  // each create a span name.
  EXPECT_EQ(all[1].name, "HTTP GET route not found");
  EXPECT_TRUE(provider->Shutdown().ok());
}

}  // namespace
}  // namespace castrel
