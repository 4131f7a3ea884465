// The message-queue client on librdkafka: connection settings checked and
// turned into librdkafka configuration, a synchronous writer and a group
// reader. Kafka's protocol, assignment and batching are librdkafka's; this
// library fixes only the settings and checks castrel applies.
//
// Thread-safety: a Writer may be shared by any number of callers (their
// messages are batched together); a Reader belongs to one consuming loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace castrel::kafka {

using Duration = std::chrono::nanoseconds;

// Connection settings, given by role.
struct ConnSettings {
  std::vector<std::string> hosts;
  bool logging = false;
  bool sasl = false;
  std::string user_name = {};
  std::string password = {};
  bool tls = false;
  std::string ca = {};  // PEM text ("\n" typed as backslash-n allowed) or the path of a PEM file
  bool skip_verify = false;
  bool client_cert = false;
  std::string cert_pem = {};
  std::string key_pem = {};
};

// What New made of the TLS and SASL settings; absent parts are off.
struct Transport {
  struct Tls {
    std::string ca_pem;  // the CA certificates as PEM text
    bool skip_verify = false;
    std::string cert_pem, key_pem;  // the client certificate, or empty
  };
  struct Sasl {
    std::string user_name, password;  // PLAIN
  };
  std::optional<Tls> tls;
  std::optional<Sasl> sasl;
};

struct Queue {
  std::optional<Transport> transport;  // absent: librdkafka's plaintext default
  bool logging = false;
  std::vector<std::string> hosts;  // trimmed
};

Result<Queue> New(const ConnSettings& s);

// How many acknowledgements a write waits for: the partition's in-sync
// replicas, its leader only, or none.
enum class Acks { kAll, kOne, kNone };

// A writer's options, given with designated initialisers.
struct WriterConfig {
  std::string topic;
  Acks acks = Acks::kOne;
  int batch_size = 0;
  Duration batch_timeout{};  // how long a message may wait for its batch to fill
  Duration write_timeout{};  // how long a message may wait for its acknowledgement
};

// The options checked, the topic name trimmed.
Result<WriterConfig> NewWriterConfig(WriterConfig options);

// A group reader's options, given with designated initialisers. A fetch waits
// at most max_wait, both at the broker and in FetchMessage.
struct ReaderConfig {
  std::string topic;
  std::string group;
  Duration dial_timeout{};
  Duration max_wait{};
  Duration commit_interval{};  // zero: every commit is synchronous
  Duration commit_timeout{};
  Duration session_timeout{};  // zero: librdkafka's default (45 s)
};

// The options checked, the topic and group names trimmed.
Result<ReaderConfig> NewGroupReaderConfig(ReaderConfig options);

// librdkafka configuration properties, in the order they are applied.
using Properties = std::vector<std::pair<std::string, std::string>>;
Properties WriterProperties(const Queue& q, const WriterConfig& c);
Properties ReaderProperties(const Queue& q, const ReaderConfig& c);

struct Header {
  std::string key, value;
};

struct Message {
  std::string topic;
  std::int32_t partition = -1;
  std::int64_t offset = -1;
  std::string key;
  std::string value;
  std::vector<Header> headers;
};

// A partition whose position was out of range (its topic's retention removed
// the messages there, or the position lies past the end): the reader went on
// from the earliest offset the broker still has.
struct OffsetReset {
  std::string topic;
  std::int32_t partition = -1;
  std::int64_t from = -1;  // the position that was out of range
  std::int64_t to = -1;    // the earliest offset, where reading went on; -1 when unknown
  // The messages removed before they were read: from `from` up to `to`.
  std::int64_t lost() const { return to > from ? to - from : 0; }
};

// The text of a fetch or commit that passed its deadline.
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

class Writer {
 public:
  static Result<std::unique_ptr<Writer>> Make(const Queue& q, const WriterConfig& c);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Returns when the broker acknowledged the message as configured, or with
  // the delivery error; the context's deadline ends the wait early (the
  // message may still be delivered later).
  Error Write(const Context& ctx, const Message& m);

  const std::string& topic() const;

 private:
  struct Impl;
  explicit Writer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Reader {
 public:
  static Result<std::unique_ptr<Reader>> Make(const Queue& q, const ReaderConfig& c);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next message of the group's partitions; waits at most max_wait (and
  // never past the context's deadline).
  Result<Message> FetchMessage(const Context& ctx);
  // Commits the offsets after the given messages, within the commit timeout.
  // With a commit interval the offsets are stored and committed periodically.
  // When the commit fails, the reader goes back to the first of the messages,
  // so the next fetch returns it again rather than the one after it.
  Error CommitMessages(const Context& ctx, const std::vector<Message>& messages);
  // Goes back to the first of the given messages in each of their partitions,
  // so the next fetches return them again (nothing is committed).
  void Rewind(const std::vector<Message>& messages);
  // The out-of-range resets since the last call, with the earliest offset
  // looked up (within the commit timeout and the context's deadline) where
  // the client did not say it.
  std::vector<OffsetReset> TakeOffsetResets(const Context& ctx);
  // Closes the reader: the member leaves its group at once, so its
  // partitions move to the others without waiting for its session to end.
  // Fetches fail afterwards. Idempotent.
  void Close();
  // How many partitions the group gave this member so far.
  int AssignedPartitions();

  const ReaderConfig& config() const;

  struct Impl;  // public only so that the client's callbacks can reach it

 private:
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The entry points from the configuration: the Kafka section, the client
// certificate of application.kafkaSSLAuth and the topic.
struct ClientCert {
  bool enabled = false;
  std::string cert_pem;
  std::string key_pem;
};

// The client certificate application.kafkaSSLAuth gives.
ClientCert ClientCertOf(const KafkaSSLAuth& auth);

// The connection settings each entry point makes of the section: the reader
// leaves SASL out when a client certificate is presented.
ConnSettings WriterConnSettings(const KafkaConfig& section, const ClientCert& cert);
ConnSettings ReaderConnSettings(const KafkaConfig& section, const ClientCert& cert);

Result<std::unique_ptr<Writer>> NewWriter(const KafkaConfig& section, const ClientCert& cert,
                                          const std::string& topic_key);
Result<std::unique_ptr<Reader>> NewReader(const KafkaConfig& section, const ClientCert& cert,
                                          const KafkaTopicConfig& topic);

}  // namespace castrel::kafka
