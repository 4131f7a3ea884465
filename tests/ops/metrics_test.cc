// The metrics registry and its text exposition, checked by promtool over a
// real /metrics scrape.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "test_support/http_fixture.h"
#include "ops/metrics/metrics.h"
#include "ops/metrics/registry.h"
#include "ops/metrics/work_metrics.h"

namespace castrel {
namespace {

// Compares the whole exposition, so family order, escaping and number format are all fixed. The
// gauge is registered first but a_hist is printed first, because families are sorted by name.
TEST(MetricsRegistry, RendersFamiliesSortedWithEscapedLabelsAndCumulativeBuckets) {
  metrics::Registry reg;
  auto gauge = std::make_shared<metrics::GaugeVec>("b_gauge", "help with \\ and\nnewline",
                                                   std::vector<std::string>{"id"});
  auto hist = std::make_shared<metrics::HistogramVec>("a_hist", "h", std::vector<std::string>{"request"},
                                                      std::vector<double>{1, 5});
  ASSERT_TRUE(reg.Register(gauge).ok());
  ASSERT_TRUE(reg.Register(hist).ok());
  EXPECT_TRUE(reg.Register(gauge).ok());  // the same collector again: no change
  // Same name but a different collector object, with other help and no labels: this is refused,
  // while registering the very same object twice is not.
  auto clash = std::make_shared<metrics::GaugeVec>("b_gauge", "other", std::vector<std::string>{});
  EXPECT_EQ(reg.Register(clash).message(), "duplicate metrics collector registration attempted");

  gauge->Inc({"q\"uo\\te\nd"});
  // Bounds are inclusive and buckets cumulative: 0 and 1 fall under le="1" (2), 3 joins them under
  // le="5" (3), and 7 is counted only in +Inf (4). The sum is 0 + 1 + 3 + 7 = 11.
  for (double v : {0.0, 1.0, 3.0, 7.0}) hist->Observe({"R"}, v);
  EXPECT_EQ(reg.Expose(),
            "# HELP a_hist h\n"
            "# TYPE a_hist histogram\n"
            "a_hist_bucket{request=\"R\",le=\"1\"} 2\n"
            "a_hist_bucket{request=\"R\",le=\"5\"} 3\n"
            "a_hist_bucket{request=\"R\",le=\"+Inf\"} 4\n"
            "a_hist_sum{request=\"R\"} 11\n"
            "a_hist_count{request=\"R\"} 4\n"
            "# HELP b_gauge help with \\\\ and\\nnewline\n"
            "# TYPE b_gauge gauge\n"
            "b_gauge{id=\"q\\\"uo\\\\te\\nd\"} 1\n");
}

TEST(MetricsRegistry, TaskGaugeSeriesGoBackToZeroAndStay) {
  IncConvertTasksInProgressCount("task-a");
  EXPECT_EQ(ConvertTasksInProgressCount().Value({"task-a"}), 1.0);
  DecConvertTasksInProgressCount("task-a");
  // Value gives an empty optional for an unknown series, so comparing with 0.0 also proves that
  // the finished series still exists.
  EXPECT_EQ(ConvertTasksInProgressCount().Value({"task-a"}), 0.0);
}

// A million tasks must not mean a million series: finished ones are kept at 0
// for a while, then dropped; running ones always stay.
TEST(MetricsRegistry, FinishedTaskSeriesAreBounded) {
  // This gauge is shared by the tests in this process, so each test uses its own task ids.
  auto& gauge = ConvertTasksInProgressCount();
  IncConvertTasksInProgressCount("long-running");
  IncConvertTasksInProgressCount("handed-out-twice");
  IncConvertTasksInProgressCount("handed-out-twice");
  DecConvertTasksInProgressCount("handed-out-twice");  // the other run goes on
  // Taken after the running tasks are added; it also counts series left by earlier tests, so the
  // limit below is relative to it.
  const std::size_t before = gauge.SeriesCount();
  // Three times the number kept, so the earliest finished ids must be pushed out while the last
  // one remains.
  for (std::size_t i = 0; i < 3 * kFinishedSeriesKept; ++i) {
    const std::string id = "finished-" + std::to_string(i);
    IncConvertTasksInProgressCount(id);
    DecConvertTasksInProgressCount(id);
  }
  // An upper bound and not an exact count, since finished series already included in before may be
  // dropped as well.
  EXPECT_LE(gauge.SeriesCount(), before + kFinishedSeriesKept);
  EXPECT_EQ(gauge.Value({"long-running"}), 1.0);
  EXPECT_EQ(gauge.Value({"handed-out-twice"}), 1.0);
  // The oldest finished series is gone, not zero, while the newest one below still reads 0.
  EXPECT_EQ(gauge.Value({"finished-0"}), std::nullopt);
  EXPECT_EQ(gauge.Value({"finished-" + std::to_string(3 * kFinishedSeriesKept - 1)}), 0.0);
  // Ends both remaining runs so that no task of this test still counts as running afterwards.
  DecConvertTasksInProgressCount("long-running");
  DecConvertTasksInProgressCount("handed-out-twice");
}

// Runs promtool on a scrape; returns its exit status and output.
std::pair<int, std::string> Promtool(const std::string& exposition) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file.
  auto path = std::filesystem::temp_directory_path() / ("castrel-metrics-" + std::to_string(::getpid()) + ".txt");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << exposition;
  // Error output is merged into standard output because popen with "r" captures only the latter.
  std::string cmd = "promtool check metrics < '" + path.string() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  // pclose gives a wait status, from which WEXITSTATUS takes the exit code. If promtool is not
  // installed the shell exits with 127, so the caller's check for 3 fails.
  int status = p ? ::pclose(p) : -1;
  std::filesystem::remove(path);
  return {WEXITSTATUS(status), out};
}

// Records a known value in each metric family, scrapes a running server over HTTP, then checks
// single lines of the body and has promtool parse all of it.
TEST(MetricsEndpoint, ScrapeIsValidExpositionWithTheTaskMetricsAndProcessMetrics) {
  Config cfg = New();
  testing::RunningServer server(cfg, NopLogger(), {});
  IncConvertTasksInProgressCount("0b5e3f47-16a2-4b8f-9d2c-7f1e0c3a9b11");
  SetRequestTime("ConvertRecordToHls", 3);
  SetBuildInfo("1.2.3", "0123abc");
  // Declaring the types creates their series at 0 before any task finishes, which is why
  // fill_organization_task appears below although none was recorded.
  DeclareTaskTypes({"convert_task", "fill_organization_task"});
  CountPeerCallFailure("orvo_video_task_service.Task", "Unavailable");
  CountStorageFetchFailure("main", "NoSuchKey");
  // With the 2 below, 95 puts one task under le="60" and both under le="120".
  ObserveTaskFinished("convert_task", true, 95);
  ObserveTaskFinished("convert_task", false, 2);
  ObserveMediaCommand("hls", 30);
  // The byte totals are matched exactly below, so no earlier test in the same process may add to
  // these counters.
  CountUploadedBytes(1000);
  CountDownloadedBytes(250);
  auto res = server.client().Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& body = res->body;
  // Expected samples end with a newline, so a value of 1 cannot match the start of 10 or 1000.
  for (const char* line : {
           "# TYPE castrel_convert_tasks_in_progress_count gauge\n",
           "castrel_convert_tasks_in_progress_count{convert_task_id=\"0b5e3f47-16a2-4b8f-9d2c-7f1e0c3a9b11\"} 1\n",
           "# HELP castrel_request_processing_time_ms Histogram of response time for handler in mseconds\n",
           "castrel_request_processing_time_ms_bucket{request=\"ConvertRecordToHls\",le=\"1\"} 0\n",
           "castrel_request_processing_time_ms_bucket{request=\"ConvertRecordToHls\",le=\"5\"} 1\n",
           "castrel_request_processing_time_ms_bucket{request=\"ConvertRecordToHls\",le=\"10000\"} 1\n",
           "castrel_request_processing_time_ms_bucket{request=\"ConvertRecordToHls\",le=\"+Inf\"} 1\n",
           "castrel_request_processing_time_ms_sum{request=\"ConvertRecordToHls\"} 3\n",
           "castrel_tasks_finished_total{type=\"convert_task\",outcome=\"success\"} 1\n",
           "castrel_tasks_finished_total{type=\"convert_task\",outcome=\"error\"} 1\n",
           "castrel_tasks_finished_total{type=\"fill_organization_task\",outcome=\"success\"} 0\n",
           "castrel_tasks_finished_total{type=\"unsupported\",outcome=\"error\"} 0\n",
           "# TYPE castrel_build_info gauge\n", "castrel_build_info{version=\"1.2.3\",revision=\"0123abc\"} 1\n",
           "# TYPE castrel_peer_call_failures_total counter\n",
           "castrel_peer_call_failures_total{peer=\"orvo_video_task_service.Task\",code=\"Unavailable\"} 1\n",
           "castrel_storage_fetch_failures_total{store=\"main\",code=\"NoSuchKey\"} 1\n",
           "castrel_task_duration_seconds_bucket{type=\"convert_task\",le=\"60\"} 1\n",
           "castrel_task_duration_seconds_bucket{type=\"convert_task\",le=\"120\"} 2\n",
           "castrel_task_duration_seconds_bucket{type=\"convert_task\",le=\"28800\"} 2\n",
           "castrel_media_command_duration_seconds_bucket{command=\"hls\",le=\"15\"} 0\n",
           "castrel_media_command_duration_seconds_bucket{command=\"hls\",le=\"60\"} 1\n",
           "# TYPE castrel_storage_uploaded_bytes_total counter\n", "castrel_storage_uploaded_bytes_total 1000\n",
           "castrel_storage_downloaded_bytes_total 250\n", "# TYPE castrel_media_commands_running gauge\n",
           "castrel_media_commands_running 0\n",
           "# TYPE process_cpu_seconds_total counter\n", "# TYPE process_resident_memory_bytes gauge\n",
           "# TYPE process_open_fds gauge\n", "# TYPE process_start_time_seconds gauge\n"}) {
    EXPECT_NE(body.find(line), std::string::npos) << line << "\n---\n" << body;
  }
  // Checks that each bucket bound of the request histogram is present and printed without a
  // decimal part. The doubled brace in the format string prints a single one.
  for (double le : {1, 5, 10, 50, 100, 200, 500, 1000, 5000, 10000})
    EXPECT_NE(body.find(fmt::format("request=\"ConvertRecordToHls\",le=\"{}\"}}", le)), std::string::npos) << le;

  auto [status, out] = Promtool(body);
  // The exposition parses (status 1 would say otherwise). The two task
  // metrics keep their established names, which promtool's naming lint
  // flags; any other finding is a real problem.
  std::string rest = out;
  // Each expected finding is cut out by its exact text, so whatever is left in rest is a new one.
  for (const char* lint : {
           "castrel_convert_tasks_in_progress_count non-histogram and non-summary metrics should not have "
           "\"_count\" suffix\n",
           "castrel_request_processing_time_ms metric names should not contain abbreviated units\n"}) {
    // Must stop here when the text is absent: erase with npos as its position would throw.
    auto at = rest.find(lint);
    ASSERT_NE(at, std::string::npos) << out;
    rest.erase(at, std::string(lint).size());
  }
  EXPECT_EQ(rest, "") << out;
  // promtool exits with 3 when the input parses but the lint has findings, which the two kept
  // names guarantee.
  EXPECT_EQ(status, 3) << "lint findings only; " << out;
}

}  // namespace
}  // namespace castrel
