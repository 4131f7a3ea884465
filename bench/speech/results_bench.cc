// The recognition results path: the Kafka results consumer's throughput
// (messages handled per second) and its latency from a result message to
// the published track, with the peers over gRPC on loopback (the local
// stack in-process), the real Kafka protocol (the local stack's broker) and
// a directory-backed store; then the kelvo result checkers' cost: memory
// and CPU of 10,000 pending checkers on the shared scheduler, beside
// 10,000 sleeping threads (one per checker) for comparison.
// Arguments: messages (0 skips the consumer), checkers (0 skips them);
// MAX_WAIT_MS sets the reader's fetch wait (default 100).
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "devstack/devstack.h"
#include "devstack/kafka_broker.h"
#include "directory_store.h"
#include "peers/clients.h"
#include "recognition/kelvo/kelvo_client.h"
#include "recognition/kelvo/result_checker.h"
#include "recognition/kafka/results_consumer.h"
#include "test_support/fake_orvo_api.h"
#include "test_support/fake_peers.h"
#include "test_support/s3_repository_wrapper.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Notes when each track is published, by its store directory.
class TrackClock final : public testing::S3RepositoryWrapper {
 public:
  using S3RepositoryWrapper::S3RepositoryWrapper;
  // The consumer uploads through this wrapper, which passes the call on first and notes the time
  // only once the store has accepted the file. A failed upload therefore leaves no entry, and its
  // waiter times out.
  Error UploadFileByPathByS3ID(const Context& ctx, const std::string& key, const std::string& local_path,
                               const std::string& store_id) override {
    Error e = target_->UploadFileByPathByS3ID(ctx, key, local_path, store_id);
    if (!e && key.ends_with("/asr.wav.vtt")) {
      // Uploads and Wait can run on different threads, so the map is touched only under this
      // mutex.
      std::lock_guard l(mu_);
      published_[key] = Clock::now();
      cv_.notify_all();
    }
    return e;
  }
  // Entries stay in the map, so a track published before Wait is called is found at once. After 30
  // s without one it returns false and leaves *at unset. The time handed back is that of the
  // upload, not of the waiter's waking.
  bool Wait(const std::string& key, Clock::time_point* at) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, 30s, [&] { return published_.count(key) > 0; })) return false;
    *at = published_[key];
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> published_;
};

// User plus system time of all threads of this process, finished ones included; callers take the
// difference of two readings.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Every message carries this same text, so the work per message stays constant. The modulo keeps
// the seconds to one digit after the literal 0: entry 13 gets "00:00:03".
std::string ResultText() {
  json data = json::array();
  for (int i = 0; i < 20; ++i)
    data.push_back({{"dttm_start", "00:00:0" + std::to_string(i % 10)},
                    {"dttm_end", "00:00:0" + std::to_string(i % 10)},
                    {"text", "a sentence of recognised words, about as long as people speak"}});
  return json{{"data", data}, {"summary", {{"text", "short"}, {"protocol", {{"type", 1}}}}}}.dump();
}

