// The Kafka client: settings checks as a table, then writer and group reader
// against librdkafka's mock cluster over loopback TCP, read back by an
// independent consumer.
#include <librdkafka/rdkafka.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "config/config.h"

#include "crypto/pem.h"
#include "devstack/delivery.h"
#include "devstack/kafka_broker.h"
#include "kafka/kafka.h"
#include "test_support/build_dirs.h"
#include "test_support/kafka_reader.h"
#include "test_support/subprocess.h"
#include "test_support/wait.h"

namespace castrel::kafka {
namespace {

using namespace std::chrono_literals;
using devstack::KafkaBroker;

// This is the key into KafkaConfig::topics, not the topic's name on the broker. Section files the
// topic "requests" under it, so the tests create and read "requests" but hand this key to
// NewWriter.
constexpr const char* kTopicKey = "speech-to-text-in-events";

// Builds the baseline the settings tests start from: one topic entry, with SASL and TLS left at
// their defaults. The table below spoils this baseline case by case, so a value here that failed a
// check would hide the errors the cases are meant to reach.
KafkaConfig Section(std::vector<std::string> hosts) {
  KafkaConfig s;
  s.hosts = std::move(hosts);
  KafkaTopicConfig t;
  t.topic_name = "requests";
  t.writer_batch_size = 1;
  t.writer_timeout = 3s;
  t.reader_group_name = "castrel";
  t.reader_dial_timeout = 1s;
  // This bounds a single fetch. The dead broker test relies on it: a fetch there must fail after
  // at least 450 ms, so a change here has to be carried over to that check.
  t.reader_max_wait = 500ms;
  t.reader_commit_timeout = 3s;
  s.topics[kTopicKey] = t;
  return s;
}

// A test CA made once for the whole binary.
const devstack::TestCA& CA() {
  // The directory is declared before the CA because the CA's files are written into it. Being
  // static, both last until the program exits, so the paths stay readable for later tests.
  static testing::TempDir dir;
  static devstack::TestCA ca = [] {
    auto made = devstack::MakeTestCA(dir.path());
    EXPECT_TRUE(made) << made.error().message();
    // If the CA could not be made, the EXPECT has already failed the calling test, and an empty
    // TestCA is kept. The initializer runs once, so later tests get the same empty value and no
    // second attempt is made.
    return made.value_or(devstack::TestCA{});
  }();
  return ca;
}

// NewReader and NewWriter return results of different types; this reduces both to an Error so that
// one comparison serves the whole table. A success becomes a default Error.
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

struct ConfigCase {
  const char* name;
  bool reader;  // NewReader, else NewWriter
  // The second argument is a reference into the first one's topics map. A change that clears the
  // map, as "topic key without section" does, must not touch the second argument afterwards.
  std::function<void(KafkaConfig&, KafkaTopicConfig&, ClientCert&)> change;
  std::string want;
};

// The first message a fetch hands over within `bound`: one fetch waits a
// short while only, and a new member takes a few to be given its partitions.
Result<Message> FetchWithin(Reader& reader, std::chrono::seconds bound = 30s) {
  return testing::WaitFor([&] { return reader.FetchMessage(Context::Background()); }, bound, 0ms);
}

TEST(KafkaSettings, EveryCheckReportsItsErrorInOrder) {
  const std::string ca_pem = devstack::ReadText(CA().ca_cert);
  const ConfigCase cases[] = {
      {"blank host", false, [](auto& s, auto&, auto&) { s.hosts = {"a:9092", "  "}; }, "empty host value"},
      {"no hosts", true, [](auto& s, auto&, auto&) { s.hosts = {}; }, "no hosts provided"},
      {"host without port", false, [](auto& s, auto&, auto&) { s.hosts = {"broker"}; },
       "malformed host value \"broker\": want host:port"},
      {"host with bad port", true, [](auto& s, auto&, auto&) { s.hosts = {"broker:kafka"}; },
       "malformed host value \"broker:kafka\": bad port"},
      {"batch size before hosts", false,
       [](auto& s, auto& t, auto&) {
         s.hosts = {" "};
         t.writer_batch_size = 0;
       },
       "batch size must have positive value"},
      {"blank topic name", false, [](auto&, auto& t, auto&) { t.topic_name = " "; }, "empty topic name"},
      {"write timeout", false, [](auto&, auto& t, auto&) { t.writer_timeout = 0s; },
       "write timeout must have positive value"},
      {"topic key without section", false, [](auto& s, auto&, auto&) { s.topics.clear(); },
       "kafka topic \"speech-to-text-in-events\" is not configured"},
      {"blank SASL password", false,
       [](auto& s, auto&, auto&) {
         s.sasl_enabled = true;
         s.sasl_user_name = "worker";
         s.sasl_password = "  ";
       },
       "initializing authorization: initializing SASL: empty password"},
      {"blank SASL user", true,
       [](auto& s, auto&, auto&) {
         s.sasl_enabled = true;
         s.sasl_password = "s3cret";
       },
       "initializing authorization: initializing SASL: empty user name"},
      {"TLS without CA", false, [](auto& s, auto&, auto&) { s.ssl_enabled = true; },
       "initializing authorization: initializing SSL: empty TLS certificate value"},
      {"CA neither PEM nor file", true,
       [](auto& s, auto&, auto&) {
         s.ssl_enabled = true;
         s.ssl_ca_cert_location = "/nonexistent/ca.pem";
       },
       "initializing authorization: initializing SSL: failed to add certificate"},
      {"key not of the certificate", false,
       [&](auto& s, auto&, auto& c) {
         s.ssl_enabled = true;
         s.ssl_ca_cert_location = ca_pem;
         c = {.enabled = true,
              .cert_pem = devstack::ReadText(CA().client_cert),
              .key_pem = devstack::ReadText(CA().stray_key)};
       },
       "initializing authorization: initializing SSL: empty TLS certificate value"},
      {"certificate not PEM", false,
       [&](auto& s, auto&, auto& c) {
         s.ssl_enabled = true;
         s.ssl_ca_cert_location = ca_pem;
         c = {.enabled = true, .cert_pem = "not a certificate", .key_pem = devstack::ReadText(CA().client_key)};
       },
       "initializing authorization: initializing SSL: empty TLS certificate value"},
      {"blank group", true, [](auto&, auto& t, auto&) { t.reader_group_name = " "; }, "empty group"},
      {"group with {id}", true, [](auto&, auto& t, auto&) { t.reader_group_name = "worker-{id}"; },
       "group {id} substitution is forbidden in this reader"},
      {"reader blank topic", true, [](auto&, auto& t, auto&) { t.topic_name = ""; }, "empty topic name"},
      {"dial timeout", true, [](auto&, auto& t, auto&) { t.reader_dial_timeout = 0s; },
       "dial time out must have positive value"},
      {"max wait", true, [](auto&, auto& t, auto&) { t.reader_max_wait = 0s; },
       "max wait time must have positive value"},
      {"negative commit interval", true, [](auto&, auto& t, auto&) { t.reader_commit_interval = -1s; },
       "commit interval must have non-negative value"},
      {"commit timeout", true, [](auto&, auto& t, auto&) { t.reader_commit_timeout = 0s; },
       "commit timeout must have positive value"},
      {"negative session timeout", true, [](auto&, auto& t, auto&) { t.reader_session_timeout = -1s; },
       "session timeout must have non-negative value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KafkaConfig s = Section({"127.0.0.1:9092"});
    ClientCert cert;
    c.change(s, s.topics[kTopicKey], cert);
    Error err = c.reader ? ErrorOf(NewReader(s, cert, s.topics.at(kTopicKey))) : ErrorOf(NewWriter(s, cert, kTopicKey));
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(err.message().find("s3cret"), std::string::npos);
  }
}

TEST(KafkaSettings, DirectConfigChecks) {
  EXPECT_EQ(NewWriterConfig({.topic = "t", .batch_size = 1, .write_timeout = 1s}).error().message(),
            "batch timeout must have positive value");
  EXPECT_EQ(NewWriterConfig({.topic = " t ", .batch_size = 1, .batch_timeout = 1s, .write_timeout = 1s})->topic, "t");
  // Each acknowledgement level as librdkafka spells it.
  const Queue q = *New({.hosts = {"127.0.0.1:9"}});
  for (auto [acks, want] : {std::pair{Acks::kAll, "all"}, {Acks::kOne, "1"}, {Acks::kNone, "0"}}) {
    const Properties props = WriterProperties(q, {.topic = "t", .acks = acks, .batch_size = 1, .batch_timeout = 1s});
    const std::map<std::string, std::string> by_name(props.begin(), props.end());
    EXPECT_EQ(by_name.at("acks"), want);
  }
  // A write timeout under the batch timeout still makes a writer.
  auto short_timeout =
      Writer::Make(q, *NewWriterConfig({.topic = "t", .batch_size = 1, .batch_timeout = 100ms, .write_timeout = 50ms}));
  EXPECT_TRUE(short_timeout) << short_timeout.error().message();
  EXPECT_EQ(NewGroupReaderConfig({.topic = "t", .group = "g", .dial_timeout = 1s, .max_wait = 1s}).error().message(),
            "commit timeout must have positive value");
  // A session time-out is passed on with heartbeats a third of it apart;
  // without one the client's defaults stand.
  const ReaderConfig reader{.topic = "t", .group = "g", .dial_timeout = 1s, .max_wait = 1s, .commit_timeout = 1s};
  for (auto [session, want_session, want_heartbeat] :
       {std::tuple{0s, "", ""}, {10s, "10000", "3333"}, {6s, "6000", "2000"}}) {
    ReaderConfig c = reader;
    c.session_timeout = session;
    const Properties props = ReaderProperties(q, *NewGroupReaderConfig(c));
    const std::map<std::string, std::string> by_name(props.begin(), props.end());
    auto value = [&](const std::string& name) { return by_name.contains(name) ? by_name.at(name) : ""; };
    EXPECT_EQ(value("session.timeout.ms"), want_session);
    EXPECT_EQ(value("heartbeat.interval.ms"), want_heartbeat);
  }
}

TEST(KafkaSettings, CaTextOnOneLineOrAFile) {
  std::string pem = devstack::ReadText(CA().ca_cert);
  std::string one_line;
  // Each line break becomes the two characters backslash and n, so the whole PEM text ends up on
  // one line.
  for (char ch : pem) one_line += ch == '\n' ? std::string("\\n") : std::string(1, ch);

  // The first value is the certificate as text, the second the path of its file; both must end as
  // one certificate in ca_pem.
  for (const std::string& ca : {one_line, CA().ca_cert}) {
    ConnSettings s{.hosts = {" 127.0.0.1:9093 "}, .tls = true, .ca = ca};
    auto q = New(s);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->hosts, std::vector<std::string>{"127.0.0.1:9093"});
    ASSERT_TRUE(q->transport && q->transport->tls);
    EXPECT_EQ(CountPemCertificates(q->transport->tls->ca_pem), 1);
  }
}

// With a client certificate and SASL both configured, the writer's connection keeps both, while
// the reader's keeps TLS with the certificate and drops SASL.
TEST(KafkaSettings, ClientCertificateReplacesSaslForTheReaderOnly) {
  KafkaConfig s = Section({"127.0.0.1:9092"});
  s.ssl_enabled = true;
  s.ssl_ca_cert_location = CA().ca_cert;
  s.sasl_enabled = true;
  s.sasl_user_name = "worker";
  s.sasl_password = "s3cret";
  ClientCert cert{
      .enabled = true, .cert_pem = devstack::ReadText(CA().client_cert), .key_pem = devstack::ReadText(CA().client_key)};

  auto w = New(WriterConnSettings(s, cert));
  auto r = New(ReaderConnSettings(s, cert));
  ASSERT_TRUE(w && r);
  EXPECT_TRUE(w->transport->sasl && w->transport->tls && !w->transport->tls->cert_pem.empty());
  EXPECT_FALSE(r->transport->sasl);
  EXPECT_FALSE(r->transport->tls->cert_pem.empty());

  Properties props =
      WriterProperties(*w, *NewWriterConfig({.topic = "t", .batch_size = 1, .batch_timeout = 100ms, .write_timeout = 1s}));
  std::map<std::string, std::string> m(props.begin(), props.end());
  // This protocol follows from the writer's connection having SASL and TLS together.
  EXPECT_EQ(m["security.protocol"], "sasl_ssl");
  EXPECT_EQ(m["sasl.mechanisms"], "PLAIN");
  // This librdkafka partitioner hashes the key with murmur2, as the Java client does by default,
  // and picks a random partition for messages without a key.
  EXPECT_EQ(m["partitioner"], "murmur2_random");
}

// ---- against the mock cluster ----

// The offset the group committed for a partition, as the broker keeps it.
std::int64_t Committed(const std::string& bootstrap, const std::string& group, const std::string& topic,
                       int partition) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", group.c_str(), err, sizeof err);
  // The consumer only asks for offsets and never subscribes, so it does not join the group or take
  // partitions from the reader under test. On success rd_kafka_new takes ownership of conf, which
  // is why conf is not destroyed below.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, topic.c_str(), partition);
  // A failed query returns -1. If the query works but the group has committed nothing for the
  // partition, librdkafka puts its own negative "invalid" offset in the list, and that is
  // returned.
  std::int64_t off = -1;
  if (!rd_kafka_committed(rk, list, 10000)) off = list->elems[0].offset;
  rd_kafka_topic_partition_list_destroy(list);
  rd_kafka_destroy(rk);
  return off;
}

// GoogleTest builds a new fixture for each test, so each one gets its own broker with an empty
// four-partition topic and may change section_ or take the broker down without affecting the
// others.
class KafkaCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = KafkaBroker::Start();
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
    // An Error converts to true when something failed, so ASSERT_FALSE is the check for success
    // here and in the tests below.
    ASSERT_FALSE(broker_->CreateTopic("requests", 4));
    section_ = Section({broker_->bootstrap()});
  }

  // The writer is made from section_ as it stands at the call, so a test that wants another
  // timeout must set it first. On failure this returns null, and callers assert on the pointer
  // before using it.
  std::unique_ptr<Writer> MakeWriter() {
    auto w = NewWriter(section_, {}, kTopicKey);
    EXPECT_TRUE(w) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }

  std::unique_ptr<KafkaBroker> broker_;
  KafkaConfig section_;
};

