// The SFP file-drop client: a package archive is PUT to the drop over HTTPS
// with a client certificate, then the drop's status is polled until it
// reports "COMPLETED". Every request ends by the caller's deadline; the
// waits between status queries end early at the caller's deadline or the
// stop (SfpOptions::stopping), and the wait then fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "config/config.h"
#include "http_client/http_call.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"

namespace castrel {

struct SfpOptions {
  std::chrono::milliseconds poll_period{10'000};  // before every status query
  int attempts = 20;
  HttpLimits limits;
  // The whole of one status query; the upload has the task's deadline alone
  // (its pace is bounded by the stall time-out).
  std::chrono::milliseconds status_timeout{30'000};
  // True once the worker stops: the waits between status queries end, and a
  // request under way is abandoned.
  std::function<bool()> stopping = {};
};

// Made once at start-up whatever sfp.isEnabled says. When the configured
// certificate and key do not pair, the client made fails every call and
// says so.
std::shared_ptr<SFP> InitSFP(const Context& ctx, const Config& cfg, std::shared_ptr<const Logger> logger,
                             SfpOptions options = {});

}  // namespace castrel
