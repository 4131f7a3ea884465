// An idle castrel worker for benchmarks: the operations HTTP surface on the
// given port and the task loop polling an empty queue (5 s scanning pause),
// exactly as in production. Runs until killed.
//
//   ops_server <port> [scanning-pause-ms]
// GET /bench/fetches answers how many times the loop has polled.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ops/http/server.h"
#include "test_support/loop_task_service.h"
#include "runtime/castrel_service.h"

int main(int argc, char** argv) {
  using namespace castrel;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <port> [scanning-pause-ms]\n", argv[0]);
    return 2;
  }
  auto cfg = std::make_shared<Config>(New());
  cfg->listen.http_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  cfg->application.max_tasks_processing_count = 4;
  cfg->application.scanning_for_new_tasks_time = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 5000);
  auto logger = Logger::Create({}, StderrSink(), {});

  auto tasks = std::make_shared<testing::LoopTaskService>();
  auto svc = NewCastrelService(cfg, tasks, {}, logger, nullptr);
  std::thread loop([svc] { (void)svc->Start(); });  // returns only after a stop, which never comes
  loop.detach();  // the loop lives as long as the process

  auto server = NewHttpServer(*cfg, logger, {});
  if (!server) logger->Fatal(server.error().message());
  // How often the loop has polled: lets the benchmark see whether HTTP load
  // delays the loop.
  (*server)->Handle("GET", "/bench/fetches", [tasks](const HttpRequest&, HttpResponse& res) {
    res.content_type = "text/plain";
    res.body = std::to_string(tasks->fetches());
  });
  if (auto err = (*server)->Serve()) logger->Fatal(err.message());
  return 0;
}