TEST_F(KafkaCluster, WrittenMessagesAreReadBackAndEqualKeysShareAPartition) {
  auto w = MakeWriter();
  ASSERT_TRUE(w);
  const std::vector<std::string> keys = {"task-a", "task-b", "task-c"};
  // Three rounds over three keys give the nine messages expected below, with values from
  // "task-a#0" to "task-c#2". Going round by round puts other keys' writes between two writes of
  // the same key.
  for (int round = 0; round < 3; ++round)
    for (const auto& k : keys)
      ASSERT_FALSE(w->Write(Context::Background(), {"", -1, -1, k, k + "#" + std::to_string(round), {{"rqId", k}}}));

  auto got = testing::ReadAll(broker_->bootstrap(), "requests", 4, 9);
  ASSERT_EQ(got.size(), 9u);
  std::map<std::string, std::set<int>> partitions_of;
  for (const auto& m : got) {
    partitions_of[m.key].insert(m.partition);
    EXPECT_EQ(m.value.substr(0, m.key.size() + 1), m.key + "#");
    ASSERT_EQ(m.headers.size(), 1u);
    EXPECT_EQ(m.headers[0].value, m.key);
  }
  // Each set holds one partition if all three messages of a key landed together. Different keys
  // may still share a partition.
  for (const auto& k : keys) EXPECT_EQ(partitions_of[k].size(), 1u) << k;
}

