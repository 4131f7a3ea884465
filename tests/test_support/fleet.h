// A fleet of real castrel workers on one local stack: the signature-checking
// S3 server, the peer stack over gRPC, the Kafka broker with a results topic
// of several partitions read by the workers' one consumer group, and the
// Kafka recognition back end (canned answers, so recognition costs nothing).
// Each worker is a separate process with its own working directory and HTTP
// port, started again as often as a test likes; every start's output is kept.
// Shared by the fleet test and the fleet benchmark.
#pragma once

#include <librdkafka/rdkafka.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/uuid.h"
#include "devstack/devstack.h"
#include "devstack/kafka_broker.h"
#include "devstack/recogniser.h"
#include "devstack/recognition_topics.h"
#include "storage/s3_client.h"
#include "test_support/build_dirs.h"
#include "test_support/s3_server.h"
#include "test_support/string_reader.h"
#include "test_support/subprocess.h"
#include "test_support/worker_process.h"

namespace castrel::testing {

// The sample configuration's topic names and results group.
inline constexpr char kFleetRequestsTopic[] = "speech-to-text-in-events";
inline constexpr char kFleetResultsTopic[] = "speech-to-text-out-events";
inline constexpr char kFleetGroup[] = "castrel";
inline constexpr char kFleetBucket[] = "castrel-records";

// One worker: the castrel binary with the sample configuration, its own
// working directory and an HTTP port of the kernel's choosing.
class FleetWorker {
 public:
  FleetWorker(std::string name, std::string work, std::map<std::string, std::string> env)
      : name_(std::move(name)), work_(std::move(work)), env_(std::move(env)) {
    env_["APPLICATION_WORKING_DIRECTORY"] = work_;
  }

  // A new start (the previous one must have ended), and the wait until it
  // serves; Start() does both.
  void Launch() {
    std::filesystem::create_directories(work_);
    if (process_) ended_.push_back(Output());
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        {testing::BinaryDir() + "/castrel", "-config",
         testing::SourceDir() + "/configs/castrel.yaml"},
        env_,
        cwd_.path()});
    ++starts_;
  }
  Error WaitServing() {
    if (!process_->WaitForOutput("castrel started", std::chrono::seconds(60)))
      return Error::Format("worker {} did not start: {}", name_, process_->Stderr());
    return {};
  }
  Error Start() {
    Launch();
    return WaitServing();
  }
  void Kill() {
    process_->Signal(SIGKILL);
    process_->Wait(std::chrono::seconds(30));
  }
  // SIGTERM; the exit status, absent when it did not exit in time.
  std::optional<int> Stop(std::chrono::seconds within) {
    process_->Signal(SIGTERM);
    return process_->Wait(within);
  }
  bool Running() { return process_ && !process_->Wait(std::chrono::milliseconds(0)); }

  const std::string& name() const { return name_; }
  const std::string& work() const { return work_; }
  int pid() const { return process_ ? process_->pid() : -1; }
  int starts() const { return starts_; }
  // Standard output and error of every start, oldest first.
  std::vector<std::string> Outputs() const {
    std::vector<std::string> all = ended_;
    if (process_) all.push_back(Output());
    return all;
  }

 private:
  std::string Output() const { return process_->Stdout() + process_->Stderr(); }

  std::string name_, work_;
  std::map<std::string, std::string> env_;
  TempDir cwd_;
  std::unique_ptr<ChildProcess> process_;
  std::vector<std::string> ended_;
  int starts_ = 0;
};

// What a fleet's stack is made of, given with designated initialisers.
struct FleetOptions {
  int result_partitions = 4;
  bool log_store_requests = false;
  // The workers' group has a committed offset 0 on every results partition
  // before any worker starts, as a group that has run for a while does;
  // false: the group is new, never committed, when the workers first join.
  bool commit_group_start = true;
  // The recognition back end answers every announcement on the results
  // topic; false: the test writes the results itself.
  bool answer_requests = true;
};

