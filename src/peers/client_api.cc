// The client API client. Unlike the other peers it retries: up to five
// attempts, 500 ms apart, each with a fresh deadline of its own
// (connectTimeOut); without connectTimeOut the attempts together end within
// the peer's requestTimeOut.
#include <algorithm>
#include <thread>

#include "peers/api_clients.grpc.pb.h"
#include "peers/clients.h"
#include "peers/peer_client.h"

namespace castrel {
namespace {

namespace pb = ::proto;

constexpr int kAttempts = 5;
constexpr auto kPause = std::chrono::milliseconds(500);
constexpr auto kRecordDeadline = std::chrono::seconds(5);
// requestTimeOut when unset, as for the other peers' calls.
constexpr auto kDefaultCallTimeout = std::chrono::seconds(10);

// Whether a failed call provably never reached the peer: the channel had no
// connection to send it on (gRPC's own pick failure), or no address at all.
// An UNAVAILABLE the peer answered, a connection lost mid-call or a passed
// deadline may all follow a delivery.
bool NeverSent(const grpc::Status& s) {
  if (s.error_code() != grpc::StatusCode::UNAVAILABLE) return false;
  const std::string& m = s.error_message();
  return m.starts_with("failed to connect to all addresses") || m.starts_with("empty address list") ||
         m == "no addresses configured for this peer";
}

class ApiClientsClient final : public ApiClientsAPI, LoggingPeerClient<pb::ApiClients> {
 public:
  ApiClientsClient(std::shared_ptr<GrpcChannel> channel, std::shared_ptr<const Logger> logger, Duration attempt,
                   Duration call)
      : LoggingPeerClient(std::move(channel), std::move(logger)),
        attempt_deadline_(attempt),
        call_deadline_(call > Duration::zero() ? call : kDefaultCallTimeout) {}

  Result<Event> GetEventByID(const Context& ctx, const std::string& event_id) override {
    pb::GetEventByIDRequest req;
    req.set_event_id(event_id);
    pb::EventResponse resp;
    auto s = Retry(ctx, attempt_deadline_, [&](auto& stub, auto* cc) { return stub.GetEventByID(cc, req, &resp); });
    // A reply without an event is as useless to callers as no reply.
    if (!s.ok() || !resp.has_event()) return Failf("Failed to get event");
    const auto& e = resp.event();
    return Event{e.id(), e.title(), e.slug(), e.created_at(), e.owner_id(), e.is_on_cloud(), e.status(), e.is_call(),
                 e.is_temporary()};
  }

  Result<std::optional<UserAccount>> GetUserByID(const Context& ctx, const std::string& user_id) override {
    pb::GetUserByIDRequest req;
    req.set_user_id(user_id);
    pb::UserResponse resp;
    auto s = Retry(ctx, attempt_deadline_, [&](auto& stub, auto* cc) { return stub.GetUserByID(cc, req, &resp); });
    if (!s.ok()) return std::optional<UserAccount>();
    UserAccount acc;
    const auto& u = resp.user();  // absent messages read as empty ones
    acc.user = CapiUser{u.id(), u.login(), u.name(), u.initials(), u.avatar_http_path(), u.domain_id(), u.email()};
    acc.roles.assign(resp.roles().begin(), resp.roles().end());
    const auto& o = resp.organization();
    acc.organization.id = o.id();
    acc.organization.name = o.name();
    acc.organization.description = o.description();
    acc.organization.created_at = o.created_at();
    for (const auto& g : o.groups()) acc.organization.groups.push_back(OrganizationGroup{g.id(), g.name()});
    return std::optional<UserAccount>(std::move(acc));
  }

  Result<std::string> GetEventID(const Context& ctx, const std::string& record_id) override {
    pb::RecordGetByIDRequest req;
    req.set_record_id(record_id);
    pb::RecordGetByIDResponse resp;
    auto s = Retry(ctx, attempt_deadline_, [&](auto& stub, auto* cc) { return stub.RecordGetByID(cc, req, &resp); });
    if (!s.ok() || !resp.has_record()) return std::string();
    return resp.record().event_id();
  }

