// The task service client: one unary call per operation, no retries.
#include "peers/clients.h"
#include "peers/peer_client.h"
#include "peers/task_service.grpc.pb.h"

namespace castrel {
namespace {

namespace pb = orvo_video_task_service;

// Check compares this with the whole error message, not a part of it, so a reply worded even
// slightly differently is logged like any other failure.
constexpr std::string_view kRecordNotFound = "rpc error: code = Unknown desc = record not found";

// A template because the fetch and the lookup have separate reply types with the same accessors.
// The four identifiers are parsed before anything is copied, and the first bad one ends the
// conversion: with both id and record_id malformed, the error is the one for id.
template <class Reply>
Result<CustomTask> ToCustomTask(const Reply& r) {
  CustomTask t;
  auto id = ParseId("id", r.id());
  if (!id) return Fail(id.error());
  auto initiator = ParseRef("initiator_user_id", r.initiator_user_id());
  if (!initiator) return Fail(initiator.error());
  auto record = ParseRef("record_id", r.record_id());
  if (!record) return Fail(record.error());
  auto tenant = ParseRef("tenant_organization_id", r.tenant_organization_id());
  if (!tenant) return Fail(tenant.error());
  t.id = *id;
  t.initiator_user_id = *initiator;
  t.record_id = *record;
  t.tenant_organization_id = *tenant;
  t.status = r.status();
  t.task_type = r.task_type();
  t.error = r.error();
  t.metadata = r.metadata();
  t.created_at = FromTimestamp(r.created_at());
  t.updated_at = FromTimestamp(r.updated_at());
  t.is_on_cloud = r.is_on_cloud();
  return t;
}

// The logging base is inherited privately, so holders of a TaskService cannot reach the stubs or
// the logger. The class adds no fields of its own; each request and reply is local to its call.
class TaskServiceClient final : public TaskService, LoggingPeerClient<pb::Task> {
 public:
  using LoggingPeerClient::LoggingPeerClient;

  // Asks for tasks of type kConvertTask only. An empty queue still comes back as an error, merely
  // without a log line, so the caller has to tell it from a real failure by its text.
  Result<CustomTask> FetchCustomTask(const Context& ctx) override {
    pb::FetchCustomTaskRequest req;
    req.set_task_type(std::string(kConvertTask));
    pb::FetchCustomTaskResponse resp;
    auto s = stubs_.Call(ctx, [&](auto& stub, auto* cc) { return stub.FetchCustomTask(cc, req, &resp); });
    if (auto err = Check(s, "fetch task", kRecordNotFound)) return Fail(err);
    // The raw reply is still needed after a failed conversion. With a good id but a malformed
    // record_id, the id is read again from resp and the task is reported as failed; when the id
    // itself does not parse, no report can be addressed. The report runs under the same ctx, so it
    // has only the time the fetch left over.
    auto task = ToCustomTask(resp);
    // The peer has handed the task out already: a task that cannot be read
    // is failed with the reason rather than left in progress forever.
    // The report's own failure is logged by the call; the loop logs the
    // decoding error returned here.
    if (!task)
      if (auto id = Uuid::Parse(resp.id())) (void)UpdateTaskStatusToError(ctx, *id, task.error().message());
    return task;
  }

  // Logs under the same name as the fetch, "fetch task". Unlike the fetch, an unreadable reply
  // only returns its error: the task's status is not touched and nothing is logged here.
  Result<CustomTask> GetCustomTaskByID(const Context& ctx, const Uuid& id) override {
    pb::GetCustomTaskByIDRequest req;
    req.set_id(id.str());
    pb::GetCustomTaskByIDResponse resp;
    auto s = stubs_.Call(ctx, [&](auto& stub, auto* cc) { return stub.GetCustomTaskByID(cc, req, &resp); });
    if (auto err = Check(s, "fetch task", kRecordNotFound)) return Fail(err);
    return ToCustomTask(resp);
  }

