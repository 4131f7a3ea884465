// Kafka for tests: an independent consumer (plain librdkafka, reading every
// partition of a topic from the start, apart from castrel's reader), and a
// topic set up for test latency.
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

}  // namespace castrel::testing
