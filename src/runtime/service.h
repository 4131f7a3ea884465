// The service object: its methods are the task loop and every task processor.
//
// All fields are set once by NewCastrelService and only read afterwards, so
// every task worker shares them without locks; the ports are thread-safe.
// Processors are defined beside their subsystem (conversion/, speech/,
// maintenance/) and return an Error whose text becomes the task's error.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/tracing.h"
#include "config/config.h"
#include "domain/records.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"

namespace castrel {

class TaskWorkers;  // runtime/task_loop.h

class CastrelService {
 public:
  virtual ~CastrelService() = default;
  // Runs the task loop; never returns while the process lives.
  virtual Error Start() = 0;
  // Removes ./records (relative to the current directory).
  virtual Error DeleteAllRecordsDir() = 0;
};

// The peers and stores a service is built over. Absent optional peers:
// kafka_writer (unless the Kafka channel is configured) and conference.
struct ServicePorts {
  std::shared_ptr<ApiClientsAPI> capi;
  std::shared_ptr<S3Repository> s3_repository;
  std::shared_ptr<TaskService> task_service;
  std::shared_ptr<KafkaWriter> kafka_writer;
  std::shared_ptr<OrvoAPI> orvo_api;
  std::shared_ptr<DlpAdapter> dlp_adapter;
  std::shared_ptr<KMS> kms;
  std::shared_ptr<SFP> sfp_client;
  std::shared_ptr<Conference> conference;
  std::shared_ptr<CgfsTool> cfgs_tool;
};

class castrelService final : public CastrelService {
 public:
  castrelService(std::shared_ptr<const Config> cfg, ServicePorts ports,
                 std::shared_ptr<const Logger> logger, std::shared_ptr<Tracer> tracer);

  Error Start() override;
  Error DeleteAllRecordsDir() override;

  // One pass of the loop: fetches while slots are free and starts one worker
  // per task on `workers`. Returns true when the queue was empty or the fetch
  // failed (the caller then pauses scanning_for_new_tasks_time).
  // Exposed so tests can drive the loop without its timers.
  bool pollOnce(TaskWorkers& workers);
  int inFlight() const { return in_flight_.load(); }

  // Runs one fetched task on the calling thread: span, dispatch, status
  // report, metrics and closing log line. The caller has counted the task in
  // flight; runTask releases it.
  void runTask(const CustomTask& task);

  // Test seam: tasks of `task_type` run `processor` instead of the built-in
  // processor. Set before any task runs.
  using Processor = std::function<Error(const Context&, const CustomTask&)>;
  void overrideProcessor(const std::string& task_type, Processor processor) {
    processor_overrides_[task_type] = std::move(processor);
  }

  // Processors, by task type.
  Error processConvertTask(const Context& ctx, const CustomTask& task);
  Error processConvertAudioForSpeechToText(const Context& ctx, const CustomTask& task);
  Error processSubtitlesTask(const Context& ctx, const CustomTask& task);
  Error processSubtitlesSummarizationTask(const Context& ctx, const CustomTask& task);
  Error processDeleteRecordDataTask(const Context& ctx, const CustomTask& task);
  Error processFillRecordOrganizationIDTask(const Context& ctx, const CustomTask& task);

  // Downloads a stored file; the "orvo-conferences" store falls back to
  // "orvo-conferences-fallback". Fetch errors are wrapped "S3 error: ...".
  Error DownloadRecord(const S3Data& data, const std::string& local_path);

  const Config& cfg() const { return *cfg_; }
  const ServicePorts& ports() const { return ports_; }
  const std::shared_ptr<const Logger>& logger() const { return logger_; }
  const std::shared_ptr<Tracer>& tracer() const { return tracer_; }

 private:
  std::shared_ptr<const Config> cfg_;
  ServicePorts ports_;
  std::shared_ptr<const Logger> logger_;  // "castrel service"
  std::shared_ptr<Tracer> tracer_;        // "processing"
  std::atomic<int> in_flight_{0};         // tasks fetched and not yet finished
  std::map<std::string, Processor> processor_overrides_;  // tests only; fixed before tasks run
};

std::shared_ptr<castrelService> NewCastrelService(std::shared_ptr<const Config> cfg, ServicePorts ports,
                                                  std::shared_ptr<const Logger> logger,
                                                  std::shared_ptr<Tracer> tracer);

}  // namespace castrel
