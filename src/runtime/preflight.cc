#include "runtime/preflight.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.h"
#include "base/path.h"
#include "base/process.h"

namespace castrel {

std::vector<std::string> ConfigurationWarnings(const Config& cfg) {
  std::vector<std::string> out;
  if (!cfg.notes.unknown_keys.empty())
    out.push_back(fmt::format("configuration keys this worker does not read (misspelt, or meant for another "
                              "service): {}",
                              fmt::join(cfg.notes.unknown_keys, ", ")));
  if (!cfg.notes.unitless_durations.empty())
    out.push_back(fmt::format("durations without a unit are read as nanoseconds: {}",
                              fmt::join(cfg.notes.unitless_durations, ", ")));
  if (cfg.application.max_tasks_processing_count < 1)
    out.push_back(fmt::format("application.max_tasks_processing_count is {}: the worker never takes a task",
                              cfg.application.max_tasks_processing_count));
  return out;
}

Error CheckWorkingDirectory(const std::string& dir) {
  const std::string path = dir.empty() ? "." : dir;
  auto unusable = [&](const std::string& why) {
    return Error::Format("working directory \"{}\" is not usable: {}", path, why);
  };
  if (Error e = MakeDirectories(path)) return unusable(fmt::format("mkdir: {}", e.cause().message()));
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return unusable("not a directory");
  std::string probe = JoinPath({path, ".castrel-write-check-XXXXXX"});
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return unusable(fmt::format("create a file: {}", std::strerror(errno)));
  const bool written = ::write(fd, "ok", 2) == 2;
  const int write_errno = errno;
  ::close(fd);
  ::unlink(probe.c_str());
  if (!written) return unusable(fmt::format("write a file: {}", std::strerror(write_errno)));
  return {};
}

Error CheckMediaTools(const Context& ctx) {
  for (const char* tool : {"ffmpeg", "ffprobe", "montage"}) {
    const std::string command = std::string(tool) + " -version";
    CommandResult run = RunCommand(ctx, command, {.collect_output = false});
    if (!run.err) continue;
    std::string why = run.err.message();
    if (!run.error_tail.empty()) why += ": " + run.error_tail;
    return Error::Format("media tool {} does not run ({}: {}); ffmpeg, ffprobe and montage must be on PATH", tool,
                         command, why);
  }
  return {};
}

}  // namespace castrel
