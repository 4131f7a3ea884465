// What the two result paths (the kelvo result checker and the Kafka results
// consumer) do alike: reading a stored object whole, loading the speakers
// file beside a record, resolving speakers to users and reporting emotions.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "domain/records.h"
#include "ports/ports.h"
#include "results/call_deadlines.h"
#include "results/formats.h"

namespace castrel {

inline constexpr const char* kSpeechStore = "speech-to-text";
// Recognition results and speakers files are small documents; anything
// larger is refused rather than held in memory.
inline constexpr std::size_t kMaxResultDocument = 64 << 20;

// Why a result for `record_id` may not touch `task`, as the task service
// has it now ("task type", "final task", "other record"), or empty. Only a
// failure is final: a success may be the announcement's own report landing
// late, which the result then follows.
std::string ResultRefusal(const CustomTask& task, const Uuid& record_id);

// Reads an object whole, at most `max_bytes`.
Result<std::string> ReadObject(S3Repository& repo, const Context& ctx, const std::string& key,
                               const std::string& store_id, const std::vector<std::string>& fallback_ids = {},
                               std::size_t max_bytes = kMaxResultDocument);

// The distinct "user_id"s of the speakers file ("speech.json") beside the
// task's record, in order of first appearance. `with_fallback` applies the
// conference store fallback of record downloads.
Result<std::vector<std::string>> GetSpeakersJSON(S3Repository& repo, const Context& ctx, const CustomTask& task,
                                                 bool with_fallback);

using LogLine = std::function<void(const std::string&)>;

// The users table: one entry per speaker id, an empty user where the
// client API has no account. An account whose identifier is not a UUID is
// bound under the speaker id itself when that is one, else left empty.
// Each lookup is one call with its own deadline.
std::map<std::string, User> ResolveUsers(ApiClientsAPI& capi, const CallDeadlines& dl,
                                         const std::vector<std::string>& ids, const LogLine& log);

// Replaces every entry's speakers by the table's users (an unknown speaker
// becomes an empty user, keeping its place).
void ApplySpeakers(std::vector<RecognitionEntry>& entries, const std::map<std::string, User>& users);

struct EmotionReports {
  std::string record_id;  // as sent
  Time base;              // the task's creation time; each entry adds its start
  bool with_organization = true;
};

// One report per entry with an emotion and at least one speaker. An entry
// whose start is not an HH:MM:SS clock time, or falls outside the years
// 0000-9999, has no point in time: it is logged and not reported.
// Each report is one call with its own deadline.
void ReportEmotions(OrvoAPI& orvo, const CallDeadlines& dl, const std::vector<RecognitionEntry>& entries,
                    const EmotionReports& how, const LogLine& log);

// A JSON value printed as "%v" prints it: strings bare, lists "[a b]",
// objects "map[k:v ...]" with keys sorted, null "<nil>".
std::string GoValueText(std::string_view json);

}  // namespace castrel
