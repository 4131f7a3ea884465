/*
 * Answers recognition requests read from one Kafka topic with result documents written to another.
 * A consumer thread polls for messages, checks each one and submits the WAV's key to the
 * recogniser; the answer is later produced from the recogniser's thread, while refusals are
 * answered straight from the consumer thread. A shared lifeline stands between the two, so a
 * callback that comes after destruction touches nothing. The request list and the answer count are
 * shared by these threads and the snapshot under one mutex.
 */
#include "devstack/recognition_topics.h"

#include <librdkafka/rdkafka.h>

#include <fmt/format.h>

#include "devstack/recogniser.h"

namespace castrel::devstack {

using nlohmann::json;

namespace {

constexpr std::size_t kKeptRequests = 200;

rd_kafka_t* NewClient(rd_kafka_type_t type, const std::vector<std::pair<std::string, std::string>>& props,
                      std::string* error) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (const auto& [k, v] : props) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      *error = err;
      return nullptr;
    }
  }
  rd_kafka_t* rk = rd_kafka_new(type, conf, err, sizeof err);
  // rd_kafka_new takes ownership of the configuration only when it succeeds; on failure it is
  // still ours to destroy.
  if (!rk) {
    rd_kafka_conf_destroy(conf);
    *error = err;
  }
  return rk;
}

// The last "rqId" header, as the worker reads it.
std::string RequestId(const rd_kafka_message_t& m) {
  rd_kafka_headers_t* headers = nullptr;
  std::string id;
  if (rd_kafka_message_headers(&m, &headers) != RD_KAFKA_RESP_ERR_NO_ERROR) return id;
  const char* name;
  const void* value;
  size_t size;
  // Walks the headers in order and overwrites on each match, which makes the last one win. A null
  // value gives an empty id, which Handle() treats like a missing header.
  for (size_t i = 0; rd_kafka_header_get_all(headers, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR; ++i)
    if (std::string_view(name) == "rqId") id.assign(value ? static_cast<const char*>(value) : "", value ? size : 0);
  return id;
}

}  // namespace

Result<std::unique_ptr<RecognitionTopics>> RecognitionTopics::Start(const Options& options, Recogniser* recogniser) {
  std::unique_ptr<RecognitionTopics> t(new RecognitionTopics());
  t->options_ = options;
  t->recogniser_ = recogniser;
  t->lifeline_ = std::make_shared<Lifeline>();
  std::string err;
  t->consumer_ = NewClient(RD_KAFKA_CONSUMER,
                           {{"bootstrap.servers", options.bootstrap},
                            {"group.id", options.group},
                            {"auto.offset.reset", "earliest"},
                            {"enable.auto.commit", "true"},
                            {"log_level", "0"}},
                           &err);
  // Returning early destroys the half-built object, so the destructor has to cope with null
  // clients and a thread that never started.
  if (!t->consumer_) return Failf("recognition back end: consumer: {}", err);
  // Routes the client's main event queue to the consumer queue, so that the one poll call in
  // Consume() serves both.
  rd_kafka_poll_set_consumer(t->consumer_);
  t->producer_ = NewClient(RD_KAFKA_PRODUCER,
                           {{"bootstrap.servers", options.bootstrap}, {"linger.ms", "0"}, {"log_level", "0"}}, &err);
  if (!t->producer_) return Failf("recognition back end: producer: {}", err);
  rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(topics, options.requests_topic.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_resp_err_t sub = rd_kafka_subscribe(t->consumer_, topics);
  rd_kafka_topic_partition_list_destroy(topics);
  if (sub) return Failf("recognition back end: subscribe to {}: {}", options.requests_topic, rd_kafka_err2str(sub));
  // Started last, because Consume() uses both clients and the options from its first message on.
  t->thread_ = std::thread([self = t.get()] { self->Consume(); });
  return t;
}

RecognitionTopics::~RecognitionTopics() {
  stop_ = true;
  // The order matters: joining first ends new submissions, closing the lifeline then waits for a
  // running answer and turns later ones away, and only after that may the clients be destroyed.
  if (thread_.joinable()) thread_.join();
  if (lifeline_) lifeline_->Close();
  if (consumer_) {
    rd_kafka_consumer_close(consumer_);
    rd_kafka_destroy(consumer_);
  }
  if (producer_) {
    rd_kafka_flush(producer_, 2000);
    rd_kafka_destroy(producer_);
  }
}

void RecognitionTopics::Consume() {
  while (!stop_) {
    // The 200 ms timeout limits how long an idle loop takes to notice stop_.
    rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer_, 200);
    if (!m) continue;
    if (!m->err) Handle(*m);
    rd_kafka_message_destroy(m);
  }
}

