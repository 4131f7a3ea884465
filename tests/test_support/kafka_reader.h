// Kafka for tests: an independent consumer (plain librdkafka, reading every
// partition of a topic from the start, apart from castrel's reader), an
// independent producer that chooses each message's partition, and a topic
// set up for test latency.
#pragma once

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/config.h"
#include "kafka/kafka.h"

namespace castrel::testing {

using kafka::Message;
using namespace std::chrono_literals;

// A topic whose writer sends each message at once. Given a `group`, the
// worker's results consumer reads it too (it reads every topic that has a
// group), waiting at most 200 ms for a fetch.
inline KafkaTopicConfig QuickTopic(const std::string& name, const std::string& group = "") {
  KafkaTopicConfig t;
  t.topic_name = name;
  t.writer_batch_size = 1;
  t.writer_timeout = 5s;
  if (group.empty()) return t;
  t.reader_group_name = group;
  t.reader_max_wait = 200ms;
  t.reader_dial_timeout = 5s;
  t.reader_commit_timeout = 5s;
  // A member closed or killed by a test is replaced within seconds, not the
  // client's 45 s.
  t.reader_session_timeout = 6s;
  return t;
}

// A plain librdkafka consumer that reads a topic's partitions from the start,
// independent of castrel's reader.
inline std::vector<Message> ReadAll(const std::string& bootstrap, const std::string& topic, int partitions,
                             size_t want) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", "independent", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  rd_kafka_poll_set_consumer(rk);
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; ++p)
    rd_kafka_topic_partition_list_add(list, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  rd_kafka_assign(rk, list);
  rd_kafka_topic_partition_list_destroy(list);
  std::vector<Message> out;
  auto until = std::chrono::steady_clock::now() + 15s;
  while (out.size() < want && std::chrono::steady_clock::now() < until) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 200);
    if (!m) continue;
    if (!m->err) {
      Message got{topic, m->partition, m->offset,
                  std::string(static_cast<const char*>(m->key), m->key_len),
                  std::string(static_cast<const char*>(m->payload), m->len), {}};
      rd_kafka_headers_t* h = nullptr;
      const char* name;
      const void* v;
      size_t n;
      if (!rd_kafka_message_headers(m, &h))
        for (size_t i = 0; !rd_kafka_header_get_all(h, i, &name, &v, &n); ++i)
          got.headers.push_back({name, std::string(static_cast<const char*>(v), n)});
      out.push_back(std::move(got));
    }
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return out;
}

// Writes `messages` with a plain librdkafka producer, each to its topic and
// partition with its key, value and headers as given, and waits until the
// broker has acknowledged every one; answers the first failure.
inline Error WriteAll(const std::string& bootstrap, const std::vector<Message>& messages) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "message.timeout.ms", "15000", err, sizeof err);
  // Each delivery report's error, summed up after the flush.
  rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
    if (m->err) *static_cast<rd_kafka_resp_err_t*>(opaque) = m->err;
  });
  rd_kafka_resp_err_t failed = RD_KAFKA_RESP_ERR_NO_ERROR;
  rd_kafka_conf_set_opaque(conf, &failed);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!rk) return Error::Format("kafka producer: {}", err);
  Error out;
  for (const auto& m : messages) {
    rd_kafka_headers_t* headers = rd_kafka_headers_new(m.headers.size());
    for (const auto& h : m.headers)
      rd_kafka_header_add(headers, h.key.data(), static_cast<ssize_t>(h.key.size()), h.value.data(), h.value.size());
    const rd_kafka_resp_err_t e = rd_kafka_producev(
        rk, RD_KAFKA_V_TOPIC(m.topic.c_str()), RD_KAFKA_V_PARTITION(m.partition),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_KEY(m.key.data(), m.key.size()),
        RD_KAFKA_V_VALUE(const_cast<char*>(m.value.data()), m.value.size()), RD_KAFKA_V_HEADERS(headers),
        RD_KAFKA_V_END);
    if (e) {  // the headers are still ours
      rd_kafka_headers_destroy(headers);
      out = Error::Format("producing to {} [{}]: {}", m.topic, m.partition, rd_kafka_err2str(e));
      break;
    }
    rd_kafka_poll(rk, 0);
  }
  if (rd_kafka_flush(rk, 20000) && !out) out = Error::New("producing: not every message was delivered in 20 s");
  if (failed && !out) out = Error::Format("producing: {}", rd_kafka_err2str(failed));
  rd_kafka_destroy(rk);
  return out;
}

}  // namespace castrel::testing