// A new group starts from the earliest offset, so what was written before
// the first member joined is read too.
TEST_F(KafkaCluster, GroupReaderStartsAtTheEarliestAndRereadsWhatItCouldNotCommit) {
  auto w = MakeWriter();
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->Write(Context::Background(), {"", -1, -1, "k", "before", {}}));

  auto r = NewReader(section_, {}, section_.topics[kTopicKey]);
  ASSERT_TRUE(r) << r.error().message();
  Reader& reader = **r;
  Result<Message> m = FetchWithin(reader);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->value, "before");
  EXPECT_EQ(reader.AssignedPartitions(), 4);

  ASSERT_FALSE(reader.CommitMessages(Context::Background(), {*m}));
  EXPECT_EQ(Committed(broker_->bootstrap(), "castrel", "requests", m->partition), m->offset + 1);

  // A refused commit: the message is fetched again, not the one after it.
  ASSERT_FALSE(w->Write(Context::Background(), {"", -1, -1, "k", "refused once", {}}));
  ASSERT_FALSE(w->Write(Context::Background(), {"", -1, -1, "k", "next", {}}));
  Result<Message> first = Fail(Error::New("nothing read"));
  for (int i = 0; i < 30 && !(first && first->value == "refused once"); ++i) {
    first = reader.FetchMessage(Context::Background());
    if (first && first->value != "refused once") {
      ASSERT_FALSE(reader.CommitMessages(Context::Background(), {*first}));
    }
  }
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->value, "refused once");
  broker_->RefuseNextCommits(1);
  EXPECT_TRUE(reader.CommitMessages(Context::Background(), {*first}));
  EXPECT_EQ(Committed(broker_->bootstrap(), "castrel", "requests", first->partition), first->offset);
  // One fetch waits a short while only; on a loaded machine the rewound
  // message may come a fetch or two later, never another one first.
  auto again = FetchWithin(reader);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->value, "refused once");
  EXPECT_EQ(again->offset, first->offset);
  ASSERT_FALSE(reader.CommitMessages(Context::Background(), {*again}));
  auto next = FetchWithin(reader);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->value, "next");
}