  Result<CapiRecord> RecordGetByID(const Context& ctx, const std::string& record_id) override {
    pb::RecordGetByIDRequest req;
    req.set_record_id(record_id);
    pb::RecordGetByIDResponse resp;
    auto s = stubs_.Call(ctx.WithTimeout(kRecordDeadline),
                         [&](auto& stub, auto* cc) { return stub.RecordGetByID(cc, req, &resp); });
    Error err = s.ok() ? Error() : StatusError(s);
    if (!err && !resp.has_record()) err = Error::New("RecordGetByID: the reply holds no record");
    if (err) {
      logger_->Named("grpc - RecordGetByID")->Error(fmt::format("RecordGetByID error: {}", err.message()));
      return Fail(err);
    }
    const auto& r = resp.record();
    CapiRecord rec;
    rec.id = r.id();
    rec.event_id = r.event_id();
    rec.record_start_at = FromTimestamp(r.record_start_at());
    rec.record_end_at = FromTimestamp(r.record_end_at());
    rec.s3_file_path = r.s3_file_path();
    rec.convert_task_id = r.convert_task_id();
    rec.created_at = FromTimestamp(r.created_at());
    rec.initiator_user_id = r.initiator_user_id();
    rec.is_on_cloud = r.is_on_cloud();
    rec.organization_id = r.organization_id();
    rec.file_enc_key = r.file_enc_key();
    rec.file_enc_iv = r.file_enc_iv();
    rec.s3_speech_path = r.s3_speech_path();
    rec.s3_speech_meta_path = r.s3_speech_meta_path();
    return rec;
  }

  Error SendRecordLinkToEmail(const Context& ctx, const std::string& source_record_id,
                              const std::string& video_record_id) override {
    pb::SendRecordLinkToEmailRequest req;
    req.set_source_record_id(source_record_id);
    req.set_record_id_to_send(video_record_id);
    google::protobuf::Empty resp;
    // A second delivery sends a second mail: only an attempt that never left
    // this side is repeated, never one that timed out or that the peer refused.
    auto s = Retry(
        ctx, kRecordDeadline, [&](auto& stub, auto* cc) { return stub.SendRecordLinkToEmail(cc, req, &resp); },
        NeverSent);
    return s.ok() ? Error() : StatusError(s);
  }

 private:
  // Up to five attempts, each with its own deadline from its start (within
  // the caller's, when it has one); the pause follows every failure, the last
  // one included, but never outlasts the caller's deadline, after which no
  // attempt starts. Without a per-attempt deadline (connectTimeOut unset) the
  // caller's is cut to requestTimeOut and bounds the attempts together.
  // Returns the last attempt's status.
  // `again` says which failures may be tried again (all, by default).
  template <class F>
  grpc::Status Retry(const Context& caller, Duration per_attempt, F&& call,
                     bool (*again)(const grpc::Status&) = nullptr) const {
    const bool own_deadline = per_attempt > Duration::zero();
    const Context ctx = own_deadline ? caller : caller.WithTimeout(call_deadline_);
    grpc::Status s(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
    for (int attempt = 0; attempt < kAttempts && !ctx.Expired(); ++attempt) {
      s = stubs_.Call(own_deadline ? ctx.WithTimeout(per_attempt) : ctx, call);
      if (s.ok() || (again && !again(s))) return s;
      auto pause = std::chrono::duration_cast<Context::Clock::duration>(kPause);
      if (ctx.deadline()) pause = std::min(pause, *ctx.deadline() - Context::Clock::now());
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return s;
  }

  Duration attempt_deadline_;  // connectTimeOut; not positive: none
  Duration call_deadline_;     // requestTimeOut, for calls without attempt_deadline_
};

}  // namespace

Result<std::shared_ptr<ApiClientsAPI>> NewApiClientsClient(const GRPCClient& cfg,
                                                           std::shared_ptr<const Logger> logger) {
  auto channel = NewGrpcChannel(cfg);
  if (!channel) return Fail(channel.error());
  return std::make_shared<ApiClientsClient>(std::move(*channel), std::move(logger), cfg.connect_time_out,
                                            cfg.request_time_out);
}

}  // namespace castrel
