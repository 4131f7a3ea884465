// The ports through which processors reach peers, storage and the
// recognition channels (SFP drop, kelvo, Kafka requests).
//
// Contract common to every port:
//  - implementations are thread-safe: all task workers share one instance;
//  - failures are returned as Error values (never thrown), carrying the peer's
//    text ("rpc error: code = ... desc = ...") where there is one;
//  - a Context carries the caller's deadline, which calls honour.
// Test doubles live in tests/test_support/.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/uuid.h"
#include "crypto/keychain.h"
#include "domain/records.h"

namespace castrel {

// How peers answer "nothing there" (an empty task queue, an unknown task,
// a record without participants): an answer, not a failed call. The error
// text holds it after the call's own wording.
inline constexpr std::string_view kPeerNotFound = "record not found";

class TaskService {
 public:
  virtual ~TaskService() = default;
  // An empty queue answers "rpc error: code = Unknown desc = record not found".
  virtual Result<CustomTask> FetchCustomTask(const Context& ctx) = 0;
  virtual Result<CustomTask> GetCustomTaskByID(const Context& ctx, const Uuid& id) = 0;
  virtual Error CreateCustomTask(const Context& ctx, const Uuid& initiator_user_id, const Uuid& record_id,
                                 const Uuid& tenant_organization_id, const std::string& task_type,
                                 const std::string& status, bool is_on_cloud, const std::string& metadata) = 0;
  virtual Error UpdateTaskStatusToProcessing(const Context& ctx, const Uuid& id) = 0;
  virtual Error UpdateTaskStatusToSuccess(const Context& ctx, const Uuid& id) = 0;
  virtual Error UpdateTaskStatusToError(const Context& ctx, const Uuid& id, const std::string& error_text) = 0;
  virtual Error UpdateS3SourcePath(const Context& ctx, const Uuid& id, const std::string& path) = 0;
  virtual Error CreateSubtitleTask(const Context& ctx, const std::string& user_id, const std::string& record_id,
                                   const std::string& tenant_organization_id, const std::string& s3_source_path,
                                   const std::string& source, bool is_on_cloud) = 0;
};

// The video API.
class OrvoAPI {
 public:
  virtual ~OrvoAPI() = default;
  virtual Result<Record> GetRecord(const Context& ctx, const Uuid& record_id) = 0;
  virtual Result<RecordFile> GetRecordFileDataByRecordID(const Context& ctx, const Uuid& record_id) = 0;
  // The peer merges the document into the stored one key by key.
  virtual Error UpdateRecordFileData(const Context& ctx, const Uuid& record_file_id, const std::string& document) = 0;
  virtual Error UpdateRecordMeta(const Context& ctx, const Uuid& record_id, const Uuid& preview_id,
                                 std::chrono::nanoseconds duration, const std::string& sprites_dir) = 0;
  virtual Error UpdateS3DirPath(const Context& ctx, const Uuid& record_id, const std::string& dir) = 0;
  virtual Error UpdateSize(const Context& ctx, const Uuid& record_id, long long size) = 0;
  virtual Error SetRecordHlsCryptoColumns(const Context& ctx, const Uuid& record_id, const std::string& key) = 0;
  virtual Error SetRecordSourceCryptoColumns(const Context& ctx, const Uuid& record_id, const std::string& key_hex,
                                             const std::string& iv_hex) = 0;
  virtual Error CreatePreview(const Context& ctx, const Uuid& preview_id, const Uuid& record_id,
                              const std::string& source, const std::string& preview_json) = 0;
  // Identifiers as text, sent as given: an empty event or organisation goes
  // out empty, and an emotion id need not be a number.
  virtual Error SendEmotion(const Context& ctx, const std::string& id, Time at, const std::string& record_id,
                            const std::string& user_id, const std::string& emotion_id, const std::string& event_id,
                            const std::string& organization_id) = 0;
  virtual Result<long long> UpdateRecordsOrganization(const Context& ctx) = 0;
  virtual Error UpdateSubtitlesS3Path(const Context& ctx, const Uuid& record_id, const std::string& key) = 0;
  virtual Error UpdateSubtitlesSummarizationS3Path(const Context& ctx, const Uuid& record_id,
                                                   const std::string& key) = 0;
};

// The client API (events, users, conference records, e-mail).
class ApiClientsAPI {
 public:
  virtual ~ApiClientsAPI() = default;
  virtual Result<Event> GetEventByID(const Context& ctx, const std::string& event_id) = 0;
  // Absent account (and no error) when the peer could not answer.
  virtual Result<std::optional<UserAccount>> GetUserByID(const Context& ctx, const std::string& user_id) = 0;
  virtual Result<CapiRecord> RecordGetByID(const Context& ctx, const std::string& record_id) = 0;
  virtual Error SendRecordLinkToEmail(const Context& ctx, const std::string& source_record_id,
                                      const std::string& video_record_id) = 0;
  virtual Result<std::string> GetEventID(const Context& ctx, const std::string& record_id) = 0;
};

class KMS {
 public:
  virtual ~KMS() = default;
  virtual Result<Keychain> GetRecordsMasterKey(const Context& ctx, const std::string& organization_id) = 0;
};

// Conference records; the service may run without one (absent pointer).
class Conference {
 public:
  virtual ~Conference() = default;
  virtual Result<std::vector<Uuid>> GetRecordParticipants(const Context& ctx, const Uuid& source_record_id) = 0;
};

class DlpAdapter {
 public:
  virtual ~DlpAdapter() = default;
  virtual Error SendTextToInspection(const Context& ctx, const std::string& http_method, const std::string& url,
                                     const std::string& content,
                                     const std::map<std::string, std::string>& metadata) = 0;
  virtual Result<InspectionResponse> SendFileToInspection(const Context& ctx, const std::string& request_method,
                                                          const std::string& request_url,
                                                          const std::string& client_ip, const std::string& username,
                                                          const std::string& filename, const std::string& data) = 0;
};

// The policies service.
class CgfsTool {
 public:
  virtual ~CgfsTool() = default;
  virtual Result<bool> GetOrvoVideoPolicyAutoS2tDisabled(const Context& ctx, const std::string& organization_id,
                                                         bool is_cloud) = 0;
};

// The object stores, named by their configured identifiers. A deadline in
// the Context bounds each call (a GetObject's deadline bounds the download).
class S3Repository {
 public:
  virtual ~S3Repository() = default;
  // Streams the object; tries the fallback stores in order when the first fails.
  virtual Result<std::unique_ptr<Reader>> GetObject(const Context& ctx, const std::string& key,
                                                    const std::string& store_id,
                                                    const std::vector<std::string>& fallback_ids = {}) = 0;
  virtual Result<long long> GetDirSize(const Context& ctx, const std::string& prefix, const std::string& store_id) = 0;
  virtual Result<std::vector<std::string>> ListObjects(const Context& ctx, const std::string& prefix,
                                                       const std::string& store_id) = 0;
  virtual Error RemoveObject(const Context& ctx, const std::string& key, const std::string& store_id) = 0;
  virtual Error UploadFile(const Context& ctx, Reader& stream, const std::string& key, const std::string& store_id,
                           long long size) = 0;
  // Into the store named by application.records_s3_id.
  virtual Error UploadFileByPath(const Context& ctx, const std::string& key, const std::string& local_path) = 0;
  virtual Error UploadFileByPathByS3ID(const Context& ctx, const std::string& key, const std::string& local_path,
                                       const std::string& store_id) = 0;
};

// The SFP file-exchange drop.
class SFP {
 public:
  virtual ~SFP() = default;
  // Streams the file to the drop, then waits for the drop to report it
  // complete (CheckStatus); the result is that of the wait.
  virtual Error UploadFile(const Context& ctx, const Uuid& request_id, const std::string& local_path) = 0;
  virtual Error CheckStatus(const Context& ctx, const Uuid& request_id) = 0;
};

// The kelvo recognition service. Each call gives kelvo's answer, or fails
// when the call itself fails (transport, time-out, too long an answer) or its
// answer does not decode; the error of the latter is(kKelvoUndecodable). The
// HTTP status is not looked at: the answer's own "status" decides.
inline constexpr const char* kKelvoUndecodable = "kelvo answer does not decode";

struct KelvoAnswer {
  std::string request_id, status;
  std::string detail;  // "detail" of a start, "error" of a check
};

class KelvoAPI {
 public:
  virtual ~KelvoAPI() = default;
  // Asks kelvo to recognise the package `uri` of the record file (all steps).
  virtual Result<KelvoAnswer> StartRecognition(const Context& ctx, const Uuid& record_file_id,
                                               const std::string& uri) = 0;
  // The state of `step` ("S2T" or "SUMMARY") for the record file.
  virtual Result<KelvoAnswer> CheckTask(const Context& ctx, const Uuid& record_file_id, const std::string& step) = 0;
};

// The Kafka writer of recognition requests: one message a call, keyed by the
// task ID and carrying it in the "rqId" header; returns when the broker
// acknowledged it or the write failed.
class KafkaWriter {
 public:
  virtual ~KafkaWriter() = default;
  // The value marshalled as compact JSON, members in their given order.
  virtual Error SendJSON(const Context& ctx, const Uuid& task_id, const nlohmann::ordered_json& value) = 0;
  // The fixed request template filled with the record ID and object key.
  virtual Error Send(const Context& ctx, const Uuid& task_id, const Uuid& record_id,
                     const std::string& object_key) = 0;
};

}  // namespace castrel
