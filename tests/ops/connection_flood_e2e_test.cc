// The real worker under the descriptor limit a service gets by default,
// while a client holds thousands of idle connections to its operations
// port: the conversion beside them succeeds and the liveness ping answers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "test_support/build_dirs.h"
#include "test_support/local_worker_fixture.h"
#include "test_support/wait.h"
#include "test_support/worker_process.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;

class ConnectionFloodTest : public testing::LocalWorkerTest {
 protected:
  static void SetUpTestSuite() { StartSuite(testing::Seconds(3, 320, 180)); }

  ~ConnectionFloodTest() override {
    for (int fd : held_) ::close(fd);
  }

  // An idle connection to the port from 127.0.0.<from>; false when the
  // connect itself failed.
  bool Hold(int port, int from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    held_.push_back(fd);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(from - 1));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
           ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }

  // Connections from 100 addresses, `n` in all: enough of each address and
  // of all of them to reach both caps.
  void Flood(int port, int n) {
    int failed = 0;
    for (int i = 0; i < n; ++i) failed += !Hold(port, 1 + i % 100);
    EXPECT_EQ(failed, 0) << "connects that failed";
  }

  std::vector<int> held_;
};

TEST_F(ConnectionFloodTest, IdleConnectionsNeitherStarveTheTaskNorSilenceThePing) {
  // The test holds thousands of descriptors itself.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 4500) GTEST_SKIP() << "the hard descriptor limit " << lim.rlim_max << " is below 4500";
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  Service();  // the test's own clients of the store
  testing::TempDir cwd;
  const std::string work = dir_.path() + "/work-flood";
  auto env = testing::WorkerEnv(*s3_, *stack_, work, true);
  // Only the connection caps close the idle connections here.
  env["LISTEN_HTTP_IDLETIMEOUT"] = "10m";
  ChildProcess worker({{"/usr/bin/prlimit", "--nofile=1024", testing::BinaryDir() + "/castrel", "-config",
                        testing::SourceDir() + "/configs/castrel.yaml"},
                       env,
                       cwd.path()});
  ASSERT_TRUE(worker.WaitForOutput("castrel started", 60s)) << worker.Stderr();
  std::smatch m;
  const std::string err = worker.Stderr();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("\"listen_http\":\"[^\"]*:([0-9]+)\""))) << err;
  const int port = std::stoi(m[1]);
  EXPECT_TRUE(std::regex_search(err, std::regex("\"msg\":\"descriptor limit\"[^\n]*\"soft\":1024,\"hard\":1024")))
      << err;

  Flood(port, 2000);
  const std::string key = "flood/video.mp4";
  Store(key, testing::ReadFile(clips_->path() + "/clip.mp4"), "records");
  const std::string task_id = Enqueue(key, "main");
  Flood(port, 2000);  // and more while it runs

  httplib::Client probe("127.0.0.1", port);
  probe.set_connection_timeout(10s);
  probe.set_read_timeout(10s);
  auto ping = probe.Get("/ping");
  ASSERT_TRUE(ping) << httplib::to_string(ping.error());
  EXPECT_EQ(ping->status, 204);
  auto health = probe.Get("/api/v1/health");
  ASSERT_TRUE(health) << httplib::to_string(health.error());
  EXPECT_EQ(health->status, 200);
  // Every held connection was accepted before the ping (the listen queue is
  // first come, first served); all but the template's 256 made room.
  auto page = probe.Get("/metrics");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  std::smatch evicted;
  ASSERT_TRUE(std::regex_search(page->body, evicted, std::regex("\ncastrel_http_evicted_connections_total ([0-9]+)")))
      << page->body;
  EXPECT_GE(std::stoi(evicted[1]), 4000 - 256) << page->body;

  json task;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        task = stack_->state().Get("tasks", task_id);
        return task.value("status", "") == "job_success" || task.value("status", "") == "job_error";
      },
      180s, 50ms))
      << task.dump() << "\n" << worker.Stderr();
  EXPECT_EQ(task["status"], "job_success") << task.dump() << "\n" << worker.Stderr();
  EXPECT_EQ(worker.Stderr().find("Too many open files"), std::string::npos) << worker.Stderr();
  EXPECT_TRUE(worker.WaitForOutput("HTTP connection limits reached", 10s)) << worker.Stderr();

  // Once stopped: a report's file goes just after the task service has
  // taken it, so a look while the worker runs can be a moment early.
  testing::StopWorkerProcess(worker);
  EXPECT_EQ(testing::FilesBelow(work), std::vector<std::string>{});
}

}  // namespace
}  // namespace castrel
