// Metrics an operator can alert on, beside the two the task loop has always
// kept. None has a per-task label: their series stay few however many tasks
// run.
//
//   castrel_tasks_finished_total{type,outcome}      counter; outcome "success" or "error"
//   castrel_task_duration_seconds{type}             histogram, 1 s to 8 h
//   castrel_media_command_duration_seconds{command} histogram by command kind, 0.1 s to 8 h
//   castrel_storage_uploaded_bytes_total            counter, request bodies sent to the stores
//   castrel_storage_downloaded_bytes_total          counter, object bytes read from the stores
//   castrel_media_commands_running                  gauge, child processes running now
//   castrel_build_info{version,revision}            gauge, 1
//   castrel_peer_call_failures_total{peer,code}     counter; peer: the gRPC service, code: its status name
//   castrel_storage_fetch_failures_total{store,code} counter; code: the store's error code, or "transport"
//
// The vectors exist from first use; RegisterWorkMetrics puts them on the
// default registry. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ops/metrics/registry.h"

namespace castrel {

metrics::CounterVec& TasksFinished();
metrics::HistogramVec& TaskDurationSeconds();
metrics::HistogramVec& MediaCommandDurationSeconds();
metrics::CounterVec& PeerCallFailures();
metrics::CounterVec& StorageFetchFailures();

// `type` must come from a bounded set (the task loop passes "unsupported"
// for a type it has no processor for).
void ObserveTaskFinished(std::string_view type, bool succeeded, double seconds);
// Status reports the task service has not taken yet (kept on disk).
void SetPendingStatusReports(size_t n);
void ObserveMediaCommand(std::string_view kind, double seconds);
void CountUploadedBytes(std::uint64_t n);
void CountDownloadedBytes(std::uint64_t n);

// Puts every series of castrel_tasks_finished_total for these task types
// (and "unsupported") at zero, so a rate over them is defined from start-up.
void DeclareTaskTypes(const std::vector<std::string>& types);
void SetBuildInfo(std::string_view version, std::string_view revision);
// Labels come from bounded sets: the peers' service names, the status or
// error codes.
void CountPeerCallFailure(std::string_view peer, std::string_view code);
void CountStorageFetchFailure(std::string_view store, std::string_view code);

Error RegisterWorkMetrics();

}  // namespace castrel
