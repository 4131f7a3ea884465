// Parsing JSON text that comes from outside the process: peer answers,
// Kafka messages, stored documents and files.
//
// nlohmann's parser is iterative, but its serializer, comparisons and copies
// recurse once per nesting level, as do our own walks over a document; a
// few hundred kilobytes of brackets are enough to overflow the stack the
// first time anything walks such a tree. ParseJson refuses a document
// nested deeper than a fixed bound while it parses, so no tree deeper than
// the bound ever exists.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace castrel {

// The deepest nesting accepted (the outermost object or array is level 1).
// Documents castrel reads are under ten levels deep; the bound leaves room
// for any summary a recognition back end writes and keeps every recursive
// walk a few kilobytes of stack.
inline constexpr std::size_t kMaxJsonDepth = 64;

namespace json_internal {

// The library's own tree builder, refusing to open a level past the bound.
template <typename Json>
class DepthBoundBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  DepthBoundBuilder(Json& out, std::size_t max_depth) : Base(out, /*allow_exceptions=*/true), max_depth_(max_depth) {}

  bool start_object(std::size_t n) { return Enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return Enter() && Base::start_array(n); }
  bool end_object() { return Leave() && Base::end_object(); }
  bool end_array() { return Leave() && Base::end_array(); }

 private:
  bool Enter() { return ++depth_ <= max_depth_; }
  bool Leave() { return --depth_, true; }

  std::size_t depth_ = 0;
  const std::size_t max_depth_;
};

}  // namespace json_internal

// The document `text` holds (one JSON value, white space around it allowed).
// Errors: the library's parse error text ("[json.exception.parse_error.101]
// parse error at line 1, column 2: ..."), or "JSON nests deeper than 64
// levels".
template <typename Json = nlohmann::json>
Result<Json> ParseJson(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  Json out;
  json_internal::DepthBoundBuilder<Json> builder(out, max_depth);
  try {
    if (Json::sax_parse(text, &builder)) return out;
  } catch (const typename Json::exception& e) {
    return Failf("{}", e.what());
  }
  // Only the depth bound stops the builder without an exception.
  return Failf("JSON nests deeper than {} levels", max_depth);
}

}  // namespace castrel
