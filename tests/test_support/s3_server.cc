/*
 * Runs a test S3 server by calling a shell script, one short-lived child process per command, with
 * a temporary state directory as the link between commands. Start makes that directory and has the
 * script listen on port 0; what the script prints becomes the endpoint that Config hands out. Stop
 * and Restart follow the running flag, and the destructor stops the server before it deletes the
 * directory.
 */
#include "test_support/s3_server.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "test_support/build_dirs.h"
#include "test_support/subprocess.h"

namespace castrel::testing {

std::string S3TestServer::ScriptPath() { return testing::SourceDir() + "/tools/s3server/s3server.sh"; }

// `args` must not be empty, as the error texts name its first element. `out` may be null and is
// written only on status 0.
Error S3TestServer::Run(const std::vector<std::string>& args, std::string* out) {
  ChildProcess::Options o;
  o.args = {"/bin/bash", ScriptPath()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"S3SERVER_ACCESS_KEY", access_key_},
           {"S3SERVER_SECRET_KEY", secret_key_},
           {"S3SERVER_TLS", tls_ ? "1" : "0"},
           {"S3SERVER_REQUIRE_CHECKSUM", require_checksum_ ? "1" : "0"},
           {"S3SERVER_LOG_REQUESTS", log_requests_ ? "1" : "0"},
           {"S3SERVER_OWNER_PID", std::to_string(::getpid())}};
  ChildProcess child(std::move(o));
  // Wait kills what is left in the script's process group once the script exits, so a server
  // outlives this call only in a group of its own.
  auto status = child.Wait(std::chrono::seconds(90));
  if (!status) return Error::Format("s3server {}: no answer after 90 s", args.front());
  if (*status != 0)
    return Error::Format("s3server {}: status {}: {}", args.front(), *status, child.Stderr());
  if (out) *out = child.Stdout();
  return {};
}

Result<std::unique_ptr<S3TestServer>> S3TestServer::Start(Options options) {
  std::unique_ptr<S3TestServer> s(new S3TestServer());
  s->tls_ = options.tls;
  s->require_checksum_ = options.require_checksum;
  s->log_requests_ = options.log_requests;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/castrel-s3-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return Failf("mkdtemp {}: {}", tmpl, std::strerror(errno));
  // Set before Listen, so that when listening fails, destroying `s` removes the directory.
  s->state_dir_ = tmpl;
  s->buckets_ = std::move(options.buckets);
  if (auto err = s->Listen("0")) return Fail(err);
  return s;
}

Error S3TestServer::Listen(const std::string& port) {
  std::vector<std::string> args = {"start", port, state_dir_};
  args.insert(args.end(), buckets_.begin(), buckets_.end());
  std::string out;
  // Set before the script runs, so that a start that fails or times out is still followed by a
  // stop from the destructor.
  running_ = true;
  if (auto err = Run(args, &out)) return err;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  endpoint_ = out;
  return {};
}

std::string S3TestServer::RequestLog() const { return ReadFile(state_dir_ + "/log"); }

long long S3TestServer::Requests() const {
  // One line per request answered: 's3front: "GET /bucket/key HTTP/1.1" 200 -'.
  const std::string log = RequestLog();
  long long n = 0;
  for (size_t at = log.find("s3front: \""); at != std::string::npos; at = log.find("s3front: \"", at + 1)) ++n;
  return n;
}

Error S3TestServer::Restart() {
  if (running_) return {};
  const std::string before = endpoint_;
  if (auto err = Listen(before.substr(before.rfind(':') + 1))) return err;
  if (endpoint_ != before) return Error::Format("s3server restarted on {}, not on {}", endpoint_, before);
  return {};
}

S3TestServer::~S3TestServer() {
  (void)Stop();  // nothing to tell a destructor's caller; the process ends either way
  if (!state_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(state_dir_, ec);
  }
}

Error S3TestServer::Stop() {
  if (!running_) return {};
  // Cleared before the script runs, so a stop that fails is not tried again by the destructor.
  running_ = false;
  return Run({"stop", state_dir_}, nullptr);
}

// An outage leaves running_ set, so Restart returns at once and does not end it.
Error S3TestServer::BeginOutage() { return Run({"outage", state_dir_, "begin"}, nullptr); }

Error S3TestServer::EndOutage() { return Run({"outage", state_dir_, "end"}, nullptr); }

Error S3TestServer::CreateBucket(const std::string& name) { return Run({"bucket", state_dir_, name}, nullptr); }

S3Config S3TestServer::Config(const std::string& bucket) const {
  S3Config c;
  c.host = endpoint_;
  c.access_key = access_key_;
  c.secret_key = secret_key_;
  c.bucket_name = bucket;
  c.use_ssl = tls_;
  c.insecure_skip_verify = tls_;
  return c;
}

}  // namespace castrel::testing
