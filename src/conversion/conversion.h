// The conversion subsystem's entry: what its processor needs, and the
// factory start-up calls to put it in the processor table.
#pragma once

#include <memory>

#include "base/tracing.h"
#include "config/config.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"
#include "ports/processor.h"

namespace castrel {

struct ConversionDeps {
  std::shared_ptr<const Config> cfg;
  std::shared_ptr<S3Repository> repo;
  std::shared_ptr<OrvoAPI> orvo;
  std::shared_ptr<TaskService> tasks;
  std::shared_ptr<ApiClientsAPI> capi;
  std::shared_ptr<KMS> kms;
  std::shared_ptr<CgfsTool> policies;
  std::shared_ptr<const Logger> logger;  // the service logger
  std::shared_ptr<Tracer> tracer;        // may be null: no spans
};

// The "convert_task" processor.
std::shared_ptr<TaskProcessor> NewConvertTaskProcessor(ConversionDeps deps);

}  // namespace castrel