// A group's position the topic's retention has passed: the reader goes on
// from the earliest offset kept (not the newest) and says which offsets were
// removed unread. The broker drops a partition's oldest messages once it
// holds more than 5 MB.
TEST_F(KafkaCluster, APositionOutOfRangeGoesBackToTheEarliestAndSaysWhatWasLost) {
  ASSERT_FALSE(broker_->CreateTopic("results", 1));
  KafkaTopicConfig t = section_.topics[kTopicKey];
  t.topic_name = "results";
  t.reader_group_name = "lagging";
  section_.topics["results"] = t;
  auto w = NewWriter(section_, {}, "results");
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_FALSE((*w)->Write(Context::Background(), {"", -1, -1, "k", "read", {}}));
  {
    // The group read offset 0 once; it is not running while the rest comes.
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", broker_->bootstrap().c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "group.id", "lagging", err, sizeof err);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(list, "results", 0)->offset = 1;
    ASSERT_EQ(rd_kafka_commit(rk, list, 0), RD_KAFKA_RESP_ERR_NO_ERROR);
    rd_kafka_topic_partition_list_destroy(list);
    rd_kafka_destroy(rk);
  }
  ASSERT_EQ(Committed(broker_->bootstrap(), "lagging", "results", 0), 1);
  const std::string big(512 << 10, 'x');
  for (int i = 1; i <= 12; ++i)
    ASSERT_FALSE((*w)->Write(Context::Background(), {"", -1, -1, "k", std::to_string(i) + big, {}}));
  std::int64_t low = -1, high = -1;
  {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", broker_->bootstrap().c_str(), err, sizeof err);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    ASSERT_EQ(rd_kafka_query_watermark_offsets(rk, "results", 0, &low, &high, 10000), RD_KAFKA_RESP_ERR_NO_ERROR);
    rd_kafka_destroy(rk);
  }
  ASSERT_GT(low, 1) << "the broker kept every message";
  ASSERT_EQ(high, 13);

  auto r = NewReader(section_, {}, t);
  ASSERT_TRUE(r) << r.error().message();
  Result<Message> m = FetchWithin(**r);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->offset, low);
  EXPECT_EQ(m->value.substr(0, m->value.size() - big.size()), std::to_string(low));
  std::vector<OffsetReset> resets;
  for (int i = 0; i < 20 && resets.empty(); ++i) {
    resets = (*r)->TakeOffsetResets(Context::Background());
    if (resets.empty()) (void)(*r)->FetchMessage(Context::Background());
  }
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].topic, "results");
  EXPECT_EQ(resets[0].partition, 0);
  EXPECT_EQ(resets[0].from, 1);
  EXPECT_EQ(resets[0].to, low);
  EXPECT_EQ(resets[0].lost(), low - 1);
}

