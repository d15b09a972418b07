// The package version (config) and update offers (the updater) are read by two parsers; this table records
// where they disagree before they become one.
#include <gtest/gtest.h>

#include <string>

#include "util/semantic_version.hpp"
#include "shell/facilities/updater.hpp"

namespace {

TEST(SemanticVersionParsers, WhatEachAcceptsAndRefuses) {
  struct Case {
    std::string in;
    bool config, updater;
  } cases[] = {
      {"7.8.0", true, true},
      {"1.2.3-rc.1+build.5", true, true},
      {"1.0.0-alpha-1.0a", true, true},
      {"1.0.0+001", true, true},
      {"1.0.0+build-01", true, true},
      {"123456789012345678.0.0", true, true},
      {"1.0.0-1234567890123456789", true, true},
      // Leading zeros in numeric pre-release identifiers.
      {"1.0.0-rc.01", false, true},
      {"1.0.0-01", false, true},
      // Build metadata: the updater drops everything after the first "+" unread.
      {"1.0.0+", false, true},
      {"1.0.0-a+", false, true},
      {"1.0.0+a..b", false, true},
      {"1.0.0+a+b", false, true},
      {"1.0.0+a_b", false, true},
      // Numbers of 19 and 20 digits that still fit 64 bits.
      {"1234567890123456789.0.0", true, false},
      {"18446744073709551615.0.0", true, false},
      {"0.0.18446744073709551615", true, false},
      // Refused by both.
      {"", false, false},
      {"7.8", false, false},
      {"7.8.0.1", false, false},
      {"07.8.0", false, false},
      {"v7.8.0", false, false},
      {" 7.8.0", false, false},
      {"7.8.0 ", false, false},
      {"7.-8.0", false, false},
      {"18446744073709551616.0.0", false, false},
      {"1.0.0-", false, false},
      {"1.0.0-+a", false, false},
      {"1.0.0-a..b", false, false},
      {"1.0.0-a.", false, false},
      {"1.0.0-a_b", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_lib::config::parse_semantic_version(c.in).has_value(), c.config) << "config: " << c.in;
    EXPECT_EQ(shell::facilities::compare_versions(c.in, "1.0.0").has_value(), c.updater) << "updater: " << c.in;
  }
}

// Among versions both take, the updater orders pre-release numbers of 19 or more digits as text.
TEST(SemanticVersionParsers, UpdaterOrdersLongPreReleaseNumbersAsText) {
  EXPECT_EQ(shell::facilities::compare_versions("1.0.0-12345678901234567890", "1.0.0-9999999999999999999"), -1);
}

}  // namespace
