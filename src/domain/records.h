// Shared records of the worker: tasks, their metadata documents, the video
// record and its file-data document, client-API records and working paths.
// Plain values; JSON encodings follow the documents peers exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/uuid.h"

namespace castrel {

// A moment in nanoseconds counted in 128 bits: documents carry any year from
// 0000 to 9999 (an unset time is year 1), far beyond the years 1678-2261 a
// 64-bit nanosecond count reaches.
__extension__ typedef __int128 TimeTicks;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<TimeTicks, std::nano>>;

// RFC 3339 in UTC with fractional seconds ("2026-12-16T05:08:57.5Z"); the
// zero time is "0001-01-01T00:00:00Z" as peers expect of an unset time.
std::string FormatTime(Time t);
// Any RFC 3339 time with a four-digit year, in any zone ("0001-01-01T00:00:00+03:00"
// is the last evening of year 0 in UTC).
Result<Time> ParseTime(std::string_view text);
// The zero time (0001-01-01T00:00:00Z), distinct from the Unix epoch.
Time ZeroTime();
// Whole seconds since the Unix epoch (rounded down) and the nanoseconds past them.
std::int64_t UnixSeconds(Time t);
int NanosPastSecond(Time t);
// The moment `unix_seconds` + `nanos` after the Unix epoch.
Time TimeFromUnix(std::int64_t unix_seconds, std::int64_t nanos);

// Task types.
inline constexpr std::string_view kConvertTask = "convert_task";
inline constexpr std::string_view kConvertAudioToSpeechToTextTask = "convert_audio_to_speech_to_text_task";
inline constexpr std::string_view kConvertSubtitlesTask = "convert_subtitles_task";
inline constexpr std::string_view kConvertSubtitlesSummarizationTask = "convert_subtitles_summarization_task";
inline constexpr std::string_view kDeleteRecordDataTask = "delete_record_data_task";
inline constexpr std::string_view kFillRecordOrganizationTask = "fill_record_organization_task";
inline constexpr std::string_view kJobReady = "job_ready";
inline constexpr std::string_view kJobProcessing = "job_processing";
inline constexpr std::string_view kJobSuccess = "job_success";
inline constexpr std::string_view kJobError = "job_error";

struct S3Data {
  std::string id;    // "id": store identifier
  std::string path;  // "path": object key
};

struct Processing {
  Time date_start = ZeroTime();
  Time date_end = ZeroTime();
  std::string node_ip;
  Time source_created_at = ZeroTime();
};

struct Quality {
  std::string status;
  std::string quality;
  std::string error;
};

struct ConvertTaskMetadata {
  Uuid record_id;
  Uuid record_file_id;
  Uuid source_record_id;
  std::string source;
  S3Data s3_data;
  std::vector<Quality> qualities;
  Processing processing;
};

struct ConvertAudioToSpeechToTextTaskMetadata {
  Uuid record_id;
  Uuid record_file_id;
  Uuid source_record_id;
  std::string source;
  S3Data s3_data;
};

struct ConvertSubtitlesTaskMetadata {
  Uuid record_id;
  Uuid source_record_id;
  Uuid record_file_id;
  std::string source;
  S3Data s3_data;
  Processing processing;
  std::map<std::string, std::string> file_paths;  // omitted when empty
  Uuid sfp_request_id;
};

struct ConvertSubtitlesSummarizationTaskMetadata {
  Uuid record_id;
  Uuid source_record_id;
  Uuid record_file_id;
  std::string source;
  S3Data s3_data;
  Processing processing;
  Uuid sfp_request_id;
};

// JSON encodings of the metadata documents (what tasks carry).
std::string ToJson(const ConvertTaskMetadata& m);
std::string ToJson(const ConvertAudioToSpeechToTextTaskMetadata& m);
std::string ToJson(const ConvertSubtitlesTaskMetadata& m);
std::string ToJson(const ConvertSubtitlesSummarizationTaskMetadata& m);

struct CustomTask {
  Uuid id;
  Uuid initiator_user_id;
  Uuid record_id;
  Uuid tenant_organization_id;
  bool is_on_cloud = false;
  std::string status;
  std::string task_type;
  std::string error;
  std::string metadata;  // JSON bytes
  Time created_at{};
  Time updated_at{};

