/*
 * Stands in for the services the worker delivers to: an HTTPS file-transfer service that asks for
 * client certificates, and a plain HTTP speech service. Each is a Backend with its own port and
 * serving thread, started only after its routes are registered. Handlers record the request and
 * copy the current faults under mu_, then wait and answer without the lock, so tests can change
 * faults or read snapshots meanwhile. AddDeliveryRoutes puts the same switches and snapshots, and
 * those of the Kafka broker, on the control server.
 */
#include "devstack/delivery.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/context.h"
#include "base/hex.h"
#include "base/process.h"
#include "devstack/kafka_broker.h"
#include "devstack/recogniser.h"
#include "devstack/serve.h"

namespace castrel::devstack {

using nlohmann::json;

// A file that cannot be opened gives an empty string, not an error.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<TestCA> MakeTestCA(const std::string& dir) {
  TestCA ca;
  ca.dir = dir;
  auto p = [&](const char* name) { return dir + "/" + name; };
  ca.ca_cert = p("ca.pem"), ca.ca_key = p("ca.key");
  ca.server_cert = p("server.pem"), ca.server_key = p("server.key");
  ca.client_cert = p("client.pem"), ca.client_key = p("client.key");
  ca.stray_key = p("stray.key");
  const std::string q = ShellQuote(dir);
  // -nodes leaves the private keys unencrypted, so that server and client can load them without a
  // passphrase prompt.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Every path below is inside `dir`, quoted once; nothing else is outside text.
  const std::string script = fmt::format(
      "set -e; cd {q}; "
      "openssl req -x509 {ec} -keyout ca.key -out ca.pem -days 2 -subj /CN=castrel-test-ca 2>/dev/null; "
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext; "
      "openssl req {ec} -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext "
      "-out server.pem 2>/dev/null; "
      "openssl req {ec} -keyout client.key -out client.csr -subj /CN=castrel-client 2>/dev/null; "
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem "
      "2>/dev/null; "
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out stray.key 2>/dev/null",
      fmt::arg("q", q), fmt::arg("ec", ec));
  // set -e ends the script at the first failing command, so a single check of the exit covers
  // every step. The error does not carry openssl's own messages, which the script discards.
  auto r = RunCommand(Context::Background().WithTimeout(std::chrono::seconds(60)), script);
  if (r.err) return Fail(Error::Wrap("making the test CA with openssl", r.err));
  return ca;
}

Backend::~Backend() { Stop(); }

// stop() makes the serving loop return and only then can the join finish; the other way round
// would wait for ever. A second call does nothing more, which matters because KelvoService stops
// itself before this destructor runs, and a Backend that never listened has neither server nor
// thread.
void Backend::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Routes must be registered before this call, as serving begins here. Binding comes first and on
// the caller's thread, so a failure can be returned and port_ is known, and the URLs complete, by
// the time it succeeds. An SSL server whose certificates did not load is caught by is_valid().
Error Backend::Listen(std::unique_ptr<httplib::Server> server, const std::string& host) {
  server_ = std::move(server);
  if (!server_->is_valid()) return Error::New("the server could not be set up (certificates?)");
  port_ = server_->bind_to_any_port(host);
  if (port_ <= 0) return Error::Format("cannot listen on {}", host);
  thread_ = ServeAfterBind(*server_);
  return {};
}