// Times this process's own threads (not the client library's, not the
// calling one) have run, by thread.
std::map<std::string, long long> OwnThreadRuns() {
  std::map<std::string, long long> out;
  const std::string self = std::to_string(::gettid());
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string tid = t.path().filename().string();
    if (tid == self || testing::ReadFile(t.path().string() + "/comm").starts_with("rdk:")) continue;
    std::istringstream sched(testing::ReadFile(t.path().string() + "/schedstat"));
    long long run_ns = 0, wait_ns = 0, runs = 0;
    sched >> run_ns >> wait_ns >> runs;
    out[tid] = runs;
  }
  return out;
}

// A writer with nothing to deliver leaves its own threads asleep (its
// poller waits for a delivery or the stop, not for a timer), and still
// closes at once.
TEST_F(KafkaCluster, AWaitingWriterSleepsAndClosesAtOnce) {
  auto w = MakeWriter();
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->Write(Context::Background(), {"", -1, -1, "k", "one", {}}));
  // The report's poll and the flush are over once the threads stay still
  // for a moment.
  const auto still = [] {
    const auto first = OwnThreadRuns();
    std::this_thread::sleep_for(300ms);
    return first == OwnThreadRuns();
  };
  ASSERT_TRUE(testing::WaitUntil(still, 30s)) << "the writer's threads never settled after the write";
  const auto before = OwnThreadRuns();
  std::this_thread::sleep_for(3s);
  const auto after = OwnThreadRuns();
  for (const auto& [tid, runs] : after)
    if (before.count(tid)) EXPECT_EQ(runs, before.at(tid)) << "thread " << tid << " woke while the writer waited";
  const auto t0 = std::chrono::steady_clock::now();
  w.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(KafkaCluster, DeadBrokerFailsWritesAndFetchesWithinTheirDeadlines) {
  // Set before the writer is made, because NewWriter takes its timeout from the section.
  section_.topics[kTopicKey].writer_timeout = 1s;
  auto w = MakeWriter();
  auto r = NewReader(section_, {}, section_.topics[kTopicKey]);
  ASSERT_TRUE(w && r);
  // The broker goes down only after both clients exist, so what fails is the write and the fetch,
  // not their construction.
  ASSERT_FALSE(broker_->SetDown(true));

  auto t0 = std::chrono::steady_clock::now();
  Error werr = w->Write(Context::Background(), {"", -1, -1, "k", "lost", {}});
  EXPECT_TRUE(werr);
  // The limit leaves room above the writer's 1 s timeout while still catching a write that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);

  t0 = std::chrono::steady_clock::now();
  auto fetched = (*r)->FetchMessage(Context::Background());
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), kDeadlineExceeded);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 450ms);  // the read timeout is maxWait, 500 ms
  EXPECT_LT(took, 3s);

  // The caller's own deadline ends a write early too.
  Error early = w->Write(Context::Background().WithTimeout(200ms), {"", -1, -1, "k", "lost", {}});
  // The context's 200 ms run out well before the writer's own 1 s.
  EXPECT_EQ(early.message(), kDeadlineExceeded);
}

