// The maintenance subsystem's entry: what its processors need, and the
// factory start-up calls to put them in the processor table.
//
//  - "delete_record_data_task" removes every stored object inside the
//    directory of a record's source (keys listed in the records store,
//    removed from the record's own store, in listing order, stopping at the
//    first failed removal);
//  - "fill_record_organization_task" asks the video API, batch after batch
//    with a pause between, to give records without an organisation one,
//    until a batch updates nothing.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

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
  // Pause between two organisation batches.
  std::chrono::milliseconds fill_pause = std::chrono::milliseconds(500);
};

// "delete_record_data_task" and "fill_record_organization_task".
ProcessorTable NewMaintenanceProcessors(MaintenanceDeps deps);

// The listing prefix of a record's objects: the directory of the source key
// followed by "/", so a sibling directory that merely starts with the same
// text ("records/abc" beside "records/ab") is never part of it.
std::string RecordPrefix(std::string_view source_key);

}  // namespace castrel
