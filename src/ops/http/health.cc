#include "ops/http/health.h"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace castrel {

const char* const kComponentNotInitialized = "component not initialized";

S3HealthCheckService::S3HealthCheckService(std::shared_ptr<StoreProbe> probe, std::string error_status,
                                           std::shared_ptr<const Logger> logger, Timing timing)
    : probe_(std::move(probe)),
      error_status_(std::move(error_status)),
      logger_((logger ? logger : NopLogger())->Named("HealthCheck")),
      timing_(timing) {}

S3HealthCheckService::~S3HealthCheckService() {
  if (prober_.joinable()) prober_.join();
}

Error S3HealthCheckService::Check() {
  if (!probe_) return Error::New(kComponentNotInitialized);
  const auto now = std::chrono::steady_clock::now();
  bool online = false;
  {
    std::unique_lock lock(mu_);
    if (now < cached_until_) return {};
    if (!probing_) {
      // The previous probe has finished (probing_ is cleared as its last act).
      if (prober_.joinable()) prober_.join();
      probing_ = true;
      const auto generation = ++started_;
      prober_ = std::thread([this, generation] {
        Error err = probe_->Check(timing_.probe_deadline);
        std::lock_guard lock(mu_);
        last_online_ = !err;
        if (!err) cached_until_ = std::chrono::steady_clock::now() + timing_.cache_ttl;
        finished_ = generation;
        probing_ = false;
        cv_.notify_all();
      });
    }
    // Wait for the probe in flight (ours or one a concurrent request started),
    // never past our own deadline: a hung store answers "offline".
    const auto wanted = started_;
    if (cv_.wait_until(lock, now + timing_.probe_deadline, [&] { return finished_ >= wanted; }))
      online = last_online_;
  }
  if (online) return {};
  logger_->Error("s3 connection failed", {{"store", probe_->id()}});
  return Error::New("s3 connection failed");
}

void S3HealthCheckService::ForgetSuccess() {
  std::lock_guard lock(mu_);
  cached_until_ = {};
}

void ExtendedHealthCheckService::ForgetSuccesses() {
  for (const auto& c : components_) c->ForgetSuccess();
}

ExtendedHealthCheckService::ExtendedHealthCheckService(std::vector<std::shared_ptr<MonitoredService>> components,
                                                       std::shared_ptr<const Logger> logger)
    : components_(std::move(components)), logger_(logger ? std::move(logger) : NopLogger()) {
  if (components_.empty()) logger_->Warn("No components provided to ExtendedHealthCheckService");
}

Readiness ExtendedHealthCheckService::CheckReady() const {
  std::mutex mu;
  std::string status = "OK";               // guarded by mu
  std::vector<std::string> errors;         // guarded by mu
  std::map<std::string, bool> health;      // guarded by mu
  errors.reserve(components_.size());

  auto check = [&](const std::shared_ptr<MonitoredService>& c) {
    Error err = c->Check();
    if (err && err.message() == kComponentNotInitialized) return;
    std::lock_guard lock(mu);
    // Components may share a name (every store is "S3"): one failure makes
    // the member false, and a later success never turns it back.
    health.try_emplace(c->Name(), true);
    if (!err) return;
    errors.push_back(fmt::format("{}: {}", c->Name(), err.message()));
    health[c->Name()] = false;
    auto level = c->ErrorStatus();
    if (level == "WARN" && status != "FAIL") status = "WARN";
    if (level == "FAIL") status = "FAIL";
  };
  {
    std::vector<std::jthread> workers;
    workers.reserve(components_.size());
    for (const auto& c : components_) {
      try {
        workers.emplace_back(check, std::cref(c));
      } catch (const std::system_error&) {
        check(c);  // no thread to spare: check inline
      }
    }
  }  // joined: every check is bounded by its probe deadline

  // Members in byte order, as a map encodes them: {"S3":true,"errors":[]}.
  std::map<std::string, nlohmann::ordered_json> members;
  members["errors"] = errors;
  for (const auto& [name, ok] : health) members[name] = ok;
  nlohmann::ordered_json health_json = nlohmann::ordered_json::object();
  for (auto& [name, value] : members) health_json[name] = std::move(value);
  nlohmann::ordered_json body;
  body["status"] = status;
  body["health"] = std::move(health_json);
  Readiness r;
  r.http_status = status == "FAIL" ? 504 : 200;
  r.body = body.dump();
  return r;
}

}  // namespace castrel
