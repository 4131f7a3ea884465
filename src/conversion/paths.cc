/*
 * Turns a source object key into the local paths a convert task works in, and tells audio keys
 * from others by extension. ConvertTaskPaths builds its candidates with JoinPath and DirPath, then
 * returns them only once the raw key and the PathWithin checks have passed. IsAudioSourceKey runs
 * the key through StripEnc and then ExtPath. The functions share no state, so they can be called
 * in any order.
 */
#include "conversion/paths.h"

#include <array>
#include <vector>

namespace castrel {

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string s;
  for (auto e : elems) {
    if (e.empty()) continue;
    // Tests the text so far, not the position, so a leading empty element cannot turn a relative
    // result into an absolute one.
    if (!s.empty()) s.push_back('/');
    s.append(e);
  }
  return s.empty() ? "" : CleanPath(s);
}

std::string DirPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/" and not an empty path.
  return CleanPath(path.substr(0, slash + 1));
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ExtPath(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    // A dot in a directory name is no extension: "a.b/c" gives "".
    if (path[i] == '/') break;
    if (path[i] == '.') return std::string(path.substr(i));
  }
  return "";
}

bool PathWithin(std::string_view root, std::string_view path) {
  const std::string r = CleanPath(root), p = CleanPath(path);
  if (p == r) return true;
  if (r == ".") return p != ".." && !p.starts_with("../") && !p.starts_with("/");
  // The general test below would look for a second slash after "/", so this root needs its own
  // case.
  if (r == "/") return p.starts_with("/");
  // The separator check keeps "records2/x" from counting as below "records".
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

Result<paths> ConvertTaskPaths(std::string_view working_directory, std::string_view object_key) {
  const std::string records_root = JoinPath({working_directory, "./records"});
  const std::string hls_root = JoinPath({working_directory, "./hls"});
  paths p;
  p.recordLocalPath = JoinPath({working_directory, "./records", object_key});
  p.s3DirPath = DirPath(object_key);
  p.generationLocalDirPath = JoinPath({working_directory, "./hls", p.s3DirPath});
  const std::string record_dir = DirPath(p.recordLocalPath);
  // Strictly below the trees: the clean-up removes these directories whole.
  auto strictly_below = [](const std::string& root, const std::string& path) {
    return PathWithin(root, path) && CleanPath(path) != CleanPath(root);
  };
  // Looked for in the raw key, because cleaning would reduce "a/../b/c.mp4" to "b/c.mp4" and hide
  // it. Only whole elements count, so "a..b/c.mp4" passes.
  bool dot_dot = false;
  for (size_t i = 0; i <= object_key.size();) {
    size_t j = object_key.find('/', i);
    if (j == std::string_view::npos) j = object_key.size();
    if (object_key.substr(i, j - i) == "..") dot_dot = true;
    i = j + 1;
  }
  if (dot_dot) return Failf("source object key {:?} must not contain \"..\" elements", object_key);
  // The encoder reads "%" in its segment file names as a number pattern and,
  // when the directory holds one, writes segments elsewhere yet exits with
  // success: such a package would be published without its segments.
  if (p.generationLocalDirPath.find('%') != std::string::npos)
    return Failf("source object key {:?} must not contain \"%\" in its directory part", object_key);
  // For "/a.mp4" s3DirPath is "/", not ".", but record_dir is then the records tree itself, which
  // the second test refuses.
  if (object_key.empty() || p.s3DirPath == "." || !strictly_below(records_root, record_dir) ||
      !strictly_below(records_root, p.recordLocalPath) || !strictly_below(hls_root, p.generationLocalDirPath))
    return Failf("source object key {:?} must name a file inside a directory below {} and {}", object_key,
                 records_root, hls_root);
  return p;
}

std::string StripEnc(std::string_view object_key) {
  std::string s(object_key);
  // Each search restarts at the beginning, since a removal can join up a new match: "a.e.encnc"
  // becomes "a.enc", then "a".
  for (size_t pos; (pos = s.find(".enc")) != std::string::npos;) s.erase(pos, 4);
  return s;
}

bool IsAudioSourceKey(std::string_view object_key) {
  static constexpr std::array<std::string_view, 8> kAudio = {".mp3", ".wav", ".aac", ".flac",
                                                             ".m4a", ".ogg", ".oga", ".aiff"};
  const std::string ext = ExtPath(StripEnc(object_key));
  for (auto a : kAudio)
    if (ext == a) return true;
  return false;
}

}  // namespace castrel
