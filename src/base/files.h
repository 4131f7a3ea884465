// Whole small files as strings: key material, /proc entries, playlists.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace castrel {

// The content of the regular file at `path`, read to its end (so /proc
// entries, which report no size, read whole). Anything that is not a regular
// file, or longer than max_bytes, is an error; texts start with
// "open <path>: ", "read <path>: " or "<path>: ".
Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes);

// Writes `content` to `path`, creating the file (0666 before the umask) or
// truncating it. Errors read "open|write|close <path>: <reason>".
Error WriteFile(const std::string& path, std::string_view content);

}  // namespace castrel
