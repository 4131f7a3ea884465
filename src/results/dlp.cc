/*
 * Gathers what is known about a result's owner and event and hands the text to the DLP port in one
 * of two shapes. The fetched-result path logs its failures and still submits when the owner is
 * unknown. The published path returns an error when the record, its owner or the task's metadata
 * cannot be had, but does without the event or the participants. Each remote call asks for its
 * context just before it is made, so a slow lookup does not use up the next call's own time-out.
 */
#include "results/dlp.h"

#include <ctime>
#include <map>

#include <fmt/format.h>

#include "base/time_text.h"

namespace castrel {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

std::string UtcSeconds(Time t) { return Rfc3339NanoText(UnixSeconds(t), 0); }

const CallDeadlines& Deadlines(const DlpDeps& d) {
  // Built on first use and kept for the life of the process. It is const and reachable only
  // through here, so BeginStop is never called on it and its contexts carry no shutdown limit.
  static const CallDeadlines defaults{Config{}};
  return d.deadlines ? *d.deadlines : defaults;
}

// A header value as peers' users wrote it, without the control characters
// (tab aside) that would end the header line early and start another.
std::string HeaderValue(std::string_view text) {
  // The cast to unsigned char below matters where char is signed: bytes from 0x80 up would compare
  // as negative and be dropped, which would destroy non-ASCII names in UTF-8.
  std::string out;
  for (char c : text)
    if (c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)) out += c;
  return out;
}

}  // namespace

std::string LocalRfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(text) + "Z";
  // The sign is taken off first so that the remainder stays positive: an offset of -12600 s gives
  // 3 hours and 1800 / 60 = 30 minutes, written "-03:30".
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", text, off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
}

// The dates come from the record but are written only when there is an event. Users share one line
// as "mail1:name1;mail2:name2", and with neither event nor users the result is an empty string.
std::string EventHeaderLines(const std::optional<Event>& event, const Record& record,
                             const std::vector<std::pair<std::string, std::string>>& users) {
  std::vector<std::string> lines;
  if (event) {
    lines.push_back("X-Event-Slug: " + HeaderValue(event->slug));
    lines.push_back("X-Event-Start-Date: " + UtcSeconds(record.record_start_at));
    lines.push_back("X-Event-End-Date: " + UtcSeconds(record.record_end_at));
  }
  if (!users.empty()) {
    std::string joined;
    for (const auto& [email, name] : users)
      joined += (joined.empty() ? "" : ";") + HeaderValue(email) + ":" + HeaderValue(name);
    lines.push_back("X-Event-Users: " + joined);
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

void InspectFetchedResult(const DlpDeps& d, const std::string& text, const std::string& owner_user_id) {
  auto log = d.logger->Named("sendSubtitlesToDlp");
  const CallDeadlines& dl = Deadlines(d);
  std::string email = d.app->dlp_placeholder_email;
  auto owner = d.capi->GetUserByID(dl.Peer(kClientApiPeer), owner_user_id);
  // Two different failures: the outer test catches a failed call, the next one a call that
  // succeeded but found no account. Both leave the placeholder in `email`, and the submission goes
  // on.
  if (!owner) {
    log->Error(fmt::format("Failed to get user by id: {}", owner.error().message()));
  } else if (!*owner) {
    log->Error("Failed to get user by id: no account");
  } else {
    email = (*owner)->user.email;
  }
  const std::map<std::string, std::string> metadata{{"client_ip", kLoopback}, {"ownerEmail", email}};
  if (Error e = d.dlp->SendTextToInspection(dl.Peer(kDlpPeer), "GET", std::string("http://") + kLoopback + "/convert_subtitles",
                                            text, metadata)) {
    log->Error(fmt::format("Failed to send subtitles to dlp: {}", e.message()));
    return;
  }
  log->Info("Sending subtitles to dlp complete!");
}

Error InspectPublishedSubtitles(const DlpDeps& d, const CustomTask& task, std::string_view document,
                                const Uuid& record_id) {
  if (!d.app->speech_to_text_dlp_inspection_enabled) return {};
  const CallDeadlines& dl = Deadlines(d);
  auto record = d.orvo->GetRecord(dl.Peer(kVideoApiPeer), record_id);
  if (!record) return record.error();
  auto owner = d.capi->GetUserByID(dl.Peer(kClientApiPeer), record->user_id);
  if (!owner) return owner.error();
  // The owner's name is part of what is inspected: without an account there
  // is nothing sound to submit.
  if (!*owner) return Error::Format("no account for the record's owner {}", record->user_id);
  std::optional<Event> event;
  // A failed event lookup is not an error here; it only leaves the event's header lines out.
  if (auto e = d.capi->GetEventByID(dl.Peer(kClientApiPeer), record->event_id)) event = std::move(*e);
  auto meta = task.ConvertSubtitlesTaskMetadata();
  if (!meta) {
    d.logger->Error(fmt::format("Failed to get DLP ConvertSubtitlesTaskMetadata: {}", meta.error().message()));
    return meta.error();
  }
  std::vector<std::pair<std::string, std::string>> users;
  if (d.conference) {
    // Participants are looked up by the source record named in the task's metadata, not by
    // `record_id`. If this fails, `users` stays empty and the submission goes on without the users
    // line.
    auto participants = d.conference->GetRecordParticipants(dl.Peer(kConferencePeer), meta->source_record_id);
    if (!participants) {
      d.logger->Error(fmt::format("Failed to get record participants: {}", participants.error().message()));
    } else {
      for (const Uuid& id : *participants) {
        auto account = d.capi->GetUserByID(dl.Peer(kClientApiPeer), id.str());
        // A participant whose lookup fails or who has no account is skipped without a log line.
        if (account && *account) users.emplace_back((*account)->user.email, (*account)->user.name);
      }
    }
  }
  const std::string headers = EventHeaderLines(event, *record, users);
  const std::map<std::string, std::string> metadata{
      {"client_ip", kLoopback},
      {"file_name", "subtitles.json"},
      {"req_date", LocalRfc3339(std::chrono::system_clock::now())},
      {"user_name", (*owner)->user.name},
      {"additional_icap_headers", headers},
      {"additional_headers", headers},
  };
  if (Error e = d.dlp->SendTextToInspection(dl.Peer(kDlpPeer), "POST", kLoopback, std::string(document), metadata)) {
    d.logger->Error(fmt::format("Failed to send file to DLP: {}", e.message()));
    return e;
  }
  return {};
}

}  // namespace castrel