// Sets up the local peers, broker and consumer, seeds one task per message, then publishes in
// three stages that share one running index: warm-up, single messages for the latency, and a burst
// for the throughput. Returns 1 if a set-up step fails or an awaited track does not appear in
// time.
int ConsumerBench(int messages) {
  testing::TempDir dir;
  auto stack = devstack::Devstack::Start({});
  auto broker = devstack::KafkaBroker::Start();
  if (!stack || !broker) return std::fprintf(stderr, "local stack did not start\n"), 1;
  if (Error e = (*broker)->CreateTopic("results", 1)) return std::fprintf(stderr, "%s\n", e.message().c_str()), 1;
  auto cfg = std::make_shared<Config>();
  cfg->application.working_directory = dir.path() + "/work";
  GRPCClient g;
  g.hosts = {(*stack)->grpc_address()};
  g.connect_time_out = 2s;
  KafkaTopicConfig t;
  t.topic_name = "results";
  t.reader_group_name = "castrel";
  t.reader_max_wait = std::chrono::milliseconds(std::getenv("MAX_WAIT_MS") ? std::atoi(std::getenv("MAX_WAIT_MS")) : 100);
  t.reader_dial_timeout = 5s;
  t.reader_commit_timeout = 5s;
  // A batch of one lets a lone message leave without waiting for others, a wait that would count
  // as latency.
  t.writer_batch_size = 1;
  t.writer_timeout = 5s;
  cfg->infrastructure.kafka["main"].hosts = {(*broker)->bootstrap()};
  cfg->infrastructure.kafka["main"].topics["results"] = t;
  auto log = NopLogger();
  // The consumer gets the wrapped store as its repository; without the wrapper the waits below
  // would have nothing to wake them.
  auto store = std::make_shared<TrackClock>(std::make_shared<bench::DirectoryStore>(dir.path() + "/store"));
  auto tasks = *NewTaskServiceClient(g, log);
  auto consumer = ResultsConsumer::New({{.cfg = cfg,
                                         .repo = store,
                                         .orvo = *NewOrvoAPIClient(g, log),
                                         .tasks = tasks,
                                         .capi = *NewApiClientsClient(g, log),
                                         .dlp = *NewDlpAdapterClient(g, *cfg, log),
                                         .logger = log},
                                        500ms});
  auto writer = kafka::NewWriter(cfg->infrastructure.kafka["main"], {}, "results");
  if (!consumer || !writer) return std::fprintf(stderr, "consumer or writer not made\n"), 1;
  (*consumer)->Fetch();
  // Waits until the consumer has a partition, for at most 30 s. Running out of time is not an
  // error here: the warm-up still follows, and a consumer that never reads is reported as "lost"
  // in the latency stage.
  for (auto until = Clock::now() + 30s; (*consumer)->AssignedPartitions() == 0 && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);

  auto& state = (*stack)->state();
  std::vector<std::string> ids;
  // The 60 extra tasks cover the warm-up (at most 10) and the latency stage (50), so an index
  // never runs past the seeded ids.
  for (int i = 0; i < messages + 60; ++i) {
    const std::string record = Uuid::NewRandom().str();
    auto seeded = state.Seed({{"records", json::array({{{"record_id", record}}})},
                              {"record_files", json::array({{{"id", Uuid::NewRandom().str()}, {"record_id", record},
                                                             {"file_data", {{"s3_id", "records"}}}}})}});
    if (!seeded) return std::fprintf(stderr, "%s\n", seeded.error().message().c_str()), 1;
    // The number in the path ties a message to its track: task 7 has the source r7/v.mp4, and its
    // track is awaited as r7/asr.wav.vtt.
    json meta = {{"record_id", record}, {"s3_data", {{"id", "uploads"}, {"path", "r" + std::to_string(i) + "/v.mp4"}}}};
    // The id the task service gives out is kept, because the published result must carry it to be
    // matched to its task.
    ids.push_back((*state.EnqueueTask({{"task_type", "convert_subtitles_task"}, {"metadata", meta}}))["id"]);
  }
  const std::string value = ResultText();
  // A message not sent shows as "lost" below; its reason is printed here.
  auto publish = [&](int i) {
    if (Error e = (*writer)->Write(Context::Background(), {"", -1, -1, ids[i], value, {{"rqId", ids[i]}}}))
      std::fprintf(stderr, "publish %d: %s\n", i, e.message().c_str());
  };
  // Warm-up, until the consumer reads from its assigned start; then one
  // message at a time for the latency.
  Clock::time_point at;
  // Declared outside the loop because the later stages go on from it. If message 0 gets through, i
  // stays 0 and the latency stage uses 1 to 50.
  int i = 0;
  for (; i < 10; ++i) {
    publish(i);
    if (store->Wait("r" + std::to_string(i) + "/asr.wav.vtt", &at)) break;
  }
  std::vector<double> latency_ms;
  for (int k = 0; k < 50; ++k) {
    ++i;
    // Taken before the write, so the latency includes handing the message to the broker. The next
    // message goes out only after this track is seen, so the samples do not queue behind each
    // other.
    const auto sent = Clock::now();
    publish(i);
    if (!store->Wait("r" + std::to_string(i) + "/asr.wav.vtt", &at)) return std::fprintf(stderr, "lost\n"), 1;
    latency_ms.push_back(std::chrono::duration<double, std::milli>(at - sent).count());
  }
  // Throughput: a burst, from the first publish to the last track.
  const int first = i + 1;
  const auto start = Clock::now();
  // With 500 messages and a warm-up that succeeded at once, first is 51 and the burst is 440
  // messages, 51 to 490.
  for (int k = 0; k < messages - 60 && first + k < static_cast<int>(ids.size()); ++k) publish(first + k);
  const int last = std::min<int>(first + messages - 61, static_cast<int>(ids.size()) - 1);
  // Only the final message's track is awaited, and its upload time closes the interval; earlier
  // messages are taken as handled by then.
  if (!store->Wait("r" + std::to_string(last) + "/asr.wav.vtt", &at)) return std::fprintf(stderr, "lost\n"), 1;
  const double secs = std::chrono::duration<double>(at - start).count();
  std::printf("results consumer (20 entries and a summary a message, peers on loopback gRPC, directory store):\n");
  std::printf("  result -> published track, one at a time: median %.1f ms (50 messages)\n", bench::Median(latency_ms));
  std::printf("  burst of %d messages: %.1f messages/s\n", last - first + 1, (last - first + 1) / secs);
  (*consumer)->Stop();
  return 0;
}

