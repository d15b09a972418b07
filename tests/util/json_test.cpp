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
      {"[\"[[[[\"]", 1, false},      // brackets inside a string
      {"[\"\\\"[[[[\"]", 1, false},  // an escaped quote does not end the string
      {"[\"\\\\\",[[]]]", 2, true},  // an escaped backslash does
      {"]]]][[", 1, true},           // stray closers never make room below zero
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

// The moving parser builds what nlohmann's own builder builds, key order and duplicates included, and refuses
// what it refuses.
TEST(OrderedJsonParse, BuildsWhatTheLibraryBuilds) {
  const std::string texts[] = {
      R"({"b":1,"a":[true,null,"x",{"c":-2.5}],"e":{}})",
      R"({"k":1,"k":2,"j":"\u00e9\ud83d\ude00"})",
      R"([[[]],[{}],"",0,18446744073709551615,-9223372036854775808])",
      R"("just a string")",
      "  42  ",
      R"({"pad":")" + std::string(100000, 'p') + R"("})",
  };
  for (const std::string& text : texts) {
    const auto expected = nlohmann::ordered_json::parse(text, nullptr, false);
    const auto built = util::parse_ordered_json_or_discarded(text);
    ASSERT_FALSE(built.is_discarded()) << text.substr(0, 60);
    EXPECT_EQ(built.dump(), expected.dump()) << text.substr(0, 60);
  }
  for (const char* bad : {"", "{", R"({"a":})", "[1,]", "1 2", R"({"a":1}x)", R"("\ud800")", "1e999999"}) {
    EXPECT_TRUE(nlohmann::ordered_json::parse(bad, nullptr, false).is_discarded()) << bad;
    EXPECT_TRUE(util::parse_ordered_json_or_discarded(bad).is_discarded()) << bad;
  }
}