namespace {

// Sleeps on the thread of the one request being answered. KelvoService has its own loop instead,
// since its wait must end early on shutdown.
void Delay(std::chrono::milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

// The names are those that POST /sfp/faults reads, so an answer can be posted back to restore the
// same faults.
json FaultsJson(const SfpService::Faults& f) {
  return {{"upload_status", f.upload_status},     {"status_code", f.status_code},
          {"complete_after_ms", f.complete_after.count()}, {"pending_queries", f.pending_queries},
          {"never_complete", f.never_complete},
          {"status_body", f.status_body},         {"answer_delay_ms", f.answer_delay.count()}};
}

}  // namespace

Result<std::unique_ptr<SfpService>> SfpService::Start(const TestCA& ca, const std::string& host) {
  std::unique_ptr<SfpService> s(new SfpService());
  s->host_ = host;
  // Passing the CA as the third argument makes httplib demand a client certificate signed by it,
  // so a client without one fails in the handshake and never reaches the routes.
  auto server = std::make_unique<httplib::SSLServer>(ca.server_cert.c_str(), ca.server_key.c_str(),
                                                     ca.ca_cert.c_str());
  // The handlers keep this plain pointer. The object is on the heap, so its address stays the same
  // when the unique_ptr is returned.
  SfpService* self = s.get();
  server->Put(R"(/upload)", [self](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& body) {
    // file_size is kept as the text the client sent, while the bytes are counted below, so a test
    // can compare the claim with what arrived.
    SfpUpload u{req.get_header_value("uuid"), req.get_header_value("file_name"),
                req.get_header_value("file_size"), req.get_header_value("Content-Type")};
    // Streamed through a digest: the body is never held whole.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    body([&](const char* data, size_t n) {
      EVP_DigestUpdate(md.get(), data, n);
      u.bytes += n;
      return true;
    });
    unsigned char digest[32];
    EVP_DigestFinal_ex(md.get(), digest, nullptr);
    u.sha256 = EncodeHex(std::string_view(reinterpret_cast<char*>(digest), 32));
    Faults f;
    {
      // Taken only after the whole body has been read, so a slow upload does not block other
      // requests. The uuid is used as a key before the struct is moved away. A repeated uuid
      // restarts its transfer, with zero queries and a new time, but both uploads stay in the
      // list.
      std::lock_guard lock(self->mu_);
      f = self->faults_;
      self->transfers_[u.uuid] = {std::chrono::steady_clock::now()};
      self->uploads_.push_back(std::move(u));
    }
    // The lock is already released and f is a copy, so a long delay holds up this answer alone.
    Delay(f.answer_delay);
    res.status = f.upload_status;
    res.set_content(f.upload_status < 400 ? "{\"status\":\"UPLOADED\"}" : "{\"status\":\"REFUSED\"}",
                    "application/json");
  });
  server->Get(R"(/status/([^/]+))", [self](const httplib::Request& req, httplib::Response& res) {
    Faults f;
    bool complete = false;
    {
      std::lock_guard lock(self->mu_);
      f = self->faults_;
      ++self->status_queries_;
      auto it = self->transfers_.find(req.matches[1]);
      if (it != self->transfers_.end()) {
        Transfer& t = it->second;
        // Counts the queries before this one. With pending_queries at 2, the first two see 0 and 1
        // and answer IN_PROGRESS; the third sees 2 and may complete, provided complete_after has
        // also passed since the upload. A uuid never uploaded stays IN_PROGRESS.
        const int answered = t.queries++;
        complete = !f.never_complete && answered >= f.pending_queries &&
                   std::chrono::steady_clock::now() - t.uploaded_at >= f.complete_after;
      }
    }
    Delay(f.answer_delay);
    res.status = f.status_code;
    // A set body replaces the JSON as it stands, which lets a test send an answer the client
    // cannot parse. The query has been counted all the same.
    if (!f.status_body.empty()) return res.set_content(f.status_body, "text/plain");
    res.set_content(fmt::format("{{\"uuid\":\"{}\",\"state\":\"{}\"}}", std::string(req.matches[1]),
                                complete ? "TRANSFER_COMPLETED" : "IN_PROGRESS"),
                    "application/json");
  });
  if (Error e = s->Listen(std::move(server), host)) return Fail(Error::Wrap("sfp service", e));
  return s;
}

std::string SfpService::upload_url() const { return fmt::format("https://{}:{}/upload", host_, port_); }
// The %s is left in the result on purpose: fmt gives it no meaning, and whoever uses the address
// puts the uuid there.
std::string SfpService::status_url() const { return fmt::format("https://{}:{}/status/%s", host_, port_); }

void SfpService::SetFaults(const Faults& f) {
  std::lock_guard lock(mu_);
  faults_ = f;
}

// Returns a copy, because handlers may append to the list as soon as the lock is released.
std::vector<SfpUpload> SfpService::uploads() {
  std::lock_guard lock(mu_);
  return uploads_;
}