void RecognitionTopics::Note(json entry) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(entry));
  if (requests_.size() > kKeptRequests) requests_.erase(requests_.begin());
}

void RecognitionTopics::Handle(const rd_kafka_message_t& m) {
  const std::string rq_id = RequestId(m);
  const std::string value(static_cast<const char*>(m.payload ? m.payload : ""), m.payload ? m.len : 0);
  json note = {{"rqId", rq_id}, {"value", value}, {"offset", m.offset}};
  if (rq_id.empty()) {
    // Nobody could match an answer to it.
    note["outcome"] = "ignored: no rqId header";
    return Note(std::move(note));
  }
  json request = json::parse(value, nullptr, false);
  if (!request.is_object() || !request.value("s3_path", json()).is_string()) {
    note["outcome"] = "refused: not a JSON object with \"s3_path\"";
    Note(std::move(note));
    return Answer(rq_id, {{"errors", {"the request is not a JSON object with \"s3_path\""}}});
  }
  // The package's WAV lies beside whatever the request names (asr.wav itself,
  // or the archive of the file drop).
  const std::string path = request["s3_path"];
  const auto slash = path.rfind('/');
  // "a/b/pack.zip" becomes "a/b/asr.wav"; a path without a slash becomes plain "asr.wav".
  const std::string wav = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "asr.wav";
  note["outcome"] = "recognising " + wav;
  Note(std::move(note));
  // The callback holds its own share of the lifeline, which can outlive this object; `this` is
  // used only inside Run(). The JSON is built beforehand, so the lifeline is held just for the
  // write.
  recogniser_->Submit("kafka " + rq_id, wav, [this, life = lifeline_, rq_id](const RecognitionOutcome& o) {
    json answer = o.err ? json{{"errors", {o.err.message()}}}
                        : json{{"data", EntriesJson(o.entries)}, {"summary", SummaryJson(o.entries)}};
    life->Run([&] { Answer(rq_id, answer); });
  });
}

void RecognitionTopics::Answer(const std::string& rq_id, const json& value) {
  const std::string text = value.dump();
  // The copy flag makes the library duplicate the payload, as `text` dies with this call.
  rd_kafka_resp_err_t err = rd_kafka_producev(
      producer_, RD_KAFKA_V_TOPIC(options_.results_topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
      RD_KAFKA_V_KEY(rq_id.data(), rq_id.size()), RD_KAFKA_V_VALUE(const_cast<char*>(text.data()), text.size()),
      RD_KAFKA_V_HEADER("rqId", rq_id.data(), static_cast<ssize_t>(rq_id.size())), RD_KAFKA_V_END);
  if (!err) err = rd_kafka_flush(producer_, 10000);
  // Locked only after the flush, which may take 10 s, so that a snapshot does not wait for the
  // broker.
  std::lock_guard lock(mu_);
  if (err) {
    requests_.push_back({{"rqId", rq_id}, {"outcome", fmt::format("answer not written: {}", rd_kafka_err2str(err))}});
  } else {
    ++answers_;
  }
}

json RecognitionTopics::Snapshot() {
  std::lock_guard lock(mu_);
  return {{"requests_topic", options_.requests_topic},
          {"results_topic", options_.results_topic},
          {"requests", requests_},
          {"answers", answers_}};
}

}  // namespace castrel::devstack
