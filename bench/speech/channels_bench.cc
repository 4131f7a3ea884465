// channels_bench [messages] [callers] [MiB] [batch size...]
//
// Kafka: castrel's synchronous writer with `callers` concurrent callers
// (20,000 messages of 1 KiB, 64 callers by default; batch sizes 1,
// callers/4 and callers unless given) against a plain
// librdkafka producer that produces asynchronously and waits for all its
// delivery reports (the rdkafka_performance way), same settings, same mock
// cluster, same run. Prints throughput, the median and 99th percentile
// latency of both, and their throughput ratio.
//
// SFP: one archive (1 GiB by default) uploaded by castrel's SFP client and by
// `curl --upload-file` with the same client certificate to the same local
// HTTPS drop; prints both throughputs, the ratio and this process's resident
// memory growth over the upload (the drop runs in this process too and
// streams the body through a digest).
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "devstack/delivery.h"
#include "devstack/kafka_broker.h"
#include "kafka/kafka.h"
#include "ops/logging/logger.h"
#include "recognition/sfp/sfp.h"
#include "test_support/subprocess.h"

using namespace castrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// An odd number, so the middle element after sorting is a true median: index 1 of 3.
constexpr int kRounds = 3;

struct Figures {
  double seconds = 0;
  // One entry per message, in no particular order; Percentile sorts its own copy.
  std::vector<double> latency_ms;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Starts one thread per caller, and all of them draw from one shared counter until the messages
// run out. A caller waits for its Write to return before taking the next message, so at most
// `callers` messages are in flight, and no batch can hold more than that.
Figures CastrelWriter(kafka::Writer& w, int messages, int callers, const std::string& payload) {
  Figures f;
  std::mutex mu;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      // Latencies gather in a vector of the thread's own and are merged once at the end, so the
      // callers don't contend for the lock between writes.
      std::vector<double> mine;
      const std::string key = "caller-" + std::to_string(c);
      // fetch_add returns the value before the increment, so exactly `messages` claims succeed;
      // the last, failing claim of each thread only pushes the counter past the limit.
      while (next.fetch_add(1) < messages) {
        auto s = Clock::now();
        if (Error e = w.Write(Context::Background(), {"", -1, -1, key, payload, {{"rqId", key}}})) {
          std::fprintf(stderr, "write: %s\n", e.message().c_str());
          return;
        }
        mine.push_back(Seconds(s) * 1000);
      }
      std::lock_guard lock(mu);
      f.latency_ms.insert(f.latency_ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  f.seconds = Seconds(t0);
  return f;
}

// Travels with one message as its opaque pointer: when it was produced and where its latency goes.
// Allocated per message and freed by the delivery report.
struct Sent {
  Clock::time_point at;
  std::vector<double>* out;
};

// librdkafka calls this from within rd_kafka_poll and rd_kafka_flush, here on the producing
// thread, so the vector needs no lock.
void OnReport(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* s = static_cast<Sent*>(m->_private);
  s->out->push_back(Seconds(s->at) * 1000);
  delete s;
}

// The baseline: librdkafka's own asynchronous producing with the same
// properties as castrel's writer.
Figures PlainProducer(const kafka::Properties& props, const std::string& topic, int messages,
                      const std::string& payload) {
  Figures f;
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[256];
  for (const auto& [k, v] : props) rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err);
  // The callback has to be set before rd_kafka_new, which takes over the configuration when it
  // succeeds; that is why only the producer is destroyed at the end.
  rd_kafka_conf_set_dr_msg_cb(conf, &OnReport);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  auto t0 = Clock::now();
  for (int i = 0; i < messages; ++i) {
    // 64 keys in rotation, the same names the castrel writer uses with its default 64 callers.
    const std::string key = "caller-" + std::to_string(i % 64);
    // Stamped before the retry loop, so time spent waiting for room in the queue counts as
    // latency.
    auto* s = new Sent{Clock::now(), &f.latency_ms};
    // A full local queue is retried, not counted as an error. Messages keep their place in it
    // until their reports are served, so the poll inside the loop is what makes room. With the
    // copy flag the library takes its own copy of the payload, which all messages share.
    while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                             RD_KAFKA_V_KEY(key.data(), key.size()),
                             RD_KAFKA_V_VALUE(const_cast<char*>(payload.data()), payload.size()),
                             RD_KAFKA_V_HEADER("rqId", key.data(), static_cast<ssize_t>(key.size())),
                             RD_KAFKA_V_OPAQUE(s), RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL)
      rd_kafka_poll(rk, 1);
    // Serves waiting reports without blocking; left to the final flush, early messages would show
    // latencies stretched to the end of the run.
    rd_kafka_poll(rk, 0);
  }
  // Waits up to 60 s for the outstanding reports, inside the timed span, so the throughput covers
  // delivery and not just queueing.
  rd_kafka_flush(rk, 60000);
  f.seconds = Seconds(t0);
  rd_kafka_destroy(rk);
  return f;
}

