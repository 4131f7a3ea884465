// What the runtime gives each recognition back end's factory (its table in
// runtime/recognition_table.cc): the ports a result's publication reaches
// and the deadlines of the calls made outside any task.
#pragma once

#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"
#include "ports/recognition_backend.h"
#include "results/call_deadlines.h"
#include "results/dlp.h"
#include "results/publication.h"

namespace castrel {

struct BackendDeps {
  std::shared_ptr<const Config> cfg;
  std::shared_ptr<S3Repository> repo;
  std::shared_ptr<OrvoAPI> orvo;
  std::shared_ptr<TaskService> tasks;
  std::shared_ptr<ApiClientsAPI> capi;
  std::shared_ptr<Conference> conference;  // may be absent
  std::shared_ptr<DlpAdapter> dlp;
  std::shared_ptr<const Logger> logger;  // the service logger
  // Shared by every back end's background part and cut at shutdown; made
  // from `cfg` when absent.
  std::shared_ptr<CallDeadlines> deadlines;

  // The publication's and the DLP submission's views of these ports, their
  // lines on `log`; valid while this struct is.
  PublicationDeps Publication(std::shared_ptr<const Logger> log) const;
  DlpDeps Dlp(std::shared_ptr<const Logger> log) const;
};

// Builds a back end and its background part; starts nothing. Failures carry
// the start-up message of their step.
using BackendFactory = Result<std::shared_ptr<RecognitionBackend>> (*)(const BackendDeps& deps);

}  // namespace castrel