// Measures the pending checkers in steps that depend on timing: add them all, let the first cycles
// pass, sample an idle window, then wait through the second round. The sleeping threads are
// measured afterwards.
int CheckerBench(int checkers) {
  testing::TempDir dir;
  auto cfg = std::make_shared<Config>();
  cfg->application.working_directory = dir.path();
  // Far longer than the run, so no checker expires and drops out of the measurement.
  cfg->application.task_expiration_time = 24h;
  // A long period keeps the idle window free of due cycles; the cost of a
  // round of cycles is then scaled to the usual 10 s period.
  cfg->application.subtitles_check_period = 30s;
  auto orvo = std::make_shared<testing::FakeOrvoAPI>();
  auto store = std::make_shared<bench::DirectoryStore>(dir.path() + "/store");
  const long rss0 = bench::RssKb("VmRSS:");
  {
    // The enclosing block destroys the checkers before the threads are measured, so both never run
    // side by side.
    auto c = ResultCheckers::Start({{.cfg = cfg,
                                     .repo = store,
                                     .orvo = orvo,
                                     .tasks = std::make_shared<testing::FakeTaskService>(),
                                     .capi = std::make_shared<testing::FakeApiClients>(),
                                     .logger = NopLogger()},
                                    NewKelvoClient({.address = cfg->application.kelvo_address})});
    if (!c) return std::fprintf(stderr, "%s\n", c.error().message().c_str()), 1;
    // One metadata value serves all tasks; the checkers differ by their task id alone and look for
    // the same result file, which is never written here.
    ConvertSubtitlesTaskMetadata meta;
    meta.record_id = Uuid::NewRandom();
    meta.sfp_request_id = Uuid::NewRandom();
    meta.s3_data = {"records", "rec/x/video.mp4"};
    const auto added = Clock::now();
    for (int i = 0; i < checkers; ++i) {
      CustomTask task;
      task.id = Uuid::NewRandom();
      task.task_type = "convert_subtitles_task";
      task.status = "job_processing";
      task.metadata = ToJson(meta);
      (*c)->Add({std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) + 24h,
                 meta.sfp_request_id.str() + "/asr.json", "rec/x", meta.record_id, task});
    }
    const double add_secs = std::chrono::duration<double>(Clock::now() - added).count();
    std::this_thread::sleep_for(2s);  // every first cycle done
    const long rss1 = bench::RssKb("VmRSS:");
    const double cpu0 = CpuSeconds();
    std::this_thread::sleep_for(5s);  // nothing due
    // A fraction of one core: 0.01 s of CPU in the 5 s window gives 0.002, printed as 0.200%.
    const double idle = (CpuSeconds() - cpu0) / 5;
    // The second round falls due 30 s after each first cycle.
    const double cpu1 = CpuSeconds();
    // If adding took 1 s, the wait starts about 8 s after the first Add and ends at 34 s. The
    // second cycles fall due at roughly 30 to 31 s, inside the wait, and the third, near 60 s,
    // outside it. Changing the check period means changing these sleeps too.
    std::this_thread::sleep_until(added + 33s + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(add_secs)));
    // The idle share is taken off so that what remains is the cost of the cycles; the 7 s are the
    // 2 s and 5 s sleeps above.
    const double round_cpu =
        CpuSeconds() - cpu1 - idle * std::chrono::duration<double>(Clock::now() - added - 7s).count();
    std::printf("result checkers (%d pending, store and peers in-process):\n", checkers);
    std::printf("  added and journaled in %.2f s\n", add_secs);
    std::printf("  memory: %.1f MB (RSS growth)\n", (rss1 - rss0) / 1024.0);
    std::printf("  CPU with nothing due: %.3f%% of a core\n", idle * 100);
    // Dividing by 10 spreads one round over the usual period: 0.5 s of CPU every 10 s is 5.0% of a
    // core.
    std::printf("  one round of %d cycles (nothing found): %.2f s of CPU, so %.1f%% of a core at the 10 s period\n",
                checkers, round_cpu, round_cpu / 10 * 100);
    (*c)->Stop();
  }
  // The shape it replaces: one sleeping thread per checker.
  const long rss2 = bench::RssKb("VmRSS:");
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < checkers; ++i)
    threads.emplace_back([&] {
      // The predicate is checked under the lock, so a thread that starts late and finds done
      // already set returns without sleeping.
      std::unique_lock l(mu);
      cv.wait(l, [&] { return done; });
    });
  // Gives the threads time to start and touch their stacks, since only touched pages count as
  // resident.
  std::this_thread::sleep_for(1s);
  const long rss3 = bench::RssKb("VmRSS:");
  {
    // Setting the flag under the mutex closes the gap between a thread's check and its sleep,
    // where a wake-up would be missed.
    std::lock_guard l(mu);
    done = true;
  }
  cv.notify_all();
  // The threads hold references to mu, cv and done, so they must end before this function returns;
  // destroying an unjoined thread would also terminate the process.
  for (auto& t : threads) t.join();
  std::printf("  beside it, %d sleeping threads: %.1f MB (RSS growth; virtual stacks not counted)\n", checkers,
              (rss3 - rss2) / 1024.0);
  return 0;
}

}  // namespace
}  // namespace castrel

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 500;
  const int checkers = argc > 2 ? std::atoi(argv[2]) : 10000;
  // A failed consumer bench ends the program with its code, and the checkers are not run.
  if (messages > 0)
    if (int rc = castrel::ConsumerBench(messages)) return rc;
  return castrel::CheckerBench(checkers);
}
