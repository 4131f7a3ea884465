// The recognition back ends of the local stack: the SFP file drop over HTTPS
// with client certificates (a throw-away CA made with the openssl tool) and
// the kelvo service over HTTP. Each records what it received and takes
// injected faults. Used by castrel-devstack and, in-process, by tests.
#pragma once

#include <atomic>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace castrel::devstack {

// PEM files of a test CA, a server certificate for localhost/127.0.0.1 and a
// client certificate, all signed by the CA, plus a key that matches neither.
struct TestCA {
  std::string dir;
  std::string ca_cert, ca_key;
  std::string server_cert, server_key;
  std::string client_cert, client_key;
  std::string stray_key;
};

// Makes the files in `dir` (which must exist) with the openssl tool.
Result<TestCA> MakeTestCA(const std::string& dir);

std::string ReadText(const std::string& path);

// An HTTP(S) server on a port of its own, serving on its own thread.
class Backend {
 public:
  virtual ~Backend();
  int port() const { return port_; }

 protected:
  Error Listen(std::unique_ptr<httplib::Server> server, const std::string& host);
  // Stops serving and waits for the serving thread; derived classes call it
  // first in their destructors, so no request reaches a half-destroyed object.
  void Stop();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

struct SfpUpload {
  std::string uuid, file_name, file_size, content_type;  // the headers as received
  std::uint64_t bytes = 0;                                // body length
  std::string sha256 = {};                                // of the body, hex
};

class SfpService final : public Backend {
 public:
  struct Faults {
    int upload_status = 200;  // answer to every upload
    int status_code = 200;    // answer to every status query
    // A status query answers "COMPLETED" once this long has passed since
    // the upload of its identifier.
    std::chrono::milliseconds complete_after{0};
    // ... and once this many status queries of it have answered in progress.
    int pending_queries = 0;
    bool never_complete = false;
    std::string status_body = {};           // when set, answered instead
    std::chrono::milliseconds answer_delay{0};  // before every answer
  };

  // HTTPS on host:0, requiring a client certificate signed by the CA.
  static Result<std::unique_ptr<SfpService>> Start(const TestCA& ca, const std::string& host = "127.0.0.1");

  std::string upload_url() const;  // https://127.0.0.1:<port>/upload
  std::string status_url() const;  // https://127.0.0.1:<port>/status/%s

  void SetFaults(const Faults& f);
  std::vector<SfpUpload> uploads();
  int status_queries();
  nlohmann::json Snapshot();

 private:
  SfpService() = default;
  std::string host_;
  std::mutex mu_;
  Faults faults_;
  std::vector<SfpUpload> uploads_;
  struct Transfer {
    std::chrono::steady_clock::time_point uploaded_at;
    int queries = 0;  // status queries of it answered so far
  };
  std::map<std::string, Transfer> transfers_;  // by identifier, the last upload of each
  int status_queries_ = 0;
};

struct KelvoRequest {
  std::string method, path, content_type, accept, body;
};

class Recogniser;
class Lifeline;

class KelvoService final : public Backend {
 public:
  struct Faults {
    int status = 200;                 // HTTP status of every answer
    std::string start_body = {};      // answer to a start request; default: status "OK"
    std::string check_body = {};      // answer to a state query; default: status "IN_PROGRESS"
    std::chrono::milliseconds answer_delay{0};
  };

  // With a recogniser, a start request recognises the package's WAV and
  // stores the result beside it ("asr.json", "summary.json"), and the state
  // query answers that recognition's state ("UNKNOWN" for a record file
  // never started). Without one, starts are only accepted and recorded.
  static Result<std::unique_ptr<KelvoService>> Start(const std::string& host = "127.0.0.1",
                                                     Recogniser* recogniser = nullptr);
  ~KelvoService() override;
  std::string address() const;  // http://127.0.0.1:<port>

  void SetFaults(const Faults& f);
  std::vector<KelvoRequest> requests();
  nlohmann::json Snapshot();

 private:
  struct Recognition {
    std::string request_id, uri, status, error;
  };
  KelvoService() = default;
  std::string StartRecognition(const std::string& body);
  std::string RecognitionState(const std::string& record_file_id);

  std::string host_;
  Recogniser* recogniser_ = nullptr;
  std::shared_ptr<Lifeline> lifeline_;
  std::atomic<bool> closing_{false};  // ends delayed answers, so stopping never waits for them
  std::mutex mu_;
  Faults faults_;
  std::vector<KelvoRequest> requests_;
  std::map<std::string, Recognition> recognitions_;  // by record file id
  int next_request_ = 1;
};

class KafkaBroker;

// The control routes of the back ends (see the README): /kafka, /sfp,
// /kelvo and their faults. Any may be absent.
void AddDeliveryRoutes(httplib::Server& control, KafkaBroker* kafka, SfpService* sfp, KelvoService* kelvo);

}  // namespace castrel::devstack
