/*
 * Stores each report as a small JSON file named after its task id and reads it back by id or by
 * scanning the directory. Encode and Decode are the two ends of the format and must change
 * together, as a file can outlive the process that wrote it. The public methods hold one mutex
 * across their file work; PathOf takes no lock, because they call it with that mutex held.
 */
#include "runtime/pending_reports.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/path.h"

namespace castrel {
namespace {

constexpr size_t kMaxReportBytes = 64 * 1024;  // an error text and a few fields
constexpr const char* kSuffix = ".json";

std::string Encode(const PendingReport& r) {
  // Only whole milliseconds of kept_at survive: a time 1.2345 s after the epoch is stored as 1234.
  nlohmann::json j = {
      {"task_id", r.task_id.str()},
      {"error", r.error ? nlohmann::json(*r.error) : nlohmann::json(nullptr)},
      {"metric_type", r.metric_type},
      {"seconds", r.seconds},
      {"kept_at", std::chrono::duration_cast<std::chrono::milliseconds>(r.kept_at.time_since_epoch()).count()},
  };
  return j.dump();
}

std::optional<PendingReport> Decode(std::string_view text) {
  auto j = ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  PendingReport r;
  auto id = Uuid::Parse(j->value("task_id", ""));
  // Indexing adds a null for an absent key, so a missing error reads as null, the mark of success,
  // while a missing kept_at fails the integer test below.
  const auto& error = (*j)["error"];
  if (!id || !(error.is_null() || error.is_string()) || !(*j)["kept_at"].is_number_integer()) return std::nullopt;
  r.task_id = *id;
  if (error.is_string()) r.error = error.get<std::string>();
  r.metric_type = j->value("metric_type", "");
  r.seconds = j->value("seconds", 0.0);
  r.kept_at = std::chrono::system_clock::time_point(std::chrono::milliseconds((*j)["kept_at"].get<long long>()));
  return r;
}

}  // namespace

std::string PendingReports::PathOf(const Uuid& task_id) const { return JoinPath({dir_, task_id.str() + kSuffix}); }

Error PendingReports::Keep(const PendingReport& report) {
  std::lock_guard lock(mu_);
  if (Error e = MakeDirectories(dir_)) return e;
  return ReplaceFile(PathOf(report.task_id), Encode(report));
}

void PendingReports::Drop(const Uuid& task_id) {
  std::lock_guard lock(mu_);
  std::error_code ec;
  // The error code is dropped: a report already gone needs no handling.
  std::filesystem::remove(PathOf(task_id), ec);
}

std::optional<PendingReport> PendingReports::Find(const Uuid& task_id) const {
  std::lock_guard lock(mu_);
  auto text = ReadSmallFile(PathOf(task_id), kMaxReportBytes);
  return text ? Decode(*text) : std::nullopt;
}

std::vector<PendingReport> PendingReports::All(std::vector<std::string>* unreadable) const {
  namespace fs = std::filesystem;
  std::lock_guard lock(mu_);
  std::vector<PendingReport> out;
  std::error_code ec;
  // A directory that cannot be opened, such as one no Keep has created yet, gives an empty loop
  // through ec.
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    const std::string path = entry.path().string();
    if (!path.ends_with(kSuffix)) continue;
    auto text = ReadSmallFile(path, kMaxReportBytes);
    auto report = text ? Decode(*text) : std::nullopt;
    // The id inside must lead back to this very file, or a copy under another name would report
    // its task twice. The paths are compared as text.
    if (report && PathOf(report->task_id) == path) {
      out.push_back(*report);
      continue;
    }
    if (unreadable) unreadable->push_back(path);
    fs::remove(path, ec);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.kept_at < b.kept_at; });
  return out;
}

size_t PendingReports::Count() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  std::error_code ec;
  // Counts by name alone, so a file that All would reject is included.
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec))
    n += entry.path().string().ends_with(kSuffix);
  return n;
}

}  // namespace castrel
