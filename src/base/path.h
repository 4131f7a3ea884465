// Lexical path handling shared by every component that builds local paths.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace castrel {

// Shortest equivalent path by lexical processing: repeated and trailing "/"
// dropped, "." elements removed, "x/.." pairs folded, ".." at the root of an
// absolute path dropped; the empty result is ".".
std::string CleanPath(std::string_view path);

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

// Whether the text holds NUL or another control character (below 0x20, or
// DEL). Such text never becomes a local path: the system calls end a path at
// its NUL, so the path checked would not be the path used.
bool HasControlCharacter(std::string_view text);

}  // namespace castrel
