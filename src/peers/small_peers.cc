// The key management, conference records, policies and DLP clients: one
// unary call per operation with the caller's context, no retries.
#include "crypto/aes.h"
#include "peers/brecords.grpc.pb.h"
#include "peers/cfgs.grpc.pb.h"
#include "peers/clients.h"
#include "peers/dlp_adapter.grpc.pb.h"
#include "peers/kms.grpc.pb.h"
#include "peers/peer_client.h"

namespace castrel {
namespace {

// Fetches an organization's master key from the peer on each call and keeps no copy. The logger
// needs no null check, because the base class puts a no-op logger in place of a null one.
class KMSClient final : public KMS, LoggingPeerClient<kms::KmsService> {
 public:
  using LoggingPeerClient::LoggingPeerClient;

  Result<Keychain> GetRecordsMasterKey(const Context& ctx, const std::string& organization_id) override {
    kms::GetRecordsMasterKeyRequest req;
    req.set_organizationid(organization_id);
    kms::GetRecordsMasterKeyResponse resp;
    // The call blocks until the reply or a failure, so the lambda may hold references to the
    // request and reply on this stack frame.
    auto s = stubs_.Call(ctx, [&](auto& stub, auto* cc) { return stub.GetRecordsMasterKey(cc, req, &resp); });
    auto log = logger_->Named("grpc - GetRecordsMasterKey");
    if (!s.ok()) {
      Error err = StatusError(s);
      log->Error(fmt::format("error: {}", err.message()));
      return Fail(err);
    }
    // The key and initialization vector arrive as hex text. An OK status is therefore not enough:
    // text that cannot be turned into a keychain is logged under the same name and returned as the
    // error.
    auto keychain = NewKeychainFromHexStrings(resp.key(), resp.initvector());
    if (!keychain) log->Error(fmt::format("NewKeychainFromHexStrings error: {}", keychain.error().message()));
    return keychain;
  }
};

// Reads the participants of a record. It holds no logger and writes failures to the one carried by
// the caller's context.
class ConferenceClient final : public Conference {
 public:
  explicit ConferenceClient(std::shared_ptr<GrpcChannel> channel) : stubs_(std::move(channel)) {}

  Result<std::vector<Uuid>> GetRecordParticipants(const Context& ctx, const Uuid& source_record_id) override {
    brecords::GetRecordParticipantsRequest req;
    req.set_recordid(source_record_id.str());
    brecords::GetRecordParticipantsResponse resp;
    auto s = stubs_.Call(ctx, [&](auto& stub, auto* cc) { return stub.GetRecordParticipants(cc, req, &resp); });
    // The "record not found" status is left out of the failure metric by Stubs, but here it is
    // still logged and returned as an error, not as an empty list.
    if (!s.ok()) {
      Error err = StatusError(s);
      LoggerFromContext(ctx)->Error("err", {{"err", err.message()}});
      return Fail(err);
    }
    // Order and duplicates are kept. Three texts with one malformed give two ids, and a reply with
    // only malformed texts gives an empty list that looks the same as a record without
    // participants.
    std::vector<Uuid> ids;
    for (const auto& text : resp.userids())
      if (auto id = Uuid::Parse(text)) ids.push_back(*id);  // malformed ids are skipped
    return ids;
  }

 private:
  Stubs<brecords::Brecords> stubs_;
};

// Has no channel, so a call fails at once, without network traffic and without adding to the peer
// failure metric.
class AbsentConference final : public Conference {
 public:
  Result<std::vector<Uuid>> GetRecordParticipants(const Context&, const Uuid&) override {
    return Failf("conference client is not configured");
  }
};

// Asks the policy service for one boolean per call. Failures go to the caller unlogged, though
// Stubs still counts them.
class CgfsToolClient final : public CgfsTool {
 public:
  explicit CgfsToolClient(std::shared_ptr<GrpcChannel> channel) : stubs_(std::move(channel)) {}

  Result<bool> GetOrvoVideoPolicyAutoS2tDisabled(const Context& ctx, const std::string& organization_id,
                                                 bool is_cloud) override {
    cfgs::PolicyRequest req;
    // The first access creates the nested object and the next one returns the same object, so type
    // and id end up together.
    req.mutable_object()->set_type("organization");
    req.mutable_object()->set_id(organization_id);
    req.set_code("tavo_is_app_enabled");
    // The group selects which deployment's policy is read: "conf.cloud" for cloud,
    // "conf.onpremise" otherwise.
    req.set_groupid(is_cloud ? "conf.cloud" : "conf.onpremise");
    google::protobuf::BoolValue resp;
    auto s = stubs_.Call(ctx, [&](auto& stub, auto* cc) { return stub.GetBoolValue(cc, req, &resp); });
    if (!s.ok()) return Fail(StatusError(s));
    // A protobuf boolean that was not set reads as false, so callers cannot tell it from an
    // explicit false.
    return resp.value();
  }

