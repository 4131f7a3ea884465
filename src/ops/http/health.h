// Readiness checks of the components the worker depends on (the object
// stores): concurrent checks, a success cache per store, and one probe in
// flight per store however many readiness requests arrive at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "ops/logging/logger.h"
#include "ports/store_probe.h"

namespace castrel {

// "component not initialized": the component has nothing to check.
extern const char* const kComponentNotInitialized;

class MonitoredService {
 public:
  virtual ~MonitoredService() = default;
  virtual Error Check() = 0;
  virtual std::string ErrorStatus() const = 0;  // "WARN" or "FAIL"
  virtual std::string Name() const = 0;
  // A cached success is no longer trusted (a call saw the component fail).
  virtual void ForgetSuccess() {}
};

// One object store ("S3"). A success is cached for 10 s; failures are not.
class S3HealthCheckService final : public MonitoredService {
 public:
  struct Timing {
    std::chrono::milliseconds probe_deadline{3000};
    std::chrono::milliseconds cache_ttl{10000};
  };

  S3HealthCheckService(std::shared_ptr<StoreProbe> probe, std::string error_status,
                       std::shared_ptr<const Logger> logger, Timing timing);
  S3HealthCheckService(std::shared_ptr<StoreProbe> probe, std::string error_status,
                       std::shared_ptr<const Logger> logger)
      : S3HealthCheckService(std::move(probe), std::move(error_status), std::move(logger), Timing{}) {}
  // Waits for a probe still running (bounded by the probe's own deadline).
  ~S3HealthCheckService() override;

  Error Check() override;
  std::string ErrorStatus() const override { return error_status_; }
  std::string Name() const override { return "S3"; }
  void ForgetSuccess() override;

 private:
  std::shared_ptr<StoreProbe> probe_;
  std::string error_status_;
  std::shared_ptr<const Logger> logger_;  // "HealthCheck"
  Timing timing_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point cached_until_{};  // guarded by mu_
  bool probing_ = false;                                  // guarded by mu_
  std::uint64_t started_ = 0, finished_ = 0;              // probe generations, guarded by mu_
  bool last_online_ = false;                              // guarded by mu_
  std::thread prober_;  // the current or last probe
};

struct Readiness {
  int http_status = 200;  // 504 when a "FAIL" component failed
  std::string body;  // HCResponse as JSON text: {"status":..., "health":{...}}
};

class ExtendedHealthCheckService {
 public:
  ExtendedHealthCheckService(std::vector<std::shared_ptr<MonitoredService>> components,
                             std::shared_ptr<const Logger> logger);
  Readiness CheckReady() const;
  void ForgetSuccesses();

 private:
  std::vector<std::shared_ptr<MonitoredService>> components_;
  std::shared_ptr<const Logger> logger_;
};

}  // namespace castrel