// The sample configuration's writer rides out a broker restart of a few
// seconds: a request written while the broker is down for 3 s is delivered
// once it is back, within the sample's write bound.
TEST_F(KafkaCluster, SampleWriterSurvivesABriefBrokerRestart) {
  Config cfg;
  ASSERT_FALSE(ParseCommonConfig(testing::SourceDir() + "/configs/castrel.yaml", cfg));
  KafkaConfig sample = cfg.infrastructure.kafka.at("main");
  sample.hosts = {broker_->bootstrap()};
  sample.topics.at(kTopicKey).topic_name = "requests";
  auto w = NewWriter(sample, {}, kTopicKey);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_FALSE((*w)->Write(Context::Background(), {"", -1, -1, "k", "before", {}}));

  ASSERT_FALSE(broker_->SetDown(true));
  std::jthread restart([&] {
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(broker_->SetDown(false));
  });
  const auto t0 = std::chrono::steady_clock::now();
  Error e = (*w)->Write(Context::Background(), {"", -1, -1, "k", "during", {}});
  EXPECT_FALSE(e) << e.message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, sample.topics.at(kTopicKey).writer_timeout);
}

// A broker whose connections go silent (its host lost, or moved to a new
// address, with no reset sent) and which takes new connections a moment
// later: the request sent into the silence is given up well inside the
// write bound and sent again on a new connection, and the message read
// back once. The two writes share a key, so they share the silent
// connection's partition.
TEST_F(KafkaCluster, AWriteIntoASilentConnectionIsSentAgainOnANewOne) {
  section_.topics[kTopicKey].writer_timeout = 6s;
  auto w = MakeWriter();
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->Write(Context::Background(), {"", -1, -1, "k", "before", {}}));  // the connection is up

  ASSERT_FALSE(broker_->GoSilent());
  std::jthread back([&] {
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(broker_->SetDown(false));
  });
  Error e = w->Write(Context::Background(), {"", -1, -1, "k", "during", {}});
  EXPECT_FALSE(e) << e.message();
  back.join();
  std::vector<std::string> values;
  for (const auto& m : testing::ReadAll(broker_->bootstrap(), "requests", 4, 2)) values.push_back(m.value);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"before", "during"}));
}

}  // namespace
}  // namespace castrel::kafka