 private:
  Stubs<cfgs::Policies> stubs_;
};

// Sends text or files for inspection. The organization is fixed at construction and goes only into
// text requests; the file request carries a user name and client address instead.
class DlpAdapterClient final : public DlpAdapter {
 public:
  DlpAdapterClient(std::shared_ptr<GrpcChannel> channel, std::string organization)
      : stubs_(std::move(channel)), organization_(std::move(organization)) {}

  // The reply is empty, so success means that the peer accepted the text and says nothing about a
  // verdict.
  Error SendTextToInspection(const Context& ctx, const std::string& http_method, const std::string& url,
                             const std::string& content, const std::map<std::string, std::string>& metadata) override {
    dlp_adapter_service::InspectTextRequest req;
    req.set_organization_id(organization_);
    req.set_mode(dlp_adapter_service::INSPECTION_MODE_FAST);
    req.set_http_method(http_method);
    req.set_http_url(url);
    req.mutable_metadata()->insert(metadata.begin(), metadata.end());
    req.set_content(content);
    google::protobuf::Empty resp;
    auto s = stubs_.Call(ctx, [&](auto& stub, auto* cc) { return stub.InspectText(cc, req, &resp); });
    if (s.ok()) return {};
    Error err = StatusError(s);
    PlainLog(PlainLevel::kError, fmt::format("InspectText error: {}", err.message()));
    return err;
  }

  // Success means only that the peer answered. Its verdict is in the returned status code and
  // message, which are passed on uninterpreted, so callers must look at them.
  Result<InspectionResponse> SendFileToInspection(const Context& ctx, const std::string& request_method,
                                                  const std::string& request_url, const std::string& client_ip,
                                                  const std::string& username, const std::string& filename,
                                                  const std::string& data) override {
    dlp_adapter_service::SendFileToInspectionRequest req;
    req.set_request_method(request_method);
    req.set_request_url(request_url);
    req.set_client_ip(client_ip);
    req.set_username(username);
    req.set_filename(filename);
    // The whole file is copied into a single request, so memory briefly holds it twice, and its
    // size counts towards kMaxGrpcRequestSize.
    req.set_data(data);
    dlp_adapter_service::InspectionResponse resp;
    auto s = stubs_.Call(ctx, [&](auto& stub, auto* cc) { return stub.SendFileToInspection(cc, req, &resp); });
    if (!s.ok()) {
      Error err = StatusError(s);
      PlainLog(PlainLevel::kError, fmt::format("SendFileToInspection error: {}", err.message()));
      return Fail(err);
    }
    return InspectionResponse{resp.status_code(), resp.inspection_message()};
  }

 private:
  Stubs<dlp_adapter_service::DlpAdapterService> stubs_;
  std::string organization_;
};

}  // namespace

// Success does not show that the peer is reachable, since channels connect later; errors here come
// from the TLS settings. The other factories below that build a channel behave the same way.
Result<std::shared_ptr<KMS>> NewKMSClient(const GRPCClient& cfg, std::shared_ptr<const Logger> logger) {
  auto channel = NewGrpcChannel(cfg);
  if (!channel) return Fail(channel.error());
  return std::make_shared<KMSClient>(std::move(*channel), std::move(logger));
}

Result<std::shared_ptr<Conference>> NewConferenceClient(const GRPCClient& cfg) {
  auto channel = NewGrpcChannel(cfg);
  if (!channel) return Fail(channel.error());
  return std::make_shared<ConferenceClient>(std::move(*channel));
}

std::shared_ptr<Conference> AbsentConferenceClient() { return std::make_shared<AbsentConference>(); }

Result<std::shared_ptr<CgfsTool>> NewCgfsToolClient(const GRPCClient& cfg) {
  auto channel = NewGrpcChannel(cfg);
  if (!channel) return Fail(channel.error());
  return std::make_shared<CgfsToolClient>(std::move(*channel));
}

Result<std::shared_ptr<DlpAdapter>> NewDlpAdapterClient(const GRPCClient& cfg, const Config& config,
                                                        std::shared_ptr<const Logger> logger) {
  auto channel = NewGrpcChannel(cfg);
  if (!channel) return Fail(channel.error());
  // The organization is copied into the client, so the configuration need not outlive it, and
  // later changes to it have no effect on this client.
  return std::make_shared<DlpAdapterClient>(std::move(*channel), config.application.organization);
}

}  // namespace castrel
