// Submission of published recognition results to DLP inspection, by one of
// two rules, each named for what it submits: a channel's inspection stage
// (results/publication.h) follows one. The submission is one-way: nothing of
// the verdict is used, and a failure never stops publication.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "config/config.h"
#include "domain/records.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"
#include "results/call_deadlines.h"

namespace castrel {

struct DlpDeps {
  const Application* app = nullptr;
  OrvoAPI* orvo = nullptr;
  ApiClientsAPI* capi = nullptr;
  Conference* conference = nullptr;  // may be absent
  DlpAdapter* dlp = nullptr;
  std::shared_ptr<const Logger> logger;  // the service logger
  // Each lookup and the submission get their own deadline from here; absent,
  // the default peer time-out.
  const CallDeadlines* deadlines = nullptr;
};

// The kelvo rule: the result text as fetched, with the owner's e-mail (the
// configured placeholder when the owner cannot be looked up), "GET" to the
// loopback's "/convert_subtitles". Only logs; the caller checks the setting.
void InspectFetchedResult(const DlpDeps& d, const std::string& text, const std::string& owner_user_id);

// The Kafka rule: the subtitles document as published, with the event's
// header lines and the owner's name, "POST" to the loopback address; returns
// at once when inspection is off.
Error InspectPublishedSubtitles(const DlpDeps& d, const CustomTask& task, std::string_view document,
                                const Uuid& record_id);

// The event header lines of the Kafka path, joined with line feeds. Control
// characters other than tab (CR and LF among them) in the slug, e-mails and
// names are dropped, so user-written text never adds a header line.
std::string EventHeaderLines(const std::optional<Event>& event, const Record& record,
                             const std::vector<std::pair<std::string, std::string>>& users);

// RFC 3339 at whole seconds in the local zone ("Z" when it is UTC).
std::string LocalRfc3339(std::chrono::system_clock::time_point t);

}  // namespace castrel
