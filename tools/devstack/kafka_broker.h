// A Kafka broker for the local stack: librdkafka's own mock cluster, serving
// the real protocol on loopback TCP. Produced messages, consumer groups and
// offset commits work as on a broker; faults are switched by hand.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

typedef struct rd_kafka_s rd_kafka_t;
typedef struct rd_kafka_mock_cluster_s rd_kafka_mock_cluster_t;

namespace castrel::devstack {

class KafkaBroker {
 public:
  // `brokers` mock brokers; topics are created with `partitions` partitions
  // (CreateTopic) or on first use with the cluster's default.
  static Result<std::unique_ptr<KafkaBroker>> Start(int brokers = 1);
  ~KafkaBroker();

  // "127.0.0.1:port,..." for bootstrap.servers / the hosts list.
  std::string bootstrap() const;
  Error CreateTopic(const std::string& topic, int partitions);
  // Refuse connections (and drop the open ones) or accept them again: an
  // outage that keeps the topics, their messages and the groups' offsets.
  Error SetDown(bool down);
  // An outage that closes nothing, as when a broker's host is lost or moved
  // to a new address and no reset reaches the clients: the open connections
  // stay open but are answered no more (for as long as the broker lives),
  // and new ones are refused until SetDown(false).
  Error GoSilent();
  // Delays every answer of the brokers.
  Error SetRoundTripDelay(int millis);
  // The switches as last set.
  bool down() const { return down_; }
  int round_trip_delay() const { return delay_millis_; }
  // The next `count` offset commits, from any client, are refused with a
  // permanent error (the client does not retry it).
  void RefuseNextCommits(int count);

 private:
  KafkaBroker() = default;
  rd_kafka_t* handle_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  std::atomic<bool> down_ = false;
  std::atomic<int> delay_millis_ = 0;
  std::vector<int> silenced_;  // copies of the silenced connections' sockets
};

}  // namespace castrel::devstack
