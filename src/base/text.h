// ASCII-only text helpers for protocol words: header names, configuration
// keys, file extensions. Bytes outside ASCII pass through unchanged, whatever
// the process locale.
#pragma once

#include <string>
#include <string_view>

namespace castrel {

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// Without leading and trailing blanks: space, \t, \n, \v, \f, \r.
std::string_view TrimAsciiSpace(std::string_view s);

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace castrel