  // Type, status and metadata go out as given, with no check here. The reply is empty, so the
  // caller does not learn the new task's id from it.
  Error CreateCustomTask(const Context& ctx, const Uuid& initiator_user_id, const Uuid& record_id,
                         const Uuid& tenant_organization_id, const std::string& task_type, const std::string& status,
                         bool is_on_cloud, const std::string& metadata) override {
    pb::CreateCustomTaskRequest req;
    req.set_initiator_user_id(initiator_user_id.str());
    req.set_record_id(record_id.str());
    req.set_tenant_organization_id(tenant_organization_id.str());
    req.set_task_type(task_type);
    req.set_status(status);
    req.set_is_on_cloud(is_on_cloud);
    req.set_metadata(metadata);
    // Empty owns the reply and hands it in as resp; the lambda supplies only the method and the
    // request.
    return Empty(ctx, "create custom task", [&](auto& stub, auto* cc, auto* resp) {
      return stub.CreateCustomTask(cc, req, resp);
    });
  }

  // The request carries just the id, since the choice of method states the new status. The order
  // of status changes is not checked here.
  Error UpdateTaskStatusToProcessing(const Context& ctx, const Uuid& id) override {
    pb::UpdateTaskStatusProcessingRequest req;
    req.set_task_id(id.str());
    return Empty(ctx, "update task status to processing", [&](auto& stub, auto* cc, auto* resp) {
      return stub.UpdateTaskStatusProcessing(cc, req, resp);
    });
  }

  Error UpdateTaskStatusToSuccess(const Context& ctx, const Uuid& id) override {
    pb::UpdateTaskStatusSuccessRequest req;
    req.set_task_id(id.str());
    return Empty(ctx, "update task status to success", [&](auto& stub, auto* cc, auto* resp) {
      return stub.UpdateTaskStatusSuccess(cc, req, resp);
    });
  }

  // Also called by FetchCustomTask for a task it cannot decode, so a change here affects that path
  // too.
  Error UpdateTaskStatusToError(const Context& ctx, const Uuid& id, const std::string& error_text) override {
    pb::UpdateTaskStatusErrorRequest req;
    req.set_task_id(id.str());
    req.set_error(error_text);
    return Empty(ctx, "update task status to error", [&](auto& stub, auto* cc, auto* resp) {
      return stub.UpdateTaskStatusError(cc, req, resp);
    });
  }

  Error UpdateS3SourcePath(const Context& ctx, const Uuid& id, const std::string& path) override {
    pb::UpdateS3SourcePathRequest req;
    req.set_task_id(id.str());
    req.set_s3_source_path(path);
    return Empty(ctx, "update s3 source path", [&](auto& stub, auto* cc, auto* resp) {
      return stub.UpdateS3SourcePath(cc, req, resp);
    });
  }

  // Identifiers are plain text here, unlike in CreateCustomTask, so an empty or malformed one
  // reaches the peer unchanged.
  Error CreateSubtitleTask(const Context& ctx, const std::string& user_id, const std::string& record_id,
                           const std::string& tenant_organization_id, const std::string& s3_source_path,
                           const std::string& source, bool is_on_cloud) override {
    pb::CreateSubtitleTaskRequest req;
    req.set_user_id(user_id);
    req.set_record_id(record_id);
    req.set_tenant_organization_id(tenant_organization_id);
    req.set_s3_source_path(s3_source_path);
    req.set_source(source);
    req.set_is_on_cloud(is_on_cloud);
    return Empty(ctx, "create subtitle task", [&](auto& stub, auto* cc, auto* resp) {
      return stub.CreateSubtitleTask(cc, req, resp);
    });
  }


};

}  // namespace

// A null logger is accepted: the base replaces it with one that discards its lines.
Result<std::shared_ptr<TaskService>> NewTaskServiceClient(const GRPCClient& cfg,
                                                          std::shared_ptr<const Logger> logger) {
  auto channel = NewGrpcChannel(cfg);
  if (!channel) return Fail(channel.error());
  return std::make_shared<TaskServiceClient>(std::move(*channel), std::move(logger));
}

}  // namespace castrel
