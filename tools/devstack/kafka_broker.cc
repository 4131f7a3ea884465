#include "devstack/kafka_broker.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <vector>

namespace castrel::devstack {

Result<std::unique_ptr<KafkaBroker>> KafkaBroker::Start(int brokers) {
  std::unique_ptr<KafkaBroker> b(new KafkaBroker());
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The handle only keeps the cluster's books; it never connects anywhere.
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  b->handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!b->handle_) {
    rd_kafka_conf_destroy(conf);
    return Failf("kafka broker: {}", err);
  }
  b->cluster_ = rd_kafka_mock_cluster_new(b->handle_, brokers);
  if (!b->cluster_) return Failf("kafka broker: cannot start the mock cluster");
  return b;
}

KafkaBroker::~KafkaBroker() {
  if (cluster_) rd_kafka_mock_cluster_destroy(cluster_);
  if (handle_) rd_kafka_destroy(handle_);
}

std::string KafkaBroker::bootstrap() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }

namespace {
Error Check(rd_kafka_resp_err_t e, const char* what) {
  return e ? Error::Format("kafka broker: {}: {}", what, rd_kafka_err2str(e)) : Error();
}
}  // namespace

Error KafkaBroker::CreateTopic(const std::string& topic, int partitions) {
  return Check(rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, 1), "create topic");
}

Error KafkaBroker::SetDown(bool down) {
  Error e = Check(down ? rd_kafka_mock_broker_set_down(cluster_, -1) : rd_kafka_mock_broker_set_up(cluster_, -1),
                  down ? "set down" : "set up");
  if (!e) down_ = down;
  return e;
}

Error KafkaBroker::SetRoundTripDelay(int millis) {
  Error e = Check(rd_kafka_mock_broker_set_rtt(cluster_, -1, millis), "set delay");
  if (!e) delay_millis_ = millis;
  return e;
}

void KafkaBroker::RefuseNextCommits(int count) {
  constexpr int16_t kOffsetCommit = 8;
  std::vector<rd_kafka_resp_err_t> errors(static_cast<size_t>(count), RD_KAFKA_RESP_ERR_OFFSET_METADATA_TOO_LARGE);
  rd_kafka_mock_push_request_errors_array(cluster_, kOffsetCommit, errors.size(), errors.data());
}

}  // namespace castrel::devstack
