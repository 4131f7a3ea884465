/*
 * Copies one stored object to a local file: names are checked first, so a rejected one leaves
 * nothing on disk, then the directory is made and the repository's reader is streamed into the
 * file.
 */
#include "ports/download_record.h"

#include <filesystem>

#include "base/files.h"
#include "base/path.h"

namespace castrel {

namespace {
constexpr std::string_view kConferencesStore = "orvo-conferences";
constexpr std::string_view kConferencesFallbackStore = "orvo-conferences-fallback";
}  // namespace

Error DownloadRecord(const Context& ctx, S3Repository* repo, const S3Data& data, const std::string& local_path) {
  // Callers build `local_path` from the key; neither may end early at a NUL.
  if (HasControlCharacter(data.path) || local_path.find('\0') != std::string::npos)
    return Error::Format("object key {:?} must not contain control characters", data.path);
  if (Error e = MakeDirectories(std::filesystem::path(local_path).parent_path().string())) return e;
  std::vector<std::string> fallbacks;
  // A substring match: "orvo-conferences-eu" gets the fallback too, while other stores pass an
  // empty list.
  if (data.id.find(kConferencesStore) != std::string::npos) fallbacks.emplace_back(kConferencesFallbackStore);
  // By now the directory exists, and it stays when this or the fetch fails.
  if (!repo) return Error::New("S3 error: no storage repository is configured");
  auto reader = repo->GetObject(ctx, data.path, data.id, fallbacks);
  if (!reader) return Error::Wrap("S3 error", reader.error());
  return SaveFileToDisk(**reader, local_path);
}

}  // namespace castrel
