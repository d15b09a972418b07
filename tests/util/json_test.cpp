#include "util/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested(std::size_t levels, std::string_view open = "[", std::string_view close = "]",
                   std::string_view middle = "") {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += open;
  s += middle;
  for (std::size_t i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(JsonDepth, TextBoundCountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool too_deep;
  };
  const Case cases[] = {
      {"1", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {nested(128), 128, false},
      {nested(129), 128, true},
      {"{\"a\":{\"b\":[1]}}", 2, true},
      {"{\"a\":{\"b\":[1]}}", 3, false},
      {"[\"[[[[\"]", 1, false},          // brackets inside a string
      {"[\"\\\"[[[[\"]", 1, false},      // an escaped quote does not end the string
      {"[\"\\\\\",[[]]]", 2, true},      // an escaped backslash does
      {"]]]][[", 1, true},               // stray closers never make room below zero
      {std::string(1'000'000, '['), 128, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::json_text_too_deep(c.text, c.limit), c.too_deep) << c.text.substr(0, 40);
  }
}

TEST(JsonDepth, ValueBoundAgreesWithTheTextBound) {
  for (std::size_t levels : {0u, 1u, 5u, 128u, 129u}) {
    auto value = nlohmann::json::parse(nested(levels, "{\"k\":", "}", "7"));
    EXPECT_EQ(util::json_too_deep(value), levels > util::kMaxJsonDepth) << levels;
  }
}

TEST(JsonDepth, BoundedParseRefusesDeepTextBeforeParsing) {
  // 100,000 levels would overflow the stack of anything that recursed over the parsed value.
  auto deep = util::parse_json_bounded(nested(100'000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), util::kJsonTooDeep);

  auto ok = util::parse_json_bounded(R"({"path":"/tmp/x","n":[1,2]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["n"][1], 2);

  auto bad = util::parse_json_bounded("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error(), util::kJsonTooDeep);
}

}  // namespace
