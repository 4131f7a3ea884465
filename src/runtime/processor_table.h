// Start-up's wiring of the subsystems: the ports a service is built over and
// the task type → processor table made from them.
#pragma once

#include <memory>

#include "base/tracing.h"
#include "config/config.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"
#include "ports/processor.h"
#include "ports/recognition_backend.h"

namespace castrel {

// The peers and stores the processors are built over. Absent optional ones:
// recognition (speech-to-text off) and conference.
struct ServicePorts {
  std::shared_ptr<ApiClientsAPI> capi;
  std::shared_ptr<S3Repository> s3_repository;
  std::shared_ptr<TaskService> task_service;
  std::shared_ptr<OrvoAPI> orvo_api;
  std::shared_ptr<DlpAdapter> dlp_adapter;
  std::shared_ptr<KMS> kms;
  std::shared_ptr<SFP> sfp_client;
  std::shared_ptr<Conference> conference;
  std::shared_ptr<CgfsTool> cfgs_tool;
  // The back end application.speech_to_text_type names (runtime/recognition_table.h).
  std::shared_ptr<RecognitionBackend> recognition;
};

// Every task type the worker knows, each with its subsystem's processor.
// The processors log on `logger`'s child "castrel service".
ProcessorTable NewProcessorTable(std::shared_ptr<const Config> cfg, const ServicePorts& ports,
                                 std::shared_ptr<const Logger> logger, std::shared_ptr<Tracer> tracer);

}  // namespace castrel
