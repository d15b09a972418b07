#include "util/semantic_version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using util::compare_semantic_versions;
using util::parse_semantic_version;
using util::SemanticVersion;

TEST(ParseSemanticVersion, AcceptedVersions) {
  struct Case {
    const char* in;
    SemanticVersion v;
  } cases[] = {
      {"7.8.0", {7, 8, 0, "", ""}},
      {"0.0.0", {0, 0, 0, "", ""}},
      {"1.2.3-rc.1+build.5", {1, 2, 3, "rc.1", "build.5"}},
      {"1.0.0-alpha-1.0a", {1, 0, 0, "alpha-1.0a", ""}},
      {"1.0.0+001", {1, 0, 0, "", "001"}},  // leading zeros are fine in build metadata
      {"1.0.0+build-01", {1, 0, 0, "", "build-01"}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
      {"0.0.18446744073709551615", {0, 0, 18446744073709551615ull, "", ""}},
      {"1.0.0-12345678901234567890", {1, 0, 0, "12345678901234567890", ""}},  // identifiers have no limit
  };
  for (const auto& c : cases) {
    auto v = parse_semantic_version(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error();
    EXPECT_EQ(*v, c.v) << c.in;
    EXPECT_EQ(v->text(), c.in);
  }
}

TEST(ParseSemanticVersion, RefusedVersions) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "empty text, expected a semantic version"},
      {"7", "unexpected end of input while parsing minor version number"},
      {"7.8", "unexpected end of input while parsing patch version number"},
      {"7.8.", "unexpected end of input while parsing patch version number"},
      {"7.8.0.1", "unexpected character '.' after patch version number"},
      {"v7.8.0", "unexpected character 'v' while parsing major version number"},
      {" 7.8.0", "unexpected character ' ' while parsing major version number"},
      {"7.8.0 ", "unexpected character ' ' after patch version number"},
      {"7,8.0", "unexpected character ',' after major version number"},
      {"7.-8.0", "unexpected character '-' while parsing minor version number"},
      {"07.8.0", "invalid leading zero in major version number"},
      {"7.08.0", "invalid leading zero in minor version number"},
      {"18446744073709551616.0.0", "value of major version number exceeds the maximum"},
      {"7.8.0-", "empty identifier in pre-release"},
      {"7.8.0-a..b", "empty identifier in pre-release"},
      {"7.8.0-a.", "empty identifier in pre-release"},
      {"7.8.0-+a", "empty identifier in pre-release"},
      {"7.8.0-01", "invalid leading zero in pre-release"},
      {"7.8.0-a_b", "invalid character '_' in pre-release"},
      {"7.8.0+", "empty identifier in build metadata"},
      {"7.8.0+a+b", "invalid character '+' in build metadata"},
      // Spellings the updater once took as offers (it read no further than the "+", and took leading zeros
      // in pre-release numbers).
      {"1.0.0-rc.01", "invalid leading zero in pre-release"},
      {"1.0.0-a+", "empty identifier in build metadata"},
      {"1.0.0+a..b", "empty identifier in build metadata"},
      {"1.0.0+a_b", "invalid character '_' in build metadata"},
  };
  for (const auto& c : cases) {
    auto v = parse_semantic_version(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error(), c.error) << c.in;
  }
}

// Each version has lower precedence than every later one; every pair is compared both ways.
TEST(CompareSemanticVersions, OrdersByPrecedence) {
  const std::vector<std::string> ascending = {
      "0.0.0",
      "0.0.1",
      "0.1.0",
      "0.9.9",
      "0.10.0",
      "1.0.0-0",
      "1.0.0-9",
      "1.0.0-10",
      "1.0.0-9999999999999999999",
      "1.0.0-12345678901234567890",  // numbers by value, beyond 64 bits too, and below any text
      "1.0.0--",
      "1.0.0-A",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-alpha-1",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0-rc.1.0",
      "1.0.0",
      "2.0.0",
      "18446744073709551614.0.0",
      "18446744073709551615.0.0",
  };
  std::vector<SemanticVersion> parsed;
  for (const auto& text : ascending) {
    auto v = parse_semantic_version(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    parsed.push_back(*v);
  }
  for (std::size_t i = 0; i < parsed.size(); ++i)
    for (std::size_t j = 0; j < parsed.size(); ++j)
      EXPECT_EQ(compare_semantic_versions(parsed[i], parsed[j]), i < j   ? -1
                                                                 : i > j ? 1
                                                                         : 0)
          << ascending[i] << " against " << ascending[j];
}

TEST(CompareSemanticVersions, BuildMetadataDoesNotCount) {
  for (auto [a, b] : {std::pair{"1.0.0+build.1", "1.0.0"}, std::pair{"1.0.0+a", "1.0.0+b"},
                      std::pair{"1.0.0-rc.1+x.7", "1.0.0-rc.1"}}) {
    auto va = parse_semantic_version(a), vb = parse_semantic_version(b);
    ASSERT_TRUE(va && vb) << a << " " << b;
    EXPECT_EQ(compare_semantic_versions(*va, *vb), 0) << a << " against " << b;
    EXPECT_NE(*va, *vb) << "equal precedence, different versions";
  }
}

}  // namespace