// Payloads are 1 KiB, so messages per second over 1024 is MiB per second: 20,480 msg/s are 20
// MiB/s. Keys and headers are not counted.
void Print(const char* name, const Figures& f, int messages) {
  std::printf("%-28s %8.0f msg/s  %7.1f MiB/s  latency median %6.2f ms  p99 %6.2f ms\n", name,
              messages / f.seconds, messages / f.seconds / 1024.0, Percentile(f.latency_ms, 0.5),
              Percentile(f.latency_ms, 0.99));
}

int KafkaBench(int messages, int callers, const std::vector<int>& batches) {
  auto broker = devstack::KafkaBroker::Start();
  if (!broker) return std::fprintf(stderr, "%s\n", broker.error().message().c_str()), 1;
  if (Error e = (*broker)->CreateTopic("bench", 4)) return std::fprintf(stderr, "%s\n", e.message().c_str()), 1;
  auto q = kafka::New({.hosts = {(*broker)->bootstrap()}});
  if (!q) return std::fprintf(stderr, "%s\n", q.error().message().c_str()), 1;
  const std::string payload(1024, 'x');
  std::printf("kafka: %d messages of 1 KiB, acks one, batch timeout 100 ms, 4 partitions, %d callers\n", messages,
              callers);
  for (int batch : batches) {
    // One configuration per batch size feeds both sides: the writer is made from it, and the plain
    // producer gets the properties derived from it.
    auto wc = kafka::NewWriterConfig(
        {.topic = "bench", .acks = kafka::Acks::kOne, .batch_size = batch, .batch_timeout = 100ms, .write_timeout = 30s});
    if (!wc) return std::fprintf(stderr, "%s\n", wc.error().message().c_str()), 1;
    auto w = kafka::Writer::Make(*q, *wc);
    if (!w) return std::fprintf(stderr, "%s\n", w.error().message().c_str()), 1;
    // Two messages per caller on average, 128 for 64 callers; the figures are dropped.
    CastrelWriter(**w, 2 * callers, callers, payload);  // warm up: metadata, connections
    // Alternating rounds; the median round of each is printed.
    std::vector<Figures> plain, ours;
    // Taking turns spreads a slow spell of the machine over both sides.
    for (int round = 0; round < kRounds; ++round) {
      plain.push_back(PlainProducer(kafka::WriterProperties(*q, *wc), "bench", messages, payload));
      ours.push_back(CastrelWriter(**w, messages, callers, payload));
    }
    // Picks a whole round by its total time, so the printed latencies belong to the same round as
    // the throughput. Sorts in place and returns a reference into the vector, which must therefore
    // stay alive and unchanged while the result is used.
    auto median = [](std::vector<Figures>& v) -> Figures& {
      std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.seconds < b.seconds; });
      return v[v.size() / 2];
    };
    const Figures& p = median(plain);
    const Figures& o = median(ours);
    std::printf("batch size %d (median of %d rounds)\n", batch, kRounds);
    Print("  librdkafka async producer", p, messages);
    Print("  castrel writer", o, messages);
    // Both sent the same number of messages, so the throughput ratio is the inverse ratio of
    // times: 2 s for librdkafka against 4 s for castrel gives 0.50.
    std::printf("  throughput ratio castrel/librdkafka: %.2f\n", p.seconds / o.seconds);
  }
  return 0;
}

