#include "kafka/kafka.h"

#include <librdkafka/rdkafka.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "crypto/pem.h"

namespace castrel::kafka {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

std::string Trimmed(std::string_view s) { return std::string(TrimAsciiSpace(s)); }

// Whole milliseconds, at least `floor`.
long long Ms(Duration d, long long floor = 1) {
  // The cast truncates, so the floor keeps a short positive duration from turning into 0: 400
  // microseconds gives 1 with the default floor.
  return std::max<long long>(floor, duration_cast<milliseconds>(d).count());
}
std::string Millis(Duration d, long long floor = 1) { return std::to_string(Ms(d, floor)); }

// A broker address must be host:port with a numeric port; librdkafka would
// otherwise take any text and only fail when connecting.
Error CheckHostPort(const std::string& host) {
  // Splits at the last colon, so "[::1]:9092" yields port 9092. A colon in first place means the
  // host part is empty.
  auto colon = host.rfind(':');
  if (colon == std::string::npos || colon == 0) return Error::Format("malformed host value {:?}: want host:port", host);
  std::string_view port(host.data() + colon + 1, host.size() - colon - 1);
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // Comparing `end` rejects trailing text such as "9092x". An empty port, as in "broker:", already
  // fails in from_chars, and a negative number parses but falls to the range check.
  if (ec != std::errc() || end != port.data() + port.size() || n <= 0 || n > 65535)
    return Error::Format("malformed host value {:?}: bad port", host);
  return {};
}

// The CA setting may be PEM text or the path of a PEM file. It is read as text first, and opened
// as a file only if no certificate is found in it.
Result<Transport::Tls> MakeTls(const ConnSettings& s) {
  Transport::Tls tls;
  tls.skip_verify = s.skip_verify;
  if (s.client_cert) {
    if (!PemKeyPairMatches(s.cert_pem, s.key_pem)) return Failf("empty TLS certificate value");
    tls.cert_pem = s.cert_pem;
    tls.key_pem = s.key_pem;
  }
  std::string ca;
  for (size_t i = 0; i < s.ca.size(); ++i) {
    // Turns a backslash followed by the letter n into a line feed, so that PEM text can be given
    // in a one-line setting. Other backslashes are kept as they are.
    if (s.ca[i] == '\\' && i + 1 < s.ca.size() && s.ca[i + 1] == 'n') {
      ca += '\n';
      ++i;
    } else {
      ca += s.ca[i];
    }
  }
  ca = Trimmed(ca);
  if (ca.empty()) return Failf("empty TLS certificate value");
  if (CountPemCertificates(ca) > 0) {
    tls.ca_pem = ca + "\n";
    return tls;
  }
  // Opens the setting as it was given, not the converted `ca`, so a path that contains a backslash
  // and an n stays whole.
  std::ifstream in(s.ca, std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  // A file that cannot be opened leaves `in` failed; an empty one yields no certificates. Both end
  // here.
  if (!in || CountPemCertificates(file.str()) == 0) return Failf("failed to add certificate");
  tls.ca_pem = file.str();
  return tls;
}

Result<Transport::Sasl> MakeSasl(const ConnSettings& s) {
  // Trimming comes before the checks, so a value of blanks alone counts as empty.
  Transport::Sasl sasl{Trimmed(s.user_name), Trimmed(s.password)};
  if (sasl.user_name.empty()) return Failf("empty user name");
  if (sasl.password.empty()) return Failf("empty password");
  return sasl;
}

Result<std::optional<Transport>> MakeTransport(const ConnSettings& s) {
  // An empty optional inside a successful result means a plain connection; a failed result means
  // the settings were unusable.
  if (!s.tls && !s.sasl) return std::optional<Transport>();
  Transport t;
  if (s.tls) {
    auto tls = MakeTls(s);
    if (!tls) return Fail(Error::Wrap("initializing SSL", tls.error()));
    t.tls = std::move(*tls);
  }
  if (s.sasl) {
    auto sasl = MakeSasl(s);
    if (!sasl) return Fail(Error::Wrap("initializing SASL", sasl.error()));
    t.sasl = std::move(*sasl);
  }
  return std::optional<Transport>(std::move(t));
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

void AddTransport(const Queue& q, Properties& p) {
  const auto& t = q.transport;
  bool tls = t && t->tls, sasl = t && t->sasl;
  // TLS and SASL are independent, which gives four protocols. With neither, "plaintext" is still
  // set explicitly.
  p.push_back({"security.protocol", tls ? (sasl ? "sasl_ssl" : "ssl") : (sasl ? "sasl_plaintext" : "plaintext")});
  if (tls) {
    p.push_back({"ssl.ca.pem", t->tls->ca_pem});
    if (t->tls->skip_verify) {
      p.push_back({"enable.ssl.certificate.verification", "false"});
      p.push_back({"ssl.endpoint.identification.algorithm", "none"});
    }
    if (!t->tls->cert_pem.empty()) {
      p.push_back({"ssl.certificate.pem", t->tls->cert_pem});
      p.push_back({"ssl.key.pem", t->tls->key_pem});
    }
  }
  if (sasl) {
    p.push_back({"sasl.mechanisms", "PLAIN"});
    p.push_back({"sasl.username", t->sasl->user_name});
    p.push_back({"sasl.password", t->sasl->password});
  }
}

// The property names that carry secrets; their values never appear in an
// error text.
bool Secret(const std::string& name) {
  return name == "sasl.password" || name == "ssl.key.pem" || name == "ssl.certificate.pem" || name == "ssl.ca.pem";
}

// The client's own messages are not logged (no logger is passed in); the
// errors reach the callers through the calls that fail.
void Silent(const rd_kafka_t*, int, const char*, const char*) {}

// Fills a librdkafka configuration; the caller owns the result.
Result<rd_kafka_conf_t*> MakeConf(const Properties& props) {
  // Ownership moves in steps: a rejected property destroys the configuration here, otherwise the
  // caller holds it until rd_kafka_new succeeds and takes it over.
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  for (const auto& [k, v] : props) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return Failf("kafka setting {}{}: {}", k, Secret(k) ? "" : " = " + v, err);
    }
  }
  rd_kafka_conf_set_log_cb(conf, &Silent);
  return conf;
}

Error DeadlineError() { return Error::New(kDeadlineExceeded); }

// The earlier of now + limit and the context's deadline.
Clock::time_point DeadlineOf(const Context& ctx, Duration limit) {
  auto at = Clock::now() + limit;
  if (ctx.deadline() && *ctx.deadline() < at) at = *ctx.deadline();
  return at;
}

// Whole milliseconds left, rounded up: a wait rounded down would end before
// `at` and leave a poll that does not wait, spinning until `at`.
int RemainingMs(Clock::time_point at) {
  auto left = std::chrono::ceil<milliseconds>(at - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// The client's own threads wait for their next timer (a consumer's twice a
// second, everyone's once a second) rounded down to whole milliseconds, then
// poll without waiting until it is due: up to a millisecond of spinning at
// every expiry, most of a waiting worker's CPU. Threads take the timer slack
// of the thread that starts them; with a slack above a millisecond their
// waits end at or after the timer instead, unless another interrupt on that
// core ends one early. Only timed waits are late, by up to the slack: a
// message, a reply or a wake-up still ends a wait at once.
constexpr unsigned long kClientTimerSlackNs = 5'000'000;

// How long the writer's poller sleeps when nothing happens: only a bound,
// as a delivery report and the stop each end its sleep at once.
constexpr int kWriterPollMs = 30'000;

rd_kafka_t* NewClient(rd_kafka_type_t type, rd_kafka_conf_t* conf, char* err, size_t err_size) {
  const int own = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  (void)prctl(PR_SET_TIMERSLACK, kClientTimerSlackNs, 0, 0, 0);  // a refusal only costs the spinning
  rd_kafka_t* rk = rd_kafka_new(type, conf, err, err_size);
  if (own > 0) (void)prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(own), 0, 0, 0);
  return rk;
}

}  // namespace

// Contacts no broker. The first bad host fails the whole queue instead of being skipped, and at
// least one host is required.
Result<Queue> New(const ConnSettings& s) {
  Queue q;
  q.logging = s.logging;
  for (const auto& h : s.hosts) {
    std::string t = Trimmed(h);
    if (t.empty()) return Failf("empty host value");
    if (Error e = CheckHostPort(t)) return Fail(e);
    q.hosts.push_back(std::move(t));
  }
  if (q.hosts.empty()) return Failf("no hosts provided");
  auto transport = MakeTransport(s);
  if (!transport) return Fail(Error::Wrap("initializing authorization", transport.error()));
  q.transport = std::move(*transport);
  return q;
}

// Works on its own copy and returns it with the topic trimmed, so callers must go on with the
// returned value and not with what they passed in.
Result<WriterConfig> NewWriterConfig(WriterConfig c) {
  c.topic = Trimmed(c.topic);
  if (c.topic.empty()) return Failf("empty topic name");
  if (c.batch_size <= 0) return Failf("batch size must have positive value");
  if (c.batch_timeout <= Duration::zero()) return Failf("batch timeout must have positive value");
  if (c.write_timeout <= Duration::zero()) return Failf("write timeout must have positive value");
  return c;
}

Result<ReaderConfig> NewGroupReaderConfig(ReaderConfig c) {
  c.topic = Trimmed(c.topic);
  c.group = Trimmed(c.group);
  if (c.group.empty()) return Failf("empty group");
  if (c.group.find("{id}") != std::string::npos) return Failf("group {{id}} substitution is forbidden in this reader");
  if (c.topic.empty()) return Failf("empty topic name");
  if (c.dial_timeout <= Duration::zero()) return Failf("dial time out must have positive value");
  if (c.max_wait <= Duration::zero()) return Failf("max wait time must have positive value");
  if (c.commit_interval < Duration::zero()) return Failf("commit interval must have non-negative value");
  if (c.commit_timeout <= Duration::zero()) return Failf("commit timeout must have positive value");
  if (c.session_timeout < Duration::zero()) return Failf("session timeout must have non-negative value");
  return c;
}

Properties WriterProperties(const Queue& q, const WriterConfig& c) {
  Properties p{
      {"bootstrap.servers", Join(q.hosts)},
      // Java-compatible murmur2 on the key, so equal keys share a partition
      // as with the reference client; keyless messages go anywhere.
      {"partitioner", "murmur2_random"},
      {"batch.num.messages", std::to_string(c.batch_size)},
      {"linger.ms", Millis(c.batch_timeout, 0)},
      {"acks", c.acks == Acks::kAll ? "all" : c.acks == Acks::kOne ? "1" : "0"},
      // The write timeout bounds how long a message may wait for its
      // acknowledgement, retries included, so a dead broker cannot hold a
      // writer's caller for librdkafka's five-minute default. librdkafka
      // wants it above linger.ms.
      {"message.timeout.ms", Millis(c.write_timeout, Ms(c.batch_timeout, 0) + 1)},
      // One unanswered request may use only a third of that bound. A produce
      // request waits for its answer for the lesser of this and the message's
      // time left; at the default (60 s) a connection that went silent (a
      // broker host lost, or moved to a new address, with no reset sent)
      // holds the message until its bound and fails it, with no second try.
      // Timed out here, the connection is dropped and the message sent again
      // on a new one while its bound lasts. librdkafka takes 10 ms to 300 s.
      {"socket.timeout.ms", std::to_string(std::clamp<long long>(Ms(c.write_timeout / 3, 10), 10, 300'000))},
      // Idempotence would silently change acks to all.
      {"enable.idempotence", "false"},
      {"compression.codec", "none"},
  };
  AddTransport(q, p);
  return p;
}

Properties ReaderProperties(const Queue& q, const ReaderConfig& c) {
  bool periodic = c.commit_interval > Duration::zero();
  Properties p{
      {"bootstrap.servers", Join(q.hosts)},
      {"group.id", c.group},
      {"partition.assignment.strategy", "roundrobin"},
      // A new group, and a position the topic's retention has passed, start
      // from the earliest offset still kept, so no result is skipped unread
      // (a result that comes twice is refused by its task's status).
      {"auto.offset.reset", "earliest"},
      {"isolation.level", "read_committed"},
      {"fetch.wait.max.ms", Millis(c.max_wait)},
      // librdkafka refuses less than one second here.
      {"socket.connection.setup.timeout.ms", Millis(c.dial_timeout, 1000)},
      {"broker.address.family", "any"},
      {"enable.auto.commit", periodic ? "true" : "false"},
      {"enable.auto.offset.store", "false"},
      {"enable.partition.eof", "false"},
  };
  if (periodic) p.push_back({"auto.commit.interval.ms", Millis(c.commit_interval)});
  if (c.session_timeout > Duration::zero()) {
    // Heartbeats a third of the session apart, as the client's defaults
    // are (3 s of 45 s): two may be lost before the member is dropped.
    p.push_back({"session.timeout.ms", Millis(c.session_timeout)});
    p.push_back({"heartbeat.interval.ms", Millis(c.session_timeout / 3)});
  }
  AddTransport(q, p);
  return p;
}

// ---- Writer ----

namespace {

// One synchronous write waiting for its delivery report. Shared between the
// caller and the report, so a caller that gave up leaves nothing dangling.
struct Delivery {
  // Guards `done` and `err`, which the report writes and the caller reads on different threads.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
};

// Runs on whichever thread is serving reports: the poller, the flusher or the one destroying the
// writer. The opaque pointer is the heap-held share that Write gave up when it queued the message.
void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* d = static_cast<std::shared_ptr<Delivery>*>(m->_private);
  if (!d) return;
  {
    std::lock_guard lock((*d)->mu);
    (*d)->done = true;
    (*d)->err = m->err;
  }
  (*d)->cv.notify_all();
  // Comes after the notify on purpose: the caller may see `done` and return before notify_all
  // runs, and then this share alone keeps the condition variable alive.
  delete d;
}

}  // namespace

struct Writer::Impl {
  WriterConfig config;
  rd_kafka_t* rk = nullptr;
  rd_kafka_topic_t* topic = nullptr;
  std::atomic<bool> stop{false};
  // The poller sleeps on these, not in a timed rd_kafka_poll (whose wait
  // nothing but an event ends): the client signals `events` when a report
  // is queued, the destructor signals `stopping`.
  int events = -1, stopping = -1;
  std::thread poller;  // serves delivery reports

  void Poll() {
    pollfd fds[2] = {{events, POLLIN, 0}, {stopping, POLLIN, 0}};
    while (!stop) {
      (void)::poll(fds, 2, kWriterPollMs);  // whatever woke it, the queue is served
      std::uint64_t n = 0;
      if (fds[0].revents & POLLIN) (void)!::read(events, &n, sizeof n);
      while (rd_kafka_poll(rk, 0) > 0) {
      }
    }
  }

  // Callers are synchronous: once every caller inside Write has queued its
  // message, nobody is left to fill the batch, so waiting out the batch
  // timeout would only add latency. The flusher then sends at once.
  std::mutex mu;
  std::condition_variable wake;
  int inside = 0;   // callers in Write; guarded by mu
  // Never more than `inside`, since Queued runs between a caller's Enter and its Leave.
  int queued = 0;   // of them, those whose message is queued; guarded by mu
  bool flush_wanted = false;  // guarded by mu
  std::thread flusher;

  void Enter() {
    std::lock_guard lock(mu);
    ++inside;
  }
  void Queued() {
    std::lock_guard lock(mu);
    ++queued;
    // With two callers inside, the first to queue gives 1 against 2 and nothing happens; the
    // second gives 2 against 2 and wakes the flusher.
    WakeIfAllQueued();
  }
  void Leave(bool was_queued) {
    std::lock_guard lock(mu);
    --inside;
    if (was_queued) --queued;
    // A departure can also complete the set: if two are inside, one has queued and the other
    // leaves without queueing, the counts become 1 and 1 and the waiting message should go out
    // now.
    WakeIfAllQueued();
  }
  // Call with `mu` held. The test for more than zero avoids a pointless flush when the last caller
  // leaves and both counts are 0.
  void WakeIfAllQueued() {
    if (queued > 0 && queued == inside) {
      flush_wanted = true;
      wake.notify_one();
    }
  }
  void Flush() {
    std::unique_lock lock(mu);
    while (!stop) {
      // The flag, not the notification, carries the request: one raised while the flusher is busy
      // in rd_kafka_flush stays set, and the next wait returns at once.
      wake.wait(lock, [&] { return flush_wanted || stop; });
      flush_wanted = false;
      // Released for the flush, as Enter, Queued and Leave would otherwise block until it
      // returned.
      lock.unlock();
      // Ignores the batch timeout for what is queued; returns once it is
      // delivered or after a short while, whichever comes first.
      rd_kafka_flush(rk, 10);
      lock.lock();
    }
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    wake.notify_all();
    const std::uint64_t one = 1;
    if (stopping >= 0) (void)!::write(stopping, &one, sizeof one);
    if (flusher.joinable()) flusher.join();
    if (poller.joinable()) poller.join();
    if (!rk) return;
    if (topic) rd_kafka_topic_destroy(topic);
    // Nobody waits for what is still queued: drop it, and let the reports
    // free the waiters' shares.
    rd_kafka_purge(rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_flush(rk, 1000);
    rd_kafka_destroy(rk);
    for (int fd : {events, stopping})
      if (fd >= 0) ::close(fd);
  }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::~Writer() = default;
const std::string& Writer::topic() const { return impl_->config.topic; }

Result<std::unique_ptr<Writer>> Writer::Make(const Queue& q, const WriterConfig& c) {
  auto conf = MakeConf(WriterProperties(q, c));
  if (!conf) return Fail(conf.error());
  rd_kafka_conf_set_dr_msg_cb(*conf, &OnDelivery);
  char err[512];
  auto impl = std::make_unique<Impl>();
  impl->config = c;
  impl->rk = NewClient(RD_KAFKA_PRODUCER, *conf, err, sizeof err);
  if (!impl->rk) {
    rd_kafka_conf_destroy(*conf);
    return Failf("kafka writer: {}", err);
  }
  impl->topic = rd_kafka_topic_new(impl->rk, c.topic.c_str(), nullptr);
  if (!impl->topic) return Failf("kafka writer: topic {:?}: {}", c.topic, rd_kafka_err2str(rd_kafka_last_error()));
  impl->events = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->stopping = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->events < 0 || impl->stopping < 0) return Failf("kafka writer: eventfd: {}", std::strerror(errno));
  {
    std::unique_ptr<rd_kafka_queue_t, void (*)(rd_kafka_queue_t*)> reports(rd_kafka_queue_get_main(impl->rk),
                                                                          &rd_kafka_queue_destroy);
    static constexpr std::uint64_t kOne = 1;  // an eventfd takes eight bytes at a time
    rd_kafka_queue_io_event_enable(reports.get(), impl->events, &kOne, sizeof kOne);
  }
  impl->poller = std::thread([i = impl.get()] { i->Poll(); });
  impl->flusher = std::thread([i = impl.get()] { i->Flush(); });
  return std::unique_ptr<Writer>(new Writer(std::move(impl)));
}

// Blocks until the delivery report arrives or the context's deadline passes. A deadline error
// after queueing does not mean the message was not sent: it stays with the client and may still be
// delivered, so repeating the write can produce a duplicate. Without a deadline the wait still
// ends, because message.timeout.ms forces a report.
Error Writer::Write(const Context& ctx, const Message& m) {
  impl_->Enter();
  bool queued = false;
  // Runs on every return path, so the counts stay balanced. It holds a pointer to `queued` in
  // order to see the value at the time of leaving.
  struct Leave {
    Impl* impl;
    bool* queued;
    ~Leave() { impl->Leave(*queued); }
  } leave{impl_.get(), &queued};
  auto d = std::make_shared<Delivery>();
  // A second share for the report. OnDelivery deletes it once the message is queued; until then it
  // belongs to this function.
  auto* share = new std::shared_ptr<Delivery>(d);
  rd_kafka_headers_t* hdrs = rd_kafka_headers_new(m.headers.size());
  for (const auto& h : m.headers)
    rd_kafka_header_add(hdrs, h.key.data(), static_cast<ssize_t>(h.key.size()), h.value.data(), h.value.size());
  for (;;) {
    // The copy flag makes the client duplicate the value, so `m` may go away while the message is
    // still in flight. A failed call takes over neither the headers nor the share, which lets the
    // loop pass the same ones again.
    rd_kafka_resp_err_t e = rd_kafka_producev(
        impl_->rk, RD_KAFKA_V_RKT(impl_->topic), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_KEY(m.key.data(), m.key.size()), RD_KAFKA_V_VALUE(const_cast<char*>(m.value.data()), m.value.size()),
        RD_KAFKA_V_HEADERS(hdrs), RD_KAFKA_V_OPAQUE(share), RD_KAFKA_V_END);
    if (e == RD_KAFKA_RESP_ERR_NO_ERROR) {  // the headers now belong to the message
      queued = true;
      impl_->Queued();
      break;
    }
    // A full queue drains as reports are served on the other threads, so this waits briefly and
    // retries until the context expires.
    if (e == RD_KAFKA_RESP_ERR__QUEUE_FULL && !ctx.Expired()) {
      std::this_thread::sleep_for(milliseconds(5));
      continue;
    }
    rd_kafka_headers_destroy(hdrs);
    delete share;
    // A full queue gets here only after the context has expired, so it is reported as a missed
    // deadline.
    return e == RD_KAFKA_RESP_ERR__QUEUE_FULL ? DeadlineError() : Error::New(rd_kafka_err2str(e));
  }
  std::unique_lock lock(d->mu);
  // Tested before sleeping as well, so a report that arrived before the wait began is not missed.
  auto ready = [&] { return d->done; };
  if (ctx.deadline()) {
    if (!d->cv.wait_until(lock, *ctx.deadline(), ready)) return DeadlineError();
  } else {
    d->cv.wait(lock, ready);
  }
  if (d->err != RD_KAFKA_RESP_ERR_NO_ERROR) return Error::New(rd_kafka_err2str(d->err));
  return {};
}

// ---- Reader ----

struct Reader::Impl {
  ReaderConfig config;
  rd_kafka_t* rk = nullptr;
  std::mutex mu;
  std::vector<OffsetReset> resets;  // guarded by mu
  bool closed = false;              // guarded by mu

  void Close() {
    {
      std::lock_guard lock(mu);
      if (closed || !rk) return;
      closed = true;
    }
    rd_kafka_consumer_close(rk);
  }

  ~Impl() {
    if (!rk) return;
    Close();
    rd_kafka_destroy(rk);
  }
};

namespace {

// librdkafka says an out-of-range reset only in its log, as a warning of the
// "OFFSET" facility: "[thrd:<thread>]: <topic> [<partition>]: offset reset (at offset <n>,
// broker <b>) to [cached BEGINNING offset ]<BEGINNING|n>: <reason>: <error>".
// Everything else it logs is left out, as before.
void OnReaderLog(const rd_kafka_t* rk, int level, const char* fac, const char* buf) {
  if (level > 4 || std::string_view(fac) != "OFFSET" || !buf) return;
  static const std::regex kReset(R"(^(?:\[thrd:[^\]]*\]: )?(.+) \[(-?\d+)\]: offset reset \(at offset (-?\d+)[^)]*\) to )"
                                 R"((?:cached BEGINNING offset )?(-?\d+|[A-Z]+)\b)");
  std::cmatch m;
  if (!std::regex_search(buf, m, kReset)) return;
  OffsetReset r;
  r.topic = m[1].str();
  r.partition = static_cast<std::int32_t>(std::stol(m[2].str()));
  r.from = std::stoll(m[3].str());
  const std::string to = m[4].str();
  if (!to.empty() && (std::isdigit(static_cast<unsigned char>(to[0])) != 0)) r.to = std::stoll(to);
  auto* impl = static_cast<Reader::Impl*>(rd_kafka_opaque(rk));
  if (!impl) return;
  std::lock_guard lock(impl->mu);
  impl->resets.push_back(std::move(r));
}

}  // namespace

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::~Reader() = default;
const ReaderConfig& Reader::config() const { return impl_->config; }

Result<std::unique_ptr<Reader>> Reader::Make(const Queue& q, const ReaderConfig& c) {
  auto conf = MakeConf(ReaderProperties(q, c));
  if (!conf) return Fail(conf.error());
  char err[512];
  auto impl = std::make_unique<Impl>();
  impl->config = c;
  rd_kafka_conf_set_opaque(*conf, impl.get());
  rd_kafka_conf_set_log_cb(*conf, &OnReaderLog);
  impl->rk = NewClient(RD_KAFKA_CONSUMER, *conf, err, sizeof err);
  if (!impl->rk) {
    rd_kafka_conf_destroy(*conf);
    return Failf("kafka reader: {}", err);
  }
  rd_kafka_poll_set_consumer(impl->rk);
  rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(topics, c.topic.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_resp_err_t e = rd_kafka_subscribe(impl->rk, topics);
  rd_kafka_topic_partition_list_destroy(topics);
  if (e) return Failf("kafka reader: subscribe {:?}: {}", c.topic, rd_kafka_err2str(e));
  return std::unique_ptr<Reader>(new Reader(std::move(impl)));
}

void Reader::Close() { impl_->Close(); }

std::vector<OffsetReset> Reader::TakeOffsetResets(const Context& ctx) {
  std::vector<OffsetReset> out;
  {
    std::lock_guard lock(impl_->mu);
    out.swap(impl_->resets);
  }
  for (auto& r : out) {
    if (r.to >= 0) continue;
    std::int64_t low = -1, high = -1;
    const auto until = DeadlineOf(ctx, impl_->config.commit_timeout);
    const int ms = static_cast<int>(std::max<long long>(1, duration_cast<milliseconds>(until - Clock::now()).count()));
    if (rd_kafka_query_watermark_offsets(impl_->rk, r.topic.c_str(), r.partition, &low, &high, ms) ==
        RD_KAFKA_RESP_ERR_NO_ERROR)
      r.to = low;
  }
  return out;
}

Result<Message> Reader::FetchMessage(const Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return Failf("kafka reader: closed");
  }
  const auto until = DeadlineOf(ctx, impl_->config.max_wait);
  for (;;) {
    rd_kafka_message_t* raw = rd_kafka_consumer_poll(impl_->rk, RemainingMs(until));
    if (!raw) {
      if (Clock::now() >= until) return Fail(DeadlineError());
      continue;
    }
    std::unique_ptr<rd_kafka_message_t, void (*)(rd_kafka_message_t*)> m(raw, &rd_kafka_message_destroy);
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) continue;
    if (m->err) return Fail(Error::New(rd_kafka_message_errstr(m.get())));
    Message out;
    out.topic = rd_kafka_topic_name(m->rkt);
    out.partition = m->partition;
    out.offset = m->offset;
    if (m->key) out.key.assign(static_cast<const char*>(m->key), m->key_len);
    if (m->payload) out.value.assign(static_cast<const char*>(m->payload), m->len);
    rd_kafka_headers_t* hdrs = nullptr;
    if (rd_kafka_message_headers(m.get(), &hdrs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      const char* name;
      const void* value;
      size_t size;
      for (size_t i = 0; rd_kafka_header_get_all(hdrs, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR; ++i)
        out.headers.push_back({name, value ? std::string(static_cast<const char*>(value), size) : std::string()});
    }
    return out;
  }
}

namespace {

using PartitionList = std::unique_ptr<rd_kafka_topic_partition_list_t, void (*)(rd_kafka_topic_partition_list_t*)>;
using Offsets = std::map<std::pair<std::string, std::int32_t>, std::int64_t>;

PartitionList ListOf(const Offsets& offsets) {
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(static_cast<int>(offsets.size()));
  // Adding an entry returns a pointer to it, through which the offset is set.
  for (const auto& [tp, off] : offsets) rd_kafka_topic_partition_list_add(list, tp.first.c_str(), tp.second)->offset = off;
  return PartitionList(list, &rd_kafka_topic_partition_list_destroy);
}

// Long enough for the client's own threads to take a seek in hand.
constexpr int kSeekWaitMs = 2000;

// One synchronous commit (or, with a commit interval, a store) of `list`.
Error CommitOffsets(rd_kafka_t* rk, const ReaderConfig& config, const Context& ctx,
                    rd_kafka_topic_partition_list_t* list) {
  if (config.commit_interval > Duration::zero()) {
    // Storing only notes the offsets in local memory for the next periodic commit. The context and
    // the commit timeout play no part, and a later failure at the broker is not reported here.
    rd_kafka_resp_err_t e = rd_kafka_offsets_store(rk, list);
    return e ? Error::New(rd_kafka_err2str(e)) : Error();
  }
  // A commit of our own, answered on a queue of our own, so it can be
  // waited for with a deadline.
  std::unique_ptr<rd_kafka_queue_t, void (*)(rd_kafka_queue_t*)> queue(rd_kafka_queue_new(rk),
                                                                       &rd_kafka_queue_destroy);
  rd_kafka_resp_err_t e = rd_kafka_commit_queue(rk, list, queue.get(), nullptr, nullptr);
  if (e) return Error::New(rd_kafka_err2str(e));
  const auto until = DeadlineOf(ctx, config.commit_timeout);
  for (;;) {
    rd_kafka_event_t* ev = rd_kafka_queue_poll(queue.get(), RemainingMs(until));
    if (!ev) {
      // Giving up does not cancel the request: the broker may still accept the commit.
      if (Clock::now() >= until) return DeadlineError();
      continue;
    }
    std::unique_ptr<rd_kafka_event_t, void (*)(rd_kafka_event_t*)> owned_ev(ev, &rd_kafka_event_destroy);
    if (rd_kafka_event_type(ev) != RD_KAFKA_EVENT_OFFSET_COMMIT) continue;
    if (rd_kafka_event_error(ev)) return Error::New(rd_kafka_event_error_string(ev));
    // The request can succeed as a whole while a single partition is refused, so each entry is
    // checked too.
    const rd_kafka_topic_partition_list_t* done = rd_kafka_event_topic_partition_list(ev);
    for (int i = 0; done && i < done->cnt; ++i)
      if (done->elems[i].err) return Error::New(rd_kafka_err2str(done->elems[i].err));
    return {};
  }
}

}  // namespace

Error Reader::CommitMessages(const Context& ctx, const std::vector<Message>& messages) {
  // The next offset to read, per partition.
  Offsets next;
  for (const auto& m : messages) {
    auto& o = next[{m.topic, m.partition}];
    o = std::max(o, m.offset + 1);
  }
  if (next.empty()) return {};
  Error e = CommitOffsets(impl_->rk, impl_->config, ctx, ListOf(next).get());
  // The client's position is already past these messages: without going
  // back, an uncommitted message would never be fetched again.
  if (e) Rewind(messages);
  return e;
}

void Reader::Rewind(const std::vector<Message>& messages) {
  Offsets first;
  for (const auto& m : messages) {
    auto [f, fresh] = first.try_emplace({m.topic, m.partition}, m.offset);
    if (!fresh) f->second = std::min(f->second, m.offset);
  }
  if (first.empty()) return;
  // The seek waits until no message fetched before it can still be returned.
  PartitionList back = ListOf(first);
  if (rd_kafka_error_t* err = rd_kafka_seek_partitions(impl_->rk, back.get(), kSeekWaitMs)) rd_kafka_error_destroy(err);
}

// Returns 0 when the query fails as well as when nothing is assigned.
int Reader::AssignedPartitions() {
  rd_kafka_topic_partition_list_t* list = nullptr;
  if (rd_kafka_assignment(impl_->rk, &list) != RD_KAFKA_RESP_ERR_NO_ERROR || !list) return 0;
  int n = list->cnt;
  rd_kafka_topic_partition_list_destroy(list);
  return n;
}

// ---- entry points ----

namespace {

// SASL and logging are parameters because writers and readers decide them differently; the rest is
// copied from the section and the certificate.
ConnSettings SettingsOf(const KafkaConfig& s, const ClientCert& cert, bool sasl, bool logging) {
  ConnSettings c;
  c.hosts = s.hosts;
  c.logging = logging;
  c.sasl = sasl;
  c.user_name = s.sasl_user_name;
  c.password = s.sasl_password;
  c.tls = s.ssl_enabled;
  c.ca = s.ssl_ca_cert_location;
  c.skip_verify = s.ssl_insecure_skip_verify;
  c.client_cert = cert.enabled;
  c.cert_pem = cert.cert_pem;
  c.key_pem = cert.key_pem;
  return c;
}

}  // namespace

ConnSettings WriterConnSettings(const KafkaConfig& section, const ClientCert& cert) {
  return SettingsOf(section, cert, section.sasl_enabled, section.is_logger_enabled);
}

ConnSettings ReaderConnSettings(const KafkaConfig& section, const ClientCert& cert) {
  // A client certificate replaces SASL for readers, while writers may use both. With TLS, SASL and
  // the certificate all enabled, the writer ends up with "sasl_ssl" and the reader with "ssl".
  return SettingsOf(section, cert, section.sasl_enabled && !cert.enabled, false);
}

ClientCert ClientCertOf(const KafkaSSLAuth& auth) {
  return {.enabled = auth.ssl_auth_enabled, .cert_pem = auth.ssl_auth_cert, .key_pem = auth.ssl_auth_private_key};
}

Result<std::unique_ptr<Writer>> NewWriter(const KafkaConfig& section, const ClientCert& cert,
                                          const std::string& topic_key) {
  // `topic_key` is the entry's key in the configuration; the name used at the broker is its
  // `topic_name`.
  auto it = section.topics.find(topic_key);
  if (it == section.topics.end()) return Failf("kafka topic {:?} is not configured", topic_key);
  const KafkaTopicConfig& t = it->second;
  // With one acknowledgement a write succeeds once the partition's leader has the message, without
  // waiting for replicas. The 100 ms batch timeout is an upper bound that the flusher usually cuts
  // short.
  auto wc = NewWriterConfig({.topic = t.topic_name,
                             .acks = Acks::kOne,
                             .batch_size = t.writer_batch_size,
                             .batch_timeout = milliseconds(100),
                             .write_timeout = t.writer_timeout});
  if (!wc) return Fail(wc.error());
  auto q = New(WriterConnSettings(section, cert));
  if (!q) return Fail(q.error());
  return Writer::Make(*q, *wc);
}

Result<std::unique_ptr<Reader>> NewReader(const KafkaConfig& section, const ClientCert& cert,
                                          const KafkaTopicConfig& t) {
  auto q = New(ReaderConnSettings(section, cert));
  if (!q) return Fail(q.error());
  auto rc = NewGroupReaderConfig({.topic = t.topic_name,
                                  .group = t.reader_group_name,
                                  .dial_timeout = t.reader_dial_timeout,
                                  .max_wait = t.reader_max_wait,
                                  .commit_interval = t.reader_commit_interval,
                                  .commit_timeout = t.reader_commit_timeout,
                                  .session_timeout = t.reader_session_timeout});
  if (!rc) return Fail(rc.error());
  return Reader::Make(*q, *rc);
}

}  // namespace castrel::kafka
