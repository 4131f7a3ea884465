// Lexical path handling shared by every component that builds local paths.
#pragma once

#include <string>
#include <string_view>

namespace castrel {

// Shortest equivalent path by lexical processing: repeated and trailing "/"
// dropped, "." elements removed, "x/.." pairs folded, ".." at the root of an
// absolute path dropped; the empty result is ".".
std::string CleanPath(std::string_view path);

}  // namespace castrel
