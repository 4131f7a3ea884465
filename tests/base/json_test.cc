#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace castrel {
namespace {

// `levels` arrays (or objects) around `inner`.
std::string Nested(size_t levels, std::string_view inner = "1", bool objects = false) {
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += objects ? R"({"k":)" : "[";
  s += inner;
  for (size_t i = 0; i < levels; ++i) s += objects ? "}" : "]";
  return s;
}

// What the library's own parser throws for `text`.
std::string LibraryError(const std::string& text) {
  try {
    return "(parsed " + nlohmann::json::parse(text).dump() + ")";
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
}

TEST(ParseJson, RefusesNestingPastTheBound) {
  const std::string too_deep = "JSON nests deeper than 64 levels";
  const std::string library_text = "library";
  struct Case {
    std::string name, text, error;  // error empty: the document parses
  };
  const Case cases[] = {
      {"scalar", "7", ""},
      {"arrays at the bound", Nested(64), ""},
      {"objects at the bound", Nested(64, "1", true), ""},
      {"one array past it", Nested(65), too_deep},
      {"one object past it", Nested(65, "1", true), too_deep},
      {"mixed past it", Nested(32, Nested(33, "1", true)), too_deep},
      // Levels close again: width never adds depth.
      {"siblings at the bound", "[" + Nested(63) + "," + Nested(63) + "]", ""},
      // Brackets inside strings are text.
      {"brackets in a string", Nested(64, R"("[[[{{{\"[[[")"), ""},
      // The reviewed message: 200,000 levels, 400 KB.
      {"200,000 levels", R"({"summary":)" + Nested(200'000) + "}", too_deep},
      {"200,000 levels never closed", std::string(200'000, '['), too_deep},
      // Other faults keep the library's own text.
      {"syntax error", "{not json", library_text},
      {"trailing text", "{} x", library_text},
      {"empty", "", library_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = ParseJson(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(j) << j.error().message();
      EXPECT_EQ(*j, nlohmann::json::parse(c.text));
    } else {
      ASSERT_FALSE(j);
      EXPECT_EQ(j.error().message(), c.error == library_text ? LibraryError(c.text) : c.error);
    }
  }
}

TEST(ParseJson, KeepsTheKeyOrderOfAnOrderedDocument) {
  auto j = ParseJson<nlohmann::ordered_json>(R"({"b":1,"a":{"d":2,"c":3}})");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->dump(), R"({"b":1,"a":{"d":2,"c":3}})");
  EXPECT_FALSE(ParseJson<nlohmann::ordered_json>(Nested(65)));
}

}  // namespace
}  // namespace castrel