int SfpService::status_queries() {
  std::lock_guard lock(mu_);
  return status_queries_;
}

// One lock covers the whole answer, so uploads, counter and faults belong to the same moment. It
// reads the fields directly, since uploads() and status_queries() take mu_ themselves.
json SfpService::Snapshot() {
  std::lock_guard lock(mu_);
  json ups = json::array();
  for (const auto& u : uploads_)
    ups.push_back({{"uuid", u.uuid}, {"file_name", u.file_name}, {"file_size", u.file_size},
                   {"content_type", u.content_type}, {"bytes", u.bytes}, {"sha256", u.sha256}});
  return {{"upload_url", upload_url()}, {"status_url", status_url()}, {"uploads", ups},
          {"status_queries", status_queries_}, {"faults", FaultsJson(faults_)}};
}

// `recogniser` may be null; the service then gives fixed answers. When given, it is held as a
// plain pointer and must stay alive while this service uses it.
Result<std::unique_ptr<KelvoService>> KelvoService::Start(const std::string& host, Recogniser* recogniser) {
  std::unique_ptr<KelvoService> k(new KelvoService());
  k->host_ = host;
  k->recogniser_ = recogniser;
  k->lifeline_ = std::make_shared<Lifeline>();
  auto server = std::make_unique<httplib::Server>();
  KelvoService* self = k.get();
  auto serve = [self](const httplib::Request& req, httplib::Response& res, bool start) {
    Faults f;
    {
      std::lock_guard lock(self->mu_);
      f = self->faults_;
      // Recorded before the wait, so a test can see that a request arrived while its answer is
      // still held back.
      self->requests_.push_back({req.method, req.path, req.get_header_value("Content-Type"),
                                 req.get_header_value("accept"), req.body});
    }
    // Waits in steps of 10 ms and watches closing_, so that a delay of a minute does not keep the
    // destructor waiting for this handler.
    for (auto until = std::chrono::steady_clock::now() + f.answer_delay;
         !self->closing_.load() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.status = f.status;
    // A body set as a fault wins, then the recogniser's answer, then a fixed one. A fault that
    // sets only the status does not keep the recogniser from starting.
    std::string body = start ? f.start_body : f.check_body;
    if (body.empty() && self->recogniser_)
      body = start ? self->StartRecognition(req.body) : self->RecognitionState(req.matches[1]);
    if (body.empty()) {
      body = start ? R"({"request_id":"kelvo-1","status":"OK","detail":""})"
                   : R"({"request_id":"kelvo-1","status":"IN_PROGRESS","error":""})";
    }
    res.set_content(body, "application/json");
  };
  server->Post("/ai/start_text_recognising_task",
               [serve](const httplib::Request& req, httplib::Response& res) { serve(req, res, true); });
  server->Get(R"(/ai/check_task/([^/]+)/([^/]+))",
              [serve](const httplib::Request& req, httplib::Response& res) { serve(req, res, false); });
  if (Error e = k->Listen(std::move(server), host)) return Fail(Error::Wrap("kelvo service", e));
  return k;
}

// The order matters. closing_ releases handlers that are waiting, Stop ends the server so that no
// new recognition can be submitted, and the lifeline is closed last, while the members still
// exist, because recognition callbacks touch them only through it.
KelvoService::~KelvoService() {
  closing_ = true;
  Stop();
  lifeline_->Close();
}

std::string KelvoService::StartRecognition(const std::string& body) {
  json req = json::parse(body, nullptr, false);
  // Reading with a null default makes a missing field and one of the wrong type fail the same
  // is_string test, without an exception. The refusal is told by the status text in the body; the
  // HTTP status stays the one the faults set.
  if (!req.is_object() || !req.value("record_id", json()).is_string() || !req.value("uri", json()).is_string())
    return json{{"request_id", ""}, {"status", "ERROR"}, {"detail", "want {\"record_id\", \"uri\", \"steps\"}"}}.dump();
  const std::string record = req["record_id"], wav = req["uri"];
  std::string id;
  {
    // The entry is stored before Submit, so the callback finds it, and the lock ends before
    // Submit, because the callback takes mu_ too.
    std::lock_guard lock(mu_);
    // The subtitles and the summary of one package start it twice: one
    // recognition answers both.
    auto it = recognitions_.find(record);
    // The same record and WAV get the earlier id back while that recognition runs or after it
    // completed. A failed one, or another WAV, gets a new id that replaces the entry.
    if (it != recognitions_.end() && it->second.uri == wav && it->second.status != "FAILED")
      return json{{"request_id", it->second.request_id}, {"status", "OK"}, {"detail", ""}}.dump();
    id = fmt::format("kelvo-{}", next_request_++);
    recognitions_[record] = {id, wav, "IN_PROGRESS", ""};
  }
  // The results go beside the WAV, where the worker's checker looks for them.
  const std::string dir = wav.rfind('/') == std::string::npos ? "" : wav.substr(0, wav.rfind('/') + 1);
  Recogniser* rec = recogniser_;
  // The callback may run long after this call, so it holds copies and a share of the lifeline. For
  // "a/b/x.wav" dir is "a/b/"; without a slash it is empty.
  rec->Submit("kelvo " + record, wav, [this, rec, life = lifeline_, record, id, dir](const RecognitionOutcome& o) {
    Error err = o.err;
    if (!err && !rec->store()) err = Error::New("no speech store configured");
    // Each step runs only if the ones before it succeeded. The status changes after both files are
    // written, so a client that sees COMPLETED can go and read them.
    if (!err) err = PutText(*rec->store(), dir + "summary.json", SummaryJson(o.entries).dump());
    if (!err) err = PutText(*rec->store(), dir + "asr.json", json{{"data", EntriesJson(o.entries)}}.dump());
    life->Run([&] {
      std::lock_guard lock(mu_);
      auto& r = recognitions_[record];
      // The id is compared because a newer start may have replaced the entry meanwhile; a late
      // result must not overwrite that one's state. The comma keeps both assignments under the if.
      if (r.request_id == id) r.status = err ? "FAILED" : "COMPLETED", r.error = err ? err.message() : "";
    });
  });
  return json{{"request_id", id}, {"status", "OK"}, {"detail", ""}}.dump();
}

// Entries are found by the record_id given at the start, not by request_id. One that was never
// started is reported as UNKNOWN in the body rather than by an HTTP error.
std::string KelvoService::RecognitionState(const std::string& record_file_id) {
  std::lock_guard lock(mu_);
  auto it = recognitions_.find(record_file_id);
  if (it == recognitions_.end())
    return json{{"request_id", ""}, {"status", "UNKNOWN"}, {"error", "no recognition was started for " + record_file_id}}
        .dump();
  return json{{"request_id", it->second.request_id}, {"status", it->second.status}, {"error", it->second.error}}.dump();
}

std::string KelvoService::address() const { return fmt::format("http://{}:{}", host_, port_); }

void KelvoService::SetFaults(const Faults& f) {
  std::lock_guard lock(mu_);
  faults_ = f;
}

std::vector<KelvoRequest> KelvoService::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

json KelvoService::Snapshot() {
  std::lock_guard lock(mu_);
  json reqs = json::array();
  for (const auto& r : requests_)
    reqs.push_back({{"method", r.method}, {"path", r.path}, {"content_type", r.content_type},
                    {"accept", r.accept}, {"body", r.body}});
  return {{"address", address()}, {"requests", reqs},
          {"faults", {{"status", faults_.status}, {"start_body", faults_.start_body},
                      {"check_body", faults_.check_body}, {"answer_delay_ms", faults_.answer_delay.count()}}}};
}

// A null service simply gets no routes. The handlers copy the plain pointers, so the services must
// outlive the control server's handling of requests.
void AddDeliveryRoutes(httplib::Server& control, KafkaBroker* kafka, SfpService* sfp, KelvoService* kelvo) {
  auto answer = [](httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(2) + "\n", "application/json");
  };
  using std::chrono::milliseconds;
  if (kafka) {
    control.Get("/kafka", [=](const httplib::Request&, httplib::Response& res) {
      answer(res, 200, {{"bootstrap", kafka->bootstrap()}, {"down", kafka->down()}, {"delay_ms", kafka->round_trip_delay()}});
    });
    control.Post("/kafka/topics", [=](const httplib::Request& req, httplib::Response& res) {
      json b = json::parse(req.body, nullptr, false);
      if (!b.is_object() || !b.value("name", json()).is_string())
        return answer(res, 400, {{"error", "want {\"name\": text, \"partitions\": number}"}});
      // Without "partitions" the topic gets one. The answer repeats the request's body, so a
      // default used here does not show in it.
      Error e = kafka->CreateTopic(b["name"].get<std::string>(), b.value("partitions", 1));
      if (e) return answer(res, 400, {{"error", e.message()}});
      answer(res, 201, b);
    });
    control.Post("/kafka/faults", [=](const httplib::Request& req, httplib::Response& res) {
      json b = json::parse(req.body, nullptr, false);
      if (!b.is_object()) return answer(res, 400, {{"error", "the body is not a JSON object"}});
      // Each switch changes only when the body names it: an outage keeps
      // the delay set before it, and a delay set during one keeps it.
      Error e;
      if (b.contains("down")) {
        if (!b["down"].is_boolean()) return answer(res, 400, {{"error", "\"down\" is true or false"}});
        e = kafka->SetDown(b["down"].get<bool>());
      }
      // Skipped when the outage switch failed, so that its error is the one reported.
      if (!e && b.contains("delay_ms")) {
        if (!b["delay_ms"].is_number_integer() || b["delay_ms"].get<int>() < 0)
          return answer(res, 400, {{"error", "\"delay_ms\" is a whole number of milliseconds"}});
        e = kafka->SetRoundTripDelay(b["delay_ms"].get<int>());
      }
      if (e) return answer(res, 400, {{"error", e.message()}});
      // Read back from the broker, so the answer also shows a switch that the request did not
      // name.
      answer(res, 200, {{"down", kafka->down()}, {"delay_ms", kafka->round_trip_delay()}});
    });
  }
  if (sfp) {
    control.Get("/sfp", [=](const httplib::Request&, httplib::Response& res) { answer(res, 200, sfp->Snapshot()); });
    control.Post("/sfp/faults", [=](const httplib::Request& req, httplib::Response& res) {
      json b = json::parse(req.body, nullptr, false);
      if (!b.is_object()) return answer(res, 400, {{"error", "the body is not a JSON object"}});
      // Unlike the Kafka switches, this replaces the whole set: a field the body leaves out
      // returns to its normal value. {"pending_queries": 2} therefore also clears an earlier
      // delay, and {} clears everything.
      SfpService::Faults f;
      f.upload_status = b.value("upload_status", 200);
      f.status_code = b.value("status_code", 200);
      f.complete_after = milliseconds(b.value("complete_after_ms", 0));
      f.pending_queries = b.value("pending_queries", 0);
      f.never_complete = b.value("never_complete", false);
      f.status_body = b.value("status_body", "");
      f.answer_delay = milliseconds(b.value("answer_delay_ms", 0));
      sfp->SetFaults(f);
      answer(res, 200, FaultsJson(f));
    });
  }
  if (kelvo) {
    control.Get("/kelvo", [=](const httplib::Request&, httplib::Response& res) {
      answer(res, 200, kelvo->Snapshot());
    });
    control.Post("/kelvo/faults", [=](const httplib::Request& req, httplib::Response& res) {
      json b = json::parse(req.body, nullptr, false);
      if (!b.is_object()) return answer(res, 400, {{"error", "the body is not a JSON object"}});
      // Also a full replacement. Leaving out start_body or check_body gives that answer back to
      // the recogniser, or to the fixed text when there is none.
      KelvoService::Faults f;
      f.status = b.value("status", 200);
      f.start_body = b.value("start_body", "");
      f.check_body = b.value("check_body", "");
      f.answer_delay = milliseconds(b.value("answer_delay_ms", 0));
      kelvo->SetFaults(f);
      answer(res, 200, kelvo->Snapshot()["faults"]);
    });
  }
}

}  // namespace castrel::devstack
