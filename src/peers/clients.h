// Factories of the peer clients for start-up. Each builds its connection
// with NewGrpcChannel and returns the client, or that factory's error
// unchanged. Every client implements its port of ports/ports.h, is
// thread-safe, and passes the caller's deadline to its calls; only the
// client-API client retries and sets deadlines of its own.
#pragma once

#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"

namespace castrel {

// services.grpc "task_service".
Result<std::shared_ptr<TaskService>> NewTaskServiceClient(const GRPCClient& cfg, std::shared_ptr<const Logger> logger);
// services.grpc "api_video_service".
Result<std::shared_ptr<OrvoAPI>> NewOrvoAPIClient(const GRPCClient& cfg, std::shared_ptr<const Logger> logger);
// services.grpc "client_api"; per-attempt deadlines come from cfg.connect_time_out,
// or, when it is unset, cfg.request_time_out (10 s when unset) bounds each
// call's attempts together.
Result<std::shared_ptr<ApiClientsAPI>> NewApiClientsClient(const GRPCClient& cfg, std::shared_ptr<const Logger> logger);
// services.grpc "kms_service".
Result<std::shared_ptr<KMS>> NewKMSClient(const GRPCClient& cfg, std::shared_ptr<const Logger> logger);
// services.grpc "conference"; start-up makes it only when that entry exists.
Result<std::shared_ptr<Conference>> NewConferenceClient(const GRPCClient& cfg);
// Stands in for a conference client that was not made: every call fails.
std::shared_ptr<Conference> AbsentConferenceClient();
// services.grpc "dpl_adapter_service"; inspects for application.organization.
Result<std::shared_ptr<DlpAdapter>> NewDlpAdapterClient(const GRPCClient& cfg, const Config& config,
                                                        std::shared_ptr<const Logger> logger);
// services.grpc "cfgs_tool".
Result<std::shared_ptr<CgfsTool>> NewCgfsToolClient(const GRPCClient& cfg);

}  // namespace castrel