  // Decoders of metadata: unknown keys ignored, absent keys zero, malformed
  // documents fail with the decoder's error.
  Result<castrel::ConvertTaskMetadata> ConvertTaskMetadata() const;
  Result<castrel::ConvertAudioToSpeechToTextTaskMetadata> ConvertAudioToSpeechToTextTaskMetadata() const;
  Result<castrel::ConvertSubtitlesTaskMetadata> ConvertSubtitlesTaskMetadata() const;
  Result<castrel::ConvertSubtitlesSummarizationTaskMetadata> ConvertSubtitlesSummarizationTaskMetadata() const;
};

struct Record {
  std::string id;
  std::string s3_dir_path;
  std::string user_id;
  std::string source_enc_key;
  std::string source_enc_iv;
  std::string hls_enc_key;
  Time record_start_at{};
  Time record_end_at{};
  Time expiration_time{};
  Time deleted_at{};
  std::string s3_id;
  bool is_on_cloud = false;
  std::string tenant_organization_id;
  std::string event_id;
};

struct RecordFileDataMetadata {
  long long size = 0;
  long long duration = 0;
  std::string file_name;
  std::string mime_type;
};

// Progress of one rendition.
struct ResolutionStatus {
  std::string status;  // "pending", "in_progress", "done"
  std::string error;
};

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusInProgress = "in_progress";
inline constexpr std::string_view kStatusDone = "done";

// The renditions a file-data document reports, in the order it lists them:
// each profile's name (the configuration's) and the document key its
// progress is written under. The one list of status keys: a new rendition
// is a line here beside its profile in config/config.h.
struct RenditionStatusKey {
  std::string_view profile;  // "360p"
  std::string_view key;      // "360"
};
inline constexpr RenditionStatusKey kRenditionStatusKeys[] = {
    {"360p", "360"}, {"480p", "480"}, {"720p", "720"}, {"1080p", "1080"}};

// The file-data document; every key is omitted when empty.
struct RecordFileData {
  std::string source_s3_id;
  std::string source_file_path;
  std::string s3_id;
  std::string path;
  std::string m3u8_path;
  std::string subtitles;
  std::string subtitles_json;
  std::string summary;
  std::string sprites;
  std::string hls_status;
  bool is_source_encrypted = false;
  long long protocol_type = 0;
  std::optional<RecordFileDataMetadata> metadata;
  // Progress by profile name ("360p"). A profile without an entry is left
  // out of the document; an entry kRenditionStatusKeys does not name is
  // never written.
  std::map<std::string, ResolutionStatus, std::less<>> renditions;

  std::string Marshal() const;
  std::string MarshalMetadata() const;     // {"metadata": ...} only
  std::string MarshalSourceEncryption() const;  // "is_source_encrypted" and "metadata" only
  std::string MarshalResolutions() const;  // the kRenditionStatusKeys only
};

// Decodes a file-data document; malformed input fails with the decoder's error.
Result<RecordFileData> ParseRecordFileData(std::string_view json);

struct RecordFile {
  Uuid id;
  Uuid record_id;
  std::string file_data;  // JSON bytes

  // Whatever decoded (empty for garbage), a mistyped key not losing the
  // others; `error` is set to the decoding error, or cleared.
  RecordFileData GetFileData(Error& error) const;
  long long GetDuration() const;
};

struct CapiRecord {
  std::string id;
  std::string event_id;
  Time record_start_at{};
  Time record_end_at{};
  std::string s3_file_path;
  std::string convert_task_id;
  Time created_at{};
  std::string initiator_user_id;
  bool is_on_cloud = false;
  std::string organization_id;
  std::string file_enc_key;
  std::string file_enc_iv;
  std::string s3_speech_path;
  std::string s3_speech_meta_path;
};

struct Event {
  std::string id;
  std::string title;
  std::string slug;
  std::string created_at;
  std::string owner_id;
  bool is_on_cloud = false;
  std::string status;
  bool is_call = false;
  bool is_temporary = false;
};

// The speaker record written into recognition documents.
struct User {
  Uuid id;
  std::string name;
  std::string avatar_http_path;
  std::string initials;
  std::string organization_id;  // held, never written to JSON
};

// Client-API user account records.
struct CapiUser {
  std::string id, login, name, initials, avatar_http_path, domain_id, email;
};
struct OrganizationGroup {
  std::string id, name;
};
struct Organization {
  std::string id, name, description, created_at;
  std::vector<OrganizationGroup> groups;
};
struct UserAccount {
  CapiUser user;
  std::vector<std::string> roles;
  castrel::Organization organization;
};

struct InspectionResponse {
  int status_code = 0;
  std::string inspection_message;
};

// The working paths of one task; later steps may fill or replace fields.
struct TaskPaths {
  std::string record_local_path;
  std::string s3_dir_path;
  std::string generation_local_dir_path;
  std::string audio_local_path;
  std::string hls_encryption_key_path;
  std::string hls_encryption_info_path;
};

}  // namespace castrel
