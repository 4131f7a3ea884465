// Lexical path helpers (no file-system access) and the working paths of a
// convert task, with their confinement to the task's working trees.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/path.h"
#include "domain/records.h"

namespace castrel {

// Joins the non-empty elements with "/" and cleans the result ("" if none).
std::string JoinPath(std::initializer_list<std::string_view> elems);
// Everything before the last "/", cleaned ("." when there is none).
std::string DirPath(std::string_view path);
// The last element ("." for the empty path, "/" for the root).
std::string BasePath(std::string_view path);
// Text from the last "." of the last element ("" when there is none).
std::string ExtPath(std::string_view path);

// Whether the cleaned `path` is `root` itself or lies below it, both taken
// lexically after cleaning (a relative root is compared as relative text).
bool PathWithin(std::string_view root, std::string_view path);

// The working paths of a convert task for a source object key:
//   recordLocalPath        = <working_directory>/records/<key>
//   s3DirPath              = directory part of <key>
//   generationLocalDirPath = <working_directory>/hls/<directory part of key>
// A key whose local paths would leave those trees, or would make them the
// trees themselves (a key without a directory part would make the task's
// clean-up empty the whole records tree), is refused.
Result<paths> ConvertTaskPaths(std::string_view working_directory, std::string_view object_key);

// The audio flag: the key, with every ".enc" removed, ends in one of the
// audio extensions (case-sensitive).
bool IsAudioSourceKey(std::string_view object_key);

// The key with every ".enc" removed.
std::string StripEnc(std::string_view object_key);

}  // namespace castrel