int SfpBench(long long mib) {
  testing::TempDir dir;
  auto ca = devstack::MakeTestCA(dir.path());
  if (!ca) return std::fprintf(stderr, "%s\n", ca.error().message().c_str()), 1;
  auto drop = devstack::SfpService::Start(*ca);
  if (!drop) return std::fprintf(stderr, "%s\n", drop.error().message().c_str()), 1;
  const std::string archive = dir.path() + "/archive.zip";
  // A shift by 20 turns MiB into bytes: 1024 becomes 1,073,741,824.
  const long long bytes = mib << 20;
  if (!bench::WriteSource(archive, bytes)) return std::fprintf(stderr, "cannot write the archive\n"), 1;

  Config cfg;
  cfg.application.sfp.upload_file_url = (*drop)->upload_url();
  cfg.application.sfp.status_url = (*drop)->status_url();
  cfg.application.sfp.ssl_ca = ca->ca_cert;
  cfg.application.sfp.ssl_cert = ca->client_cert;
  cfg.application.sfp.ssl_private_key = ca->client_key;
  auto client = InitSFP(Context::Background(), cfg, Logger::Create({}, nullptr, {}), {0ms, 1, {}});

  // Read right before and right after castrel's upload; curl runs later and as a separate program,
  // so its memory is not in either figure.
  const long rss0 = bench::RssKb("VmRSS:");
  auto t0 = Clock::now();
  if (Error e = client->UploadFile(Context::Background(), Uuid::NewRandom(), archive))
    return std::fprintf(stderr, "castrel upload: %s\n", e.message().c_str()), 1;
  const double ours = Seconds(t0);
  const long rss1 = bench::RssKb("VmRSS:");

  t0 = Clock::now();
  // With -f curl exits with an error on an HTTP error status instead of reporting success. The
  // time measured includes starting the program.
  if (!bench::Run({"/usr/bin/curl", "-sS", "-f", "-o", "/dev/null", "--cacert", ca->ca_cert, "--cert", ca->client_cert,
                   "--key", ca->client_key, "-H", "Content-Type: application/octet-stream", "-H",
                   "Uuid: " + Uuid::NewRandom().str(), "-H", "File_name: archive.zip", "-H",
                   "File_size: " + std::to_string(bytes), "--upload-file", archive, (*drop)->upload_url()}))
    return 1;
  const double curl = Seconds(t0);
  std::printf("sfp: %lld MiB archive over HTTPS with a client certificate\n", mib);
  std::printf("castrel SFP client (upload + one status query) %7.1f MiB/s\n", mib / ours);
  std::printf("curl --upload-file                             %7.1f MiB/s\n", mib / curl);
  std::printf("throughput ratio castrel/curl: %.2f; resident memory %ld KiB before, %ld KiB after the upload\n",
              curl / ours, rss0, rss1);
  return 0;
}

}  // namespace

// Arguments go by position, so giving batch sizes means giving the first three as well. An archive
// size of 0 skips the SFP half, and a failed Kafka half ends the program before it.
int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int callers = argc > 2 ? std::atoi(argv[2]) : 64;
  const long long mib = argc > 3 ? std::atoll(argv[3]) : 1024;
  std::vector<int> batches;
  for (int i = 4; i < argc; ++i) batches.push_back(std::atoi(argv[i]));
  // With the default 64 callers this gives batch sizes 1, 16 and 64.
  if (batches.empty()) batches = {1, callers / 4, callers};
  if (int rc = KafkaBench(messages, callers, batches)) return rc;
  return mib > 0 ? SfpBench(mib) : 0;
}
