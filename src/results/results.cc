/*
 * Turns a stored recognition result's speaker ids into users and reports the emotions heard, one
 * peer call at a time. GetSpeakersJSON reads the ids through ReadObject, ResolveUsers makes the
 * table keyed by them, ApplySpeakers writes its users into the entries, and ReportEmotions sends
 * from those entries. ApplySpeakers has to come before ReportEmotions, or the reports carry the
 * unresolved speakers. The functions share no state; what passes between them goes through the
 * caller.
 */
#include "results/results.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/path.h"

namespace castrel {
namespace {

constexpr std::string_view kConferencesStore = "orvo-conferences";
constexpr const char* kConferencesFallbackStore = "orvo-conferences-fallback";

constexpr std::int64_t kFirstSecondOfYear0 = -62'167'219'200;    // 0000-01-01T00:00:00Z
constexpr std::int64_t kLastSecondOfYear9999 = 253'402'300'799;   // 9999-12-31T23:59:59Z

// Counts colons only: "00:01:02" passes and "01:02" does not, while the digits go unchecked.
bool HasClockFields(std::string_view clock) { return std::count(clock.begin(), clock.end(), ':') >= 2; }

// Recurses into lists and objects, so {"b":[1,null],"a":"x"} gives map[a:x b:[1 <nil>]].
std::string GoText(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::string:
      return j.get<std::string>();
    case nlohmann::json::value_t::array: {
      std::vector<std::string> parts;
      for (const auto& e : j) parts.push_back(GoText(e));
      return fmt::format("[{}]", fmt::join(parts, " "));
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::string> parts;  // nlohmann::json keeps keys sorted
      for (const auto& [k, v] : j.items()) parts.push_back(k + ":" + GoText(v));
      return fmt::format("map[{}]", fmt::join(parts, " "));
    }
    default:
      return j.dump();
  }
}

}  // namespace

Result<std::string> ReadObject(S3Repository& repo, const Context& ctx, const std::string& key,
                               const std::string& store_id, const std::vector<std::string>& fallback_ids,
                               std::size_t max_bytes) {
  auto reader = repo.GetObject(ctx, key, store_id, fallback_ids);
  if (!reader) return Fail(reader.error());
  std::string data;
  char buf[65536];
  for (;;) {
    auto n = (*reader)->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return data;
    // Checked before the append, so data never grows past the limit; an object of exactly
    // max_bytes is still accepted.
    if (data.size() + *n > max_bytes) return Failf("{}: larger than {} bytes", key, max_bytes);
    data.append(buf, *n);
  }
}

Result<std::vector<std::string>> GetSpeakersJSON(S3Repository& repo, const Context& ctx, const CustomTask& task,
                                                 bool with_fallback) {
  auto meta = task.ConvertSubtitlesTaskMetadata();
  // Metadata that cannot be converted is no error here: the read goes on with an empty store id
  // and path, and its outcome is what the caller sees.
  const S3Data data = meta ? meta->s3_data : S3Data{};
  std::vector<std::string> fallbacks;
  // A substring match, so a store id with more text around the name gets the fallback too.
  if (with_fallback && data.id.find(kConferencesStore) != std::string::npos)
    fallbacks.emplace_back(kConferencesFallbackStore);
  auto text = ReadObject(repo, ctx, JoinPath({DirPath(data.path), "speech.json"}), data.id, fallbacks);
  if (!text) return Fail(Error::Wrap("S3 error", text.error()));
  return SpeakerUserIDs(*text);
}

std::map<std::string, User> ResolveUsers(ApiClientsAPI& capi, const CallDeadlines& dl,
                                         const std::vector<std::string>& ids, const LogLine& log) {
  std::map<std::string, User> users;
  for (const auto& id : ids) {
    // Indexing creates the empty user first, so each continue below still leaves an entry for the
    // id.
    User& u = users[id];
    auto account = capi.GetUserByID(dl.Peer(kClientApiPeer), id);
    // A failed call and an absent account end alike, without a log line.
    if (!account || !*account) continue;
    const CapiUser& a = (*account)->user;
    auto parsed = Uuid::Parse(a.id);
    if (!parsed) parsed = Uuid::Parse(id);
    if (!parsed) {
      log(fmt::format("user {} has an account whose id {:?} is not a UUID", id, a.id));
      continue;
    }
    u = User{*parsed, a.name, a.avatar_http_path, a.initials, (*account)->organization.id};
  }
  return users;
}

void ApplySpeakers(std::vector<RecognitionEntry>& entries, const std::map<std::string, User>& users) {
  for (auto& e : entries)
    for (auto& speaker : e.user_ids) {
      // Keys are compared as text, so a key matches only when spelled as str() prints the id.
      auto it = users.find(speaker.id.str());
      speaker = it == users.end() ? User{} : it->second;
    }
}

void ReportEmotions(OrvoAPI& orvo, const CallDeadlines& dl, const std::vector<RecognitionEntry>& entries,
                    const EmotionReports& how, const LogLine& log) {
  for (const auto& e : entries) {
    if (e.emotion_id.empty() || e.user_ids.empty()) continue;
    if (!HasClockFields(e.start)) {
      log(fmt::format("Failed to SendEmotion:start time {:?} is not HH:MM:SS", e.start));
      continue;
    }
    // Documents carry four-digit years: a start beyond them (a hostile
    // result) gives no point in time a peer could take.
    const Time at = how.base + std::chrono::milliseconds(GetMillisecondsFromSubs(e.start));
    // Both bounds are inclusive: 253402300799 is sent, one second more is not.
    if (const std::int64_t s = UnixSeconds(at); s < kFirstSecondOfYear0 || s > kLastSecondOfYear9999) {
      log(fmt::format("Failed to SendEmotion:start time {:?} is out of range", e.start));
      continue;
    }
    // Only the first speaker is reported; the check for empty user_ids above makes front() valid.
    const User& first = e.user_ids.front();
    // The identifier is new on every call, so running this twice sends distinct reports. A failed
    // send is logged and the next entry still goes out.
    if (Error err = orvo.SendEmotion(dl.Peer(kVideoApiPeer), Uuid::NewRandom().str(), at, how.record_id, first.id.str(),
                                     e.emotion_id, "", how.with_organization ? first.organization_id : ""))
      log(fmt::format("Failed to SendEmotion:{}", err.message()));
  }
}

std::string GoValueText(std::string_view json) {
  auto j = ParseJson(json);
  // Text that does not parse as JSON is returned unchanged.
  if (!j) return std::string(json);
  return GoText(*j);
}

std::string ResultRefusal(const CustomTask& task, const Uuid& record_id) {
  if (task.task_type != kConvertSubtitlesTask && task.task_type != kConvertSubtitlesSummarizationTask)
    return "task type";
  if (task.status == kJobError) return "final task";
  // A task with a nil record id accepts a result for whichever record.
  if (!task.record_id.IsNil() && task.record_id != record_id) return "other record";
  return {};
}

}  // namespace castrel
