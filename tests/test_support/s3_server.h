// A real, signature-checking S3 server for tests (tools/s3server): started on
// a free loopback port with the given buckets, stopped by the destructor.
// The server also exits by itself when the test process dies, so a crashed
// test leaves nothing running.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace castrel::testing {

class S3TestServer {
 public:
  struct Options {
    std::vector<std::string> buckets;  // names of 3 to 63 characters
    bool tls = false;                  // HTTPS with a self-signed certificate
    // Refuse request bodies that carry no checksum, so every upload a test
    // makes is checked.
    bool require_checksum = true;
    // Log every request answered, so that Requests() can count them.
    bool log_requests = false;
  };

  static Result<std::unique_ptr<S3TestServer>> Start(Options options);
  ~S3TestServer();
  S3TestServer(const S3TestServer&) = delete;
  S3TestServer& operator=(const S3TestServer&) = delete;

  // Stops the server; later requests fail to connect. Safe to repeat.
  Error Stop();
  // Starts a stopped server again on the same port with its buckets, empty:
  // the objects lived in the stopped process.
  Error Restart();
  // A simulated outage: while it lasts every connection is closed
  // unanswered; the objects are kept.
  Error BeginOutage();
  Error EndOutage();
  // Creates a bucket through the server, with signed requests.
  Error CreateBucket(const std::string& name);

  const std::string& endpoint() const { return endpoint_; }  // "127.0.0.1:port"
  const std::string& access_key() const { return access_key_; }
  const std::string& secret_key() const { return secret_key_; }
  bool tls() const { return tls_; }
  // A store entry for `bucket` on this server (TLS verification skipped).
  S3Config Config(const std::string& bucket) const;

  // Requests answered so far (with `log_requests`; 0 without), since the
  // server was started or last restarted.
  long long Requests() const;
  // The server's log: with `log_requests`, one line per request answered,
  // 's3front: "GET /bucket/key HTTP/1.1" 200 -'.
  std::string RequestLog() const;

  static std::string ScriptPath();

 private:
  S3TestServer() = default;
  Error Run(const std::vector<std::string>& args, std::string* out);
  // Starts the server on `port` ("0": one the kernel picks).
  Error Listen(const std::string& port);

  std::string state_dir_;
  std::vector<std::string> buckets_;
  std::string endpoint_;
  std::string access_key_ = "castrel-test-access";
  std::string secret_key_ = "castrel-test-secret";
  bool tls_ = false;
  bool require_checksum_ = true;
  bool log_requests_ = false;
  bool running_ = false;
};

}  // namespace castrel::testing
