// The maintenance subsystem's entry: what its processors need, and the
// factory start-up calls to put them in the processor table.
#pragma once

#include <memory>

#include "config/config.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"
#include "ports/processor.h"

namespace castrel {

struct MaintenanceDeps {
  std::shared_ptr<const Config> cfg;
  std::shared_ptr<S3Repository> repo;
  std::shared_ptr<OrvoAPI> orvo;
  std::shared_ptr<const Logger> logger;  // the service logger
};

// "delete_record_data_task" and "fill_record_organization_task".
ProcessorTable NewMaintenanceProcessors(MaintenanceDeps deps);

}  // namespace castrel
