// The working paths of a convert task, with their confinement to the task's
// working trees.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/path.h"
#include "domain/records.h"

namespace castrel {

// The working paths of a convert task for a source object key, below the
// task's own root (so tasks whose keys share or nest a directory never meet):
//   record_local_path        = <task_root>/records/<key>
//   s3_dir_path              = directory part of <key>
//   generation_local_dir_path = <task_root>/hls/<directory part of key>
// A key whose local paths would leave those trees, or would make them the
// trees themselves (a key ending in "/" or without a directory part), is
// refused.
Result<TaskPaths> ConvertTaskPaths(std::string_view task_root, std::string_view object_key);

// The audio flag by name: the key, with every ".enc" removed, ends in one of
// the audio extensions, in any case. The convert task also takes a source
// whose probe shows no video for audio.
bool IsAudioSourceKey(std::string_view object_key);

// The key with every ".enc" removed.
std::string StripEnc(std::string_view object_key);

}  // namespace castrel
