/*
 * Handles paths purely as text, so symbolic links are never resolved. CleanPath yields the normal
 * form that joining, directory extraction and the containment test rely on; the last element and
 * extension are cut from the raw text. No state is shared between calls.
 */
#include "base/path.h"

#include <vector>

namespace castrel {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only a real name can be folded away: "a/../../b" drops "a", keeps the second ".." and
      // gives "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s.push_back('/');
    s.append(out[k]);
  }
  return s.empty() ? "." : s;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string s;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!s.empty()) s.push_back('/');
    s.append(e);
  }
  return s.empty() ? "" : CleanPath(s);
}

std::string DirPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes the parent of "/a" come out as "/" rather than ".".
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
    if (path[i] == '/') break;
    if (path[i] == '.') return std::string(path.substr(i));
  }
  return "";
}

bool HasControlCharacter(std::string_view text) {
  // Unsigned, so UTF-8 bytes from 0x80 up don't turn negative and pass for control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool PathWithin(std::string_view root, std::string_view path) {
  const std::string r = CleanPath(root), p = CleanPath(path);
  if (p == r) return true;
  if (r == ".") return p != ".." && !p.starts_with("../") && !p.starts_with("/");
  if (r == "/") return p.starts_with("/");
  // The separator check stops "/a/bc" from counting as inside "/a/b".
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

}  // namespace castrel
