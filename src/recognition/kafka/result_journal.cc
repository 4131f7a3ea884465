#include "recognition/kafka/result_journal.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/path.h"
#include "base/uuid.h"
#include "results/results.h"

namespace castrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kEntry = ".msg";
constexpr const char* kMarker = ".done-";
// The JSON line before the value is small: headers and names only.
constexpr std::size_t kMaxEntry = kMaxResultDocument + (1 << 20);

std::string Encode(const kafka::Message& m) {
  json headers = json::array();
  for (const auto& h : m.headers) headers.push_back({h.key, h.value});
  const json meta = {{"topic", m.topic}, {"partition", m.partition}, {"offset", m.offset},
                     {"key", m.key},     {"headers", headers}};
  // Keys and headers are texts of the producer's choosing: bytes that are
  // not UTF-8 are replaced rather than fail the entry (only "rqId", a UUID,
  // is read back). The value follows as it came.
  return meta.dump(-1, ' ', false, json::error_handler_t::replace) + "\n" + m.value;
}

Result<kafka::Message> Decode(const std::string& text) {
  const auto eol = text.find('\n');
  if (eol == std::string::npos) return Failf("no header line");
  kafka::Message m;
  try {
    const json meta = json::parse(text.substr(0, eol));
    m.topic = meta.at("topic").get<std::string>();
    m.partition = meta.at("partition").get<std::int32_t>();
    m.offset = meta.at("offset").get<std::int64_t>();
    m.key = meta.at("key").get<std::string>();
    for (const auto& h : meta.at("headers")) m.headers.push_back({h.at(0).get<std::string>(), h.at(1).get<std::string>()});
  } catch (const std::exception& e) {
    return Failf("header line: {}", e.what());
  }
  m.value = text.substr(eol + 1);
  return m;
}

}  // namespace

std::string ResultJournal::DirOf(const std::string& working_directory) {
  return JoinPath({working_directory.empty() ? "." : working_directory, "results"});
}

std::string ResultJournal::Path(const std::string& id) const { return JoinPath({dir_, id + kEntry}); }

Result<ResultJournal::Entry> ResultJournal::Add(const std::string& task_id, const kafka::Message& m) {
  if (Error e = MakeDirectories(dir_)) return Fail(e);
  Entry entry{task_id + "." + Uuid::NewRandom().str(), m, std::chrono::system_clock::now()};
  if (Error e = ReplaceFile(Path(entry.id), Encode(m))) return Fail(e);
  return entry;
}

std::vector<ResultJournal::Entry> ResultJournal::Pending(const Logger& log) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, Entry>> found;
  std::vector<fs::path> markers;
  for (const auto& f : fs::directory_iterator(dir_, ec)) {
    const std::string name = f.path().filename().string();
    if (name.ends_with(".tmp")) {
      fs::remove(f.path(), ec);  // an entry a stopped worker did not finish writing
      continue;
    }
    if (name.find(kMarker) != std::string::npos) {
      markers.push_back(f.path());
      continue;
    }
    if (!name.ends_with(kEntry)) continue;
    auto text = ReadSmallFile(f.path().string(), kMaxEntry);
    auto m = text ? Decode(*text) : Result<kafka::Message>(Fail(text.error()));
    if (!m) {
      log.Error(fmt::format("dropping unreadable result journal entry {}: {}", f.path().string(), m.error().message()));
      fs::remove(f.path(), ec);
      continue;
    }
    // The entry is written once and never changed (its steps are markers
    // beside it), so its time is the time it was journaled.
    const fs::file_time_type written = fs::last_write_time(f.path(), ec);
    found.push_back({written, Entry{f.path().stem().string(), std::move(*m),
                                    std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                        std::chrono::file_clock::to_sys(written))}});
  }
  // Markers of an entry already removed (the worker died between the two).
  for (const auto& p : markers) {
    const std::string name = p.filename().string();
    if (!fs::exists(Path(name.substr(0, name.find(kMarker))), ec)) fs::remove(p, ec);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Entry> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  if (out.empty()) fs::remove(dir_, ec);  // only when empty
  return out;
}

bool ResultJournal::Done(const Entry& e, const std::string& step) const {
  std::error_code ec;
  return fs::exists(JoinPath({dir_, e.id + kMarker + step}), ec);
}

void ResultJournal::Mark(const Entry& e, const std::string& step, const Logger& log) const {
  if (Error err = WriteNewFile(JoinPath({dir_, e.id + kMarker + step}), ""))
    log.Error(fmt::format("step {} of result {} is not journaled and would be done again after a crash: {}", step,
                          e.id, err.message()));
}

void ResultJournal::Remove(const Entry& e) const {
  std::error_code ec;
  // The entry first: markers left by a crash here are removed at the next
  // start, while an entry left without its markers would repeat its steps.
  fs::remove(Path(e.id), ec);
  for (const auto& f : fs::directory_iterator(dir_, ec))
    if (f.path().filename().string().starts_with(e.id + kMarker)) fs::remove(f.path(), ec);
  fs::remove(dir_, ec);  // only when empty
}

}  // namespace castrel