class FleetStack {
 public:
  // Reports what failed to start; check ok().
  explicit FleetStack(int result_partitions, bool log_store_requests = false)
      : FleetStack(FleetOptions{.result_partitions = result_partitions, .log_store_requests = log_store_requests}) {}
  explicit FleetStack(const FleetOptions& options) {
    const int result_partitions = options.result_partitions;
    auto s3 = S3TestServer::Start({.buckets = {kFleetBucket}, .log_requests = options.log_store_requests});
    if (!s3) {
      error_ = s3.error();
      return;
    }
    s3_ = std::move(*s3);
    auto peers = devstack::Devstack::Start([] {
      devstack::Options o;
      o.control_listen = "";
      return o;
    }());
    if (!peers) {
      error_ = peers.error();
      return;
    }
    peers_ = std::move(*peers);
    auto store = S3Client::New("main", kFleetBucket,
                               {.host = s3_->endpoint(), .access_key = s3_->access_key(), .secret_key = s3_->secret_key()});
    if (!store) {
      error_ = store.error();
      return;
    }
    store_ = *store;
    auto broker = devstack::KafkaBroker::Start();
    if (!broker) {
      error_ = broker.error();
      return;
    }
    broker_ = std::move(*broker);
    if ((error_ = broker_->CreateTopic(kFleetRequestsTopic, 1))) return;
    if ((error_ = broker_->CreateTopic(kFleetResultsTopic, result_partitions))) return;
    if (options.commit_group_start && (error_ = CommitStart(result_partitions))) return;
    if (!options.answer_requests) return;
    recogniser_ = std::make_unique<devstack::Recogniser>(devstack::RecogniserOptions{.canned = true}, nullptr);
    auto topics = devstack::RecognitionTopics::Start({.bootstrap = broker_->bootstrap()}, recogniser_.get());
    if (!topics) {
      error_ = topics.error();
      return;
    }
    topics_ = std::move(*topics);
  }

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }
  S3TestServer& s3() { return *s3_; }
  devstack::State& state() { return peers_->state(); }
  devstack::KafkaBroker& broker() { return *broker_; }
  // Only with FleetOptions::answer_requests.
  devstack::RecognitionTopics& topics() { return *topics_; }

  // A worker's environment: the small renditions, the Kafka recognition
  // path, and no speech-to-text ordered after a conversion (the fleet's
  // subtitle tasks are its own).
  std::map<std::string, std::string> WorkerEnv(const std::string& work) const {
    auto env = testing::WorkerEnv(*s3_, *peers_, work, true);
    env["INFRASTRUCTURE_KAFKA_MAIN_HOSTS"] = broker_->bootstrap();
    env["APPLICATION_SPEECH_TO_TEXT_ENABLED"] = "true";
    env["APPLICATION_SPEECH_TO_TEXT_TYPE"] = "kafka";
    env["APPLICATION_AUTO_S2T_DISABLED"] = "true";
    return env;
  }

  // The three kinds of task of the fleet, by index: a convert of the clip,
  // a delete, a subtitle task.
  static const char* KindOf(int i) {
    static const char* const kinds[] = {"convert", "delete", "subtitles"};
    return kinds[i % 3];
  }

  // Stores what task `name` of `kind` needs below fleet/<name>/ in the
  // records store and seeds its record; answers the task to enqueue (null
  // after a reported failure).
  //  - "convert": a convert of `source` (the file's content);
  //  - "delete": a delete of the record directory, holding a few objects;
  //  - "subtitles": a subtitle task on the Kafka path; its worker announces
  //    the package on the requests topic, and the answer comes back on the
  //    results topic to whichever member of the group holds its partition.
  nlohmann::json Prepare(const std::string& kind, const std::string& name, const std::string& source) {
    const std::string dir = "fleet/" + name + "/";
    if (kind == "delete") {
      for (const char* object : {"video.mp4", "hls/360p/a.ts", "previews/1.webp"})
        if (Error e = Put(dir + object, name)) return Failed(e);
      return {{"task_type", "delete_record_data_task"},
              {"metadata", {{"s3_data", {{"id", "main"}, {"path", dir + "video.mp4"}}}}}};
    }
    if (kind == "convert")
      if (Error e = Put(dir + "video.mp4", source)) return Failed(e);
    const std::string record = Uuid::NewRandom().str(), file = Uuid::NewRandom().str();
    auto seeded = state().Seed(
        {{"records", nlohmann::json::array({{{"record_id", record}}})},
         {"record_files",
          nlohmann::json::array({{{"id", file}, {"record_id", record}, {"file_data", {{"s3_id", "main"}}}}})}});
    if (!seeded) return Failed(seeded.error());
    nlohmann::json meta = {{"record_id", record}, {"record_file_id", file},
                           {"s3_data", {{"id", "main"}, {"path", dir + "video.mp4"}}}};
    if (kind == "convert") {
      meta["source"] = "upload";
      meta["source_record_id"] = Uuid::NewRandom().str();
      return {{"task_type", "convert_task"}, {"record_id", record}, {"metadata", meta}};
    }
    meta["sfp_request_id"] = file;
    return {{"task_type", "convert_subtitles_task"}, {"record_id", record}, {"metadata", meta}};
  }
  // Answers the task id ("" after a reported failure).
  std::string Enqueue(const nlohmann::json& task) {
    if (task.is_null()) return "";
    auto t = state().EnqueueTask(task);
    if (!t) {
      error_ = t.error();
      return "";
    }
    return (*t)["id"].get<std::string>();
  }

  // Objects below a prefix of the records store.
  std::vector<std::string> Keys(const std::string& prefix) {
    auto objects = store_->ListObjectsV2(Context::Background().WithTimeout(std::chrono::seconds(30)), prefix);
    if (!objects) return {"<listing failed: " + objects.error().message() + ">"};
    std::vector<std::string> keys;
    for (const auto& o : *objects) keys.push_back(o.key);
    return keys;
  }

 private:
  Error Put(const std::string& key, const std::string& content) {
    StringReader body(content);
    auto put = store_->PutObject(Context::Background().WithTimeout(std::chrono::seconds(30)), key, body,
                                 static_cast<long long>(content.size()));
    return put ? Error() : put.error();
  }
  nlohmann::json Failed(const Error& e) {
    error_ = e;
    return nullptr;
  }

  // Commits offset 0 of every results partition for the workers' group.
  Error CommitStart(int partitions) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", broker_->bootstrap().c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "group.id", kFleetGroup, err, sizeof err);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    if (!rk) return Error::Format("kafka consumer: {}", err);
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
    for (int p = 0; p < partitions; ++p) rd_kafka_topic_partition_list_add(list, kFleetResultsTopic, p)->offset = 0;
    const rd_kafka_resp_err_t r = rd_kafka_commit(rk, list, 0);
    rd_kafka_topic_partition_list_destroy(list);
    rd_kafka_destroy(rk);
    if (r) return Error::Format("committing the group's start: {}", rd_kafka_err2str(r));
    return {};
  }

  Error error_;
  std::unique_ptr<S3TestServer> s3_;
  std::unique_ptr<devstack::Devstack> peers_;
  std::shared_ptr<S3Client> store_;
  // Torn down in reverse: the back end before the recogniser and the broker.
  std::unique_ptr<devstack::KafkaBroker> broker_;
  std::unique_ptr<devstack::Recogniser> recogniser_;
  std::unique_ptr<devstack::RecognitionTopics> topics_;
};

}  // namespace castrel::testing
