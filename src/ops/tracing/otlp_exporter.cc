// OTLP/gRPC span export.
#include <grpcpp/grpcpp.h>

#include <map>

#include "ops/tracing/tracing.h"
#include "otlp/trace_service.grpc.pb.h"

namespace castrel {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace otlp = opentelemetry::proto::trace::v1;
namespace common = opentelemetry::proto::common::v1;

// Appends to `out` without clearing it or looking for duplicates, so keys must already be unique
// in `attrs`.
void SetAttributes(const Attributes& attrs, google::protobuf::RepeatedPtrField<common::KeyValue>* out) {
  for (const auto& [key, value] : attrs) {
    auto* kv = out->Add();
    kv->set_key(key);
    // The variant holds a string or a long long. If a third alternative were added, std::get would
    // throw for it until this branch is extended.
    if (auto* s = std::get_if<std::string>(&value)) kv->mutable_value()->set_string_value(*s);
    else kv->mutable_value()->set_int_value(std::get<long long>(value));
  }
}

// There is no default label, so a compiler can warn about an enumerator that is not handled. A
// value outside the enum ends up as internal.
otlp::Span::SpanKind KindOf(SpanKind kind) {
  switch (kind) {
    case SpanKind::kServer: return otlp::Span::SPAN_KIND_SERVER;
    case SpanKind::kClient: return otlp::Span::SPAN_KIND_CLIENT;
    case SpanKind::kInternal: break;
  }
  return otlp::Span::SPAN_KIND_INTERNAL;
}

// Turns a batch of finished spans into one request and sends it with a blocking call. It keeps no
// state between batches except the stub.
class OtlpGrpcExporter final : public SpanExporter {
 public:
  explicit OtlpGrpcExporter(std::shared_ptr<grpc::Channel> channel)
      : stub_(collector::TraceService::NewStub(channel)) {}

  Error Export(const Attributes& resource, const std::vector<SpanData>& spans,
               std::chrono::steady_clock::time_point deadline) override {
    collector::ExportTraceServiceRequest req;
    auto* rs = req.add_resource_spans();
    SetAttributes(resource, rs->mutable_resource()->mutable_attributes());
    // Groups spans by scope, as the protocol nests them. Spans of scopes a, b, a give two groups,
    // the first holding spans one and three.
    std::map<std::string, otlp::ScopeSpans*> scopes;
    for (const auto& s : spans) {
      // A new key yields a null slot, filled through the reference. The stored pointer survives
      // later additions because a RepeatedPtrField does not move its elements.
      auto*& ss = scopes[s.scope];
      if (!ss) {
        ss = rs->add_scope_spans();
        ss->mutable_scope()->set_name(s.scope);
      }
      auto* out = ss->add_spans();
      out->set_trace_id(s.context.trace_id.data(), s.context.trace_id.size());
      out->set_span_id(s.context.span_id.data(), s.context.span_id.size());
      // An all-zero parent means a root span, which is expressed by leaving the field unset.
      if (std::any_of(s.parent_span_id.begin(), s.parent_span_id.end(), [](auto b) { return b != 0; }))
        out->set_parent_span_id(s.parent_span_id.data(), s.parent_span_id.size());
      out->set_flags(s.context.sampled ? 1 : 0);
      out->set_name(s.name);
      out->set_kind(KindOf(s.kind));
      out->set_start_time_unix_nano(static_cast<std::uint64_t>(s.start_unix_nano));
      out->set_end_time_unix_nano(static_cast<std::uint64_t>(s.end_unix_nano));
      SetAttributes(s.attributes, out->mutable_attributes());
      for (const auto& [at, message] : s.exception_events) {
        auto* ev = out->add_events();
        ev->set_time_unix_nano(static_cast<std::uint64_t>(at));
        ev->set_name("exception");
        SetAttributes({{"exception.message", message}}, ev->mutable_attributes());
      }
      if (s.error) {
        out->mutable_status()->set_code(otlp::Status::STATUS_CODE_ERROR);
        out->mutable_status()->set_message(*s.error);
      }
    }
    grpc::ClientContext ctx;
    // gRPC takes a wall-clock deadline, so the time left on the steady clock is added to the
    // present wall time: 3 s left becomes now plus 3 s. If the deadline has passed, the sum lies
    // in the past and the call fails with a deadline error.
    ctx.set_deadline(std::chrono::system_clock::now() + (deadline - std::chrono::steady_clock::now()));
    collector::ExportTraceServiceResponse resp;
    auto status = stub_->Export(&ctx, req, &resp);
    if (!status.ok())
      return Error::Format("rpc error: code = {} desc = {}", static_cast<int>(status.error_code()),
                           status.error_message());
    return {};
  }

 private:
  std::unique_ptr<collector::TraceService::Stub> stub_;
};

}  // namespace

// An unreachable collector is not noticed here; it shows up later as an error from Export.
Result<std::unique_ptr<SpanExporter>> NewOtlpGrpcExporter(const std::string& target) {
  // The channel connects on first use, so start-up never waits for the collector.
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  if (!channel) {
    auto cause = Error::Format("cannot create a channel to {}", target);
    return Fail(Error::WithCause("creating gRPC connection to collector: " + cause.message(), cause));
  }
  return std::unique_ptr<SpanExporter>(std::make_unique<OtlpGrpcExporter>(std::move(channel)));
}

}  // namespace castrel
