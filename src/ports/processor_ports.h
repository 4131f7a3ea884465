// The ports start-up hands every subsystem's processors: one value, built
// once in the processor table, that each subsystem's deps struct holds as
// its member `ports` beside what is its own. A member rather than a base, so
// a deps struct is built with designated initialisers:
//   ConversionDeps{.ports = ports, .policies = cgfs}.
//
// Every member is shared: copies of the struct name the same instances. A
// subsystem reads only the ports it needs (maintenance uses cfg, repo, orvo
// and logger); the others may be null in its tests. Each member has an
// initialiser, so a designated list may leave any out without a warning.
#pragma once

#include <memory>

#include "base/tracing.h"
#include "config/config.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"

namespace castrel {

struct ProcessorPorts {
  std::shared_ptr<const Config> cfg = nullptr;
  std::shared_ptr<S3Repository> repo = nullptr;
  std::shared_ptr<OrvoAPI> orvo = nullptr;
  std::shared_ptr<TaskService> tasks = nullptr;
  std::shared_ptr<ApiClientsAPI> capi = nullptr;
  std::shared_ptr<KMS> kms = nullptr;
  std::shared_ptr<const Logger> logger = nullptr;  // the service logger
  std::shared_ptr<Tracer> tracer = nullptr;        // may be null: no spans
};

}  // namespace castrel
