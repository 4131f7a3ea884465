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
  Uuid ID;
  Uuid InitiatorUserID;
  Uuid RecordID;
  Uuid TenantOrganizationID;
  bool IsOnCloud = false;
  std::string Status;
  std::string TaskType;
  std::string Error;
  std::string Metadata;  // JSON bytes
  Time CreatedAt{};
  Time UpdatedAt{};

  // Decoders of Metadata: unknown keys ignored, absent keys zero, malformed
  // documents fail with the decoder's error.
  Result<castrel::ConvertTaskMetadata> ConvertTaskMetadata() const;
  Result<castrel::ConvertAudioToSpeechToTextTaskMetadata> ConvertAudioToSpeechToTextTaskMetadata() const;
  Result<castrel::ConvertSubtitlesTaskMetadata> ConvertSubtitlesTaskMetadata() const;
  Result<castrel::ConvertSubtitlesSummarizationTaskMetadata> ConvertSubtitlesSummarizationTaskMetadata() const;
};

struct Record {
  std::string ID;
  std::string S3DirPath;
  std::string UserId;
  std::string SourceEncKey;
  std::string SourceEncIv;
  std::string HlsEncKey;
  Time RecordStartAt{};
  Time RecordEndAt{};
  Time ExpirationTime{};
  Time DeletedAt{};
  std::string S3Id;
  bool IsOnCloud = false;
  std::string TenantOrganizationId;
  std::string EventId;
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
  std::optional<ResolutionStatus> r360, r480, r720, r1080;  // "360" ... "1080"

  std::string Marshal() const;
  std::string MarshalMetadata() const;     // {"metadata": ...} only
  std::string MarshalSourceEncryption() const;  // "is_source_encrypted" and "metadata" only
  std::string MarshalResolutions() const;  // "360".."1080" only
};

// Decodes a file-data document; malformed input fails with the decoder's error.
Result<RecordFileData> ParseRecordFileData(std::string_view json);

struct RecordFile {
  Uuid ID;
  Uuid RecordID;
  std::string FileData;  // JSON bytes

  // Decoding errors are ignored: whatever decoded (empty for garbage).
  RecordFileData GetFileData() const;
  long long GetDuration() const;
};

struct CapiRecord {
  std::string ID;
  std::string EventID;
  Time RecordStartAt{};
  Time RecordEndAt{};
  std::string S3FilePath;
  std::string ConvertTaskID;
  Time CreatedAt{};
  std::string InitiatorUserID;
  bool IsOnCloud = false;
  std::string OrganizationID;
  std::string FileEncKey;
  std::string FileEncIv;
  std::string S3SpeechPath;
  std::string S3SpeechMetaPath;
};

struct Event {
  std::string ID;
  std::string Title;
  std::string Slug;
  std::string CreatedAt;
  std::string OwnerId;
  bool IsOnCloud = false;
  std::string Status;
  bool IsCall = false;
  bool IsTemporary = false;
};

// The speaker record written into recognition documents.
struct User {
  Uuid id;
  std::string name;
  std::string avatar_http_path;
  std::string initials;
  std::string OrganizationID;  // held, never written to JSON
};

// Client-API user account records.
struct CapiUser {
  std::string ID, Login, Name, Initials, AvatarHttpPath, DomainID, Email;
};
struct OrganizationGroup {
  std::string ID, Name;
};
struct Organization {
  std::string ID, Name, Description, CreatedAt;
  std::vector<OrganizationGroup> Groups;
};
struct UserAccount {
  CapiUser User;
  std::vector<std::string> Roles;
  castrel::Organization Organization;
};

struct InspectionResponse {
  int StatusCode = 0;
  std::string InspectionMessage;
};

// Task-service records used only by its client.
struct ConvertTask {
  std::optional<Time> ProcessingStartAt, ProcessingEndAt, SourceCreatedAt;
  Time RecordStartAt{};
  Time RecordEndAt{};
  std::string InitiatorUserID, S3SourcePath, Status, ProcessingNodeIP, Source;
  std::optional<std::string> Err;
  Uuid ID, SourceRecordID, RecordID, TenantOrganizationID;
  bool IsOnCloud = false;
};

struct ConvertTaskQuality {
  Uuid ID, ConvertTaskID;
  std::string Status, Quality, Error;
  Time CreatedAt{}, UpdatedAt{};
};

// The working paths of one task; later steps may fill or replace fields.
struct paths {
  std::string recordLocalPath;
  std::string s3DirPath;
  std::string generationLocalDirPath;
  std::string audioLocalPath;
  std::string hlsEncryptionKeyPath;
  std::string hlsEncryptionInfoPath;
};

}  // namespace castrel
