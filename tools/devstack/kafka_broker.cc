/*
 * Runs librdkafka's mock cluster inside this process and switches its faults. Start makes a client
 * handle and builds the cluster on it; the fault switches then act on that cluster, with broker id
 * -1 standing for all its brokers. The down and delay values are recorded only after the library
 * accepts the change, so the getters don't report a switch that failed. GoSilent adds held sockets
 * to an ordinary SetDown.
 */
#include "devstack/kafka_broker.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

namespace castrel::devstack {

Result<std::unique_ptr<KafkaBroker>> KafkaBroker::Start(int brokers) {
  std::unique_ptr<KafkaBroker> b(new KafkaBroker());
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The handle only keeps the cluster's books; it never connects anywhere.
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  // On success the handle takes ownership of conf; on failure the caller still owns it, hence the
  // destroy below only in that branch.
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
  // The cluster goes before the handle it was built on. Either may be null after a failed Start.
  if (cluster_) rd_kafka_mock_cluster_destroy(cluster_);
  if (handle_) rd_kafka_destroy(handle_);
  for (int fd : silenced_) ::close(fd);
}

std::string KafkaBroker::bootstrap() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }

namespace {
// The library's "no error" code is 0, so it maps to an empty Error.
Error Check(rd_kafka_resp_err_t e, const char* what) {
  return e ? Error::Format("kafka broker: {}: {}", what, rd_kafka_err2str(e)) : Error();
}
}  // namespace

Error KafkaBroker::CreateTopic(const std::string& topic, int partitions) {
  // The final 1 is the replication factor, which even a single broker can satisfy.
  return Check(rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, 1), "create topic");
}

Error KafkaBroker::SetDown(bool down) {
  Error e = Check(down ? rd_kafka_mock_broker_set_down(cluster_, -1) : rd_kafka_mock_broker_set_up(cluster_, -1),
                  down ? "set down" : "set up");
  if (!e) down_ = down;
  return e;
}

namespace {
// The local port of a connected TCP socket, or -1.
int AcceptedPort(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  sockaddr_in self{}, peer{};
  socklen_t n = sizeof self, m = sizeof peer;
  // Matching the local port picks the broker's end of a connection. A client in this same process
  // has the broker's port as its peer port, so its socket is left alone.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n) != 0 || self.sin_family != AF_INET) return -1;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0) return -1;  // a listener
  return ntohs(self.sin_port);
}
}  // namespace

Error KafkaBroker::GoSilent() {
  // The cluster keeps its connections to itself: they are found as this
  // process's sockets connected on a broker's port. A second descriptor of
  // each keeps the connection open when the outage closes the cluster's.
  std::set<int> ports;
  const std::string servers = bootstrap();
  for (size_t at = 0; at < servers.size();) {
    size_t end = servers.find(',', at);
    if (end == std::string::npos) end = servers.size();
    const std::string one = servers.substr(at, end - at);
    ports.insert(std::atoi(one.substr(one.rfind(':') + 1).c_str()));
    at = end + 1;
  }
  // Gathered first and duplicated after the loop, since each dup adds an entry to the directory
  // being read.
  std::vector<int> open;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (ports.count(AcceptedPort(fd))) open.push_back(fd);
  }
  if (ec) return Error::Format("kafka broker: go silent: {}", ec.message());
  for (int fd : open)
    if (int copy = ::dup(fd); copy >= 0) silenced_.push_back(copy);
  // Must follow the duplication: once the cluster has closed its sockets there is nothing left to
  // hold open.
  return SetDown(true);
}

Error KafkaBroker::SetRoundTripDelay(int millis) {
  Error e = Check(rd_kafka_mock_broker_set_rtt(cluster_, -1, millis), "set delay");
  if (!e) delay_millis_ = millis;
  return e;
}

void KafkaBroker::RefuseNextCommits(int count) {
  constexpr int16_t kOffsetCommit = 8;
  // One error is used up per commit request: a count of 3 refuses three commits, and the fourth is
  // handled normally.
  std::vector<rd_kafka_resp_err_t> errors(static_cast<size_t>(count), RD_KAFKA_RESP_ERR_OFFSET_METADATA_TOO_LARGE);
  rd_kafka_mock_push_request_errors_array(cluster_, kOffsetCommit, errors.size(), errors.data());
}

}  // namespace castrel::devstack
