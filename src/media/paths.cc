#include "media/paths.h"

#include <array>
#include <cctype>
#include <vector>

#include "base/text.h"

namespace castrel {

Result<TaskPaths> ConvertTaskPaths(std::string_view task_root, std::string_view object_key) {
  if (HasControlCharacter(object_key))
    return Failf("source object key {:?} must not contain control characters", object_key);
  const std::string records_root = JoinPath({task_root, "./records"});
  const std::string hls_root = JoinPath({task_root, "./hls"});
  TaskPaths p;
  p.record_local_path = JoinPath({task_root, "./records", object_key});
  p.s3_dir_path = DirPath(object_key);
  p.generation_local_dir_path = JoinPath({task_root, "./hls", p.s3_dir_path});
  const std::string record_dir = DirPath(p.record_local_path);
  // Strictly below the trees: the clean-up removes these directories whole.
  auto strictly_below = [](const std::string& root, const std::string& path) {
    return PathWithin(root, path) && CleanPath(path) != CleanPath(root);
  };
  bool dot_dot = false, dot = false;
  for (size_t i = 0; i <= object_key.size();) {
    size_t j = object_key.find('/', i);
    if (j == std::string_view::npos) j = object_key.size();
    if (object_key.substr(i, j - i) == "..") dot_dot = true;
    if (object_key.substr(i, j - i) == ".") dot = true;
    i = j + 1;
  }
  if (dot_dot) return Failf("source object key {:?} must not contain \"..\" elements", object_key);
  // "rec/x/." would name the directory "rec/x" locally, like "rec/x/".
  if (dot) return Failf("source object key {:?} must not contain \".\" elements", object_key);
  // The encoder reads "%" in its segment file names as a number pattern and,
  // when the directory holds one, writes segments elsewhere yet exits with
  // success: such a package would be published without its segments.
  if (p.generation_local_dir_path.find('%') != std::string::npos)
    return Failf("source object key {:?} must not contain \"%\" in its directory part", object_key);
  if (object_key.empty() || object_key.ends_with('/') || p.s3_dir_path == "." ||
      !strictly_below(records_root, record_dir) || !strictly_below(records_root, p.record_local_path) ||
      !strictly_below(hls_root, p.generation_local_dir_path))
    return Failf("source object key {:?} must name a file inside a directory", object_key);
  return p;
}

std::string StripEnc(std::string_view object_key) {
  std::string s(object_key);
  for (size_t pos; (pos = s.find(".enc")) != std::string::npos;) s.erase(pos, 4);
  return s;
}

bool IsAudioSourceKey(std::string_view object_key) {
  static constexpr std::array<std::string_view, 15> kAudio = {".mp3", ".wav",  ".aac", ".flac", ".m4a",
                                                              ".ogg", ".oga",  ".aiff", ".opus", ".amr",
                                                              ".weba", ".wma", ".mka", ".caf",  ".ac3"};
  const std::string ext = AsciiLower(ExtPath(StripEnc(object_key)));
  for (auto a : kAudio)
    if (ext == a) return true;
  return false;
}

}  // namespace castrel
