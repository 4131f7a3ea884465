// Start-up checks. A worker that could only fail every task (an unusable
// working directory, a media tool that does not run) refuses to start with a
// plain message; configuration that is probably not what was meant (unknown
// keys, durations without a unit, a task limit below one) is warned about.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace castrel {

// One warning text per finding; empty when there is nothing to say.
std::vector<std::string> ConfigurationWarnings(const Config& cfg);

// Creates the working directory ("" is the current one) and writes and
// removes a file in it.
Error CheckWorkingDirectory(const std::string& dir);

// Runs "ffmpeg -version", "ffprobe -version" and "montage -version"; the
// first that does not exit 0 fails the check.
Error CheckMediaTools(const Context& ctx);

}  // namespace castrel
