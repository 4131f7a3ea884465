// Delete-task benchmark: a record directory of N objects on the
// signature-checking S3 server, removed by the delete task (one listing,
// then one request per key in listing order), against another client
// (botocore) removing the same objects one request per key and with
// multi-object delete requests of 1,000 keys. Prints objects removed per
// second for each, measured side by side in one run.
//
//   delete_bench [--objects 10000] [--runs 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/process.h"
#include "bench_util.h"
#include "maintenance/maintenance.h"
#include "storage/repository.h"
#include "storage/s3_client.h"
#include "test_support/build_dirs.h"
#include "test_support/s3_server.h"

namespace castrel {
namespace {

using Clock = std::chrono::steady_clock;

// Holds only a reference to the server, so the server must outlive it; in main the server is the
// earlier local and is therefore destroyed later.
class Bench {
 public:
  explicit Bench(testing::S3TestServer& server) : server_(server) {}

  // The other client, given the server's address and keys.
  Result<std::string> Peer(const std::string& op, const std::string& prefix, int count = 0) {
    const char* py = std::getenv("S3SERVER_PYTHON");
    // Address and keys travel as environment assignments in front of the command, which makes this
    // a line for a shell. Values that may hold special characters are quoted; `op` goes in bare,
    // so callers must pass a plain word such as fill.
    std::string cmd = fmt::format("S3_ENDPOINT={} S3_ACCESS_KEY={} S3_SECRET_KEY={} {} {} {} castrel-records {}",
                                  ShellQuote(server_.endpoint()), ShellQuote(server_.access_key()),
                                  ShellQuote(server_.secret_key()), py ? ShellQuote(py) : "python3",
                                  ShellQuote(testing::SourceDir() + "/bench/maintenance/s3_peer.py"),
                                  op, ShellQuote(prefix));
    // Zero stands for no count: the fill passes the number of objects, the two deletes leave the
    // argument out.
    if (count) cmd += " " + std::to_string(count);
    CommandResult r = RunCommand(Context::Background(), cmd);
    if (r.err) return Fail(Error::Wrap(op, r.err));
    return r.output;
  }

 private:
  testing::S3TestServer& server_;
};

}  // namespace
}  // namespace castrel

int main(int argc, char** argv) {
  using namespace castrel;
  int objects = 10000, runs = 3;
  // Options are read in pairs, so a last flag without a value is ignored and an unknown one is
  // skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--objects") objects = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
  }
  auto server = testing::S3TestServer::Start({.buckets = {"castrel-records"}});
  if (!server) {
    std::fprintf(stderr, "S3 server: %s\n", server.error().message().c_str());
    return 1;
  }
  auto cfg = std::make_shared<Config>();
  // The id "records" ties the set-up together: the same string is the key here, the records store
  // id below, the store in the task's metadata and the one listed after the delete.
  cfg->infrastructure.s3["records"] = (*server)->Config("castrel-records");
  cfg->application.records_s3_id = "records";
  auto clients = ConnectS3Clients(*cfg);
  if (!clients) return 1;
  auto repo = NewS3Repository(cfg, *clients, NopLogger());
  auto table = NewMaintenanceProcessors({.ports = {.cfg = cfg, .repo = repo, .logger = NopLogger()}});
  auto del = table.at(std::string(kDeleteRecordDataTask));
  Bench bench(**server);

  std::vector<double> castrel_rate, each_rate, batch_rate;
  for (int run = 0; run < runs; ++run) {
    // Each run has its own prefix, rec/bench0/, rec/bench1/ and so on, so no run lists another's
    // keys.
    const std::string prefix = fmt::format("rec/bench{}/", run);
    // castrel's delete task.
    if (auto f = bench.Peer("fill", prefix, objects); !f) return std::fprintf(stderr, "%s\n", f.error().message().c_str()), 1;
    ConvertTaskMetadata m;
    // The metadata names one key inside the prefix, not the prefix itself; the check after the
    // task expects everything under the prefix to be gone.
    m.s3_data = {"records", prefix + "source.mp4"};
    CustomTask task;
    task.id = Uuid::NewRandom();
    task.metadata = ToJson(m);
    // The clock starts after the fill and stops before the check, so it covers the task's own
    // listing and deletes and nothing else.
    const auto t0 = Clock::now();
    if (Error e = del->Process(Context::Background(), task, "")) return std::fprintf(stderr, "%s\n", e.message().c_str()), 1;
    const double castrel_s = std::chrono::duration<double>(Clock::now() - t0).count();
    // The rate below divides by the full object count, so it holds only if nothing is left; a
    // leftover key ends the benchmark.
    auto left = repo->ListObjects(Context::Background(), prefix, "records");
    if (!left || !left->empty()) return std::fprintf(stderr, "objects left after the delete task\n"), 1;
    // The other client, one request per key, then in batches.
    double each_s = 0, batch_s = 0;
    // Whatever ran before has emptied the prefix, so it is filled again ahead of each variant. The
    // pointer in each pair says which variable takes that variant's time.
    for (auto [op, out] : {std::pair{"delete-each", &each_s}, std::pair{"delete-batch", &batch_s}}) {
      if (auto f = bench.Peer("fill", prefix, objects); !f) return 1;
      auto r = bench.Peer(op, prefix);
      // The time is the number the peer prints, not the duration of the Peer call.
      if (!r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
      *out = std::atof(r->c_str());
    }
    // Objects over seconds: 10,000 objects in 20 s give 500/s.
    castrel_rate.push_back(objects / castrel_s);
    each_rate.push_back(objects / each_s);
    batch_rate.push_back(objects / batch_s);
    std::printf("run %d: delete task %.2f s (%.0f/s); botocore one by one %.2f s (%.0f/s); botocore batches of "
                "1000 %.2f s (%.0f/s)\n",
                run + 1, castrel_s, castrel_rate.back(), each_s, each_rate.back(), batch_s, batch_rate.back());
    std::fflush(stdout);
  }
  // Each median is taken on its own, so the three may come from different runs. The ratios below
  // divide rates, so a value over 1 means the delete task was the faster.
  const double c = bench::Median(castrel_rate), e = bench::Median(each_rate), b = bench::Median(batch_rate);
  std::printf("\n%d objects, %d runs; medians in objects removed per second:\n", objects, runs);
  std::printf("  delete task (list, then one DELETE per key):  %.0f\n", c);
  std::printf("  botocore, one DELETE per key:                 %.0f  (task / this = %.2f)\n", e, c / e);
  std::printf("  botocore, multi-object delete of 1000 keys:   %.0f  (task / this = %.2f)\n", b, c / b);
  return 0;
}
