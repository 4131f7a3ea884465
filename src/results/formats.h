// The documents of the speech-to-text subsystem: recognition results (kelvo
// and Kafka forms), the WEBVTT track, the subtitles JSON, the speakers file
// and map, and the clock times of recognition entries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/records.h"

namespace castrel {

// One recognised utterance. On input each speaker needs only "id"; on
// output each is written as a full user record.
struct RecognitionEntry {
  std::string start;  // "dttm_start", HH:MM:SS
  std::string end;    // "dttm_end"
  std::string text;
  std::vector<User> user_ids;  // "speakers", left out when empty
  std::string emotion_id;      // "emotion_id", left out when empty
};
using KelvoJSONDataEntry = RecognitionEntry;
using KafkaJSONDataEntry = RecognitionEntry;

// The kelvo result: {"data": [...]}, where an absent list stays absent
// ({"data":null}) and an empty one empty ({"data":[]}).
struct KelvoJSONFormat {
  std::optional<std::vector<RecognitionEntry>> data;
};

// A result message of the Kafka path. `summary` and `errors` hold compact
// JSON text ("" when absent); the summary's keys in ascending byte order.
struct KafkaJSONFormat {
  std::vector<RecognitionEntry> data;
  std::string summary;
  std::string errors;
};

Result<KelvoJSONFormat> ParseKelvoJSON(std::string_view text);
Result<KafkaJSONFormat> ParseKafkaJSON(std::string_view text);
// Compact JSON in the documents' field order.
std::string MarshalKelvoJSON(const KelvoJSONFormat& doc);
std::string MarshalKafkaJSON(const KafkaJSONFormat& doc);

// The WEBVTT track text of a result, and the same written to `path`
// (parent directories made as needed). Each cue's text is written on one
// line with "-->" broken ("--&gt;"); an entry whose times are not HH:MM:SS
// (or MM:SS) or run backwards gives no cue.
std::string VttText(const KafkaJSONFormat& doc);
Error Vtt(const KafkaJSONFormat& doc, const std::string& path);

// "HH:MM:SS" → milliseconds; a field that is not a decimal integer counts
// as 0, fields after the third are ignored, and a text of fewer than three
// fields or a time past the range of milliseconds gives 0 (no defined
// reading).
std::int64_t GetMillisecondsFromSubs(std::string_view clock);

// "protocol"."type" of a summary object's JSON text; 0 when absent or
// unreadable.
int GetProtocolType(std::string_view summary_json);

// The distinct "user_id" strings of a speakers file (one JSON object a line)
// in order of first appearance. Lines that are not objects with a string
// "user_id" are skipped.
std::vector<std::string> SpeakerUserIDs(std::string_view speakers_file);

// The speakers map: user id → display name, keys in ascending byte order.
std::string MarshalSpeakersMap(const std::map<std::string, std::string>& names);

// A user record as recognition documents carry it: "id", "name",
// "avatar_http_path", "initials", in that order.
std::string MarshalUser(const User& u);

}  // namespace castrel
