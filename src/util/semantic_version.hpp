#pragma once
// Semantic versions ("7.8.0", "1.2.3-rc.1+build.5"), parsed strictly: three numbers without leading zeros,
// then an optional pre-release and build part. The package version and update offers are both read here, so
// an offer is taken only in a form the program itself could carry.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace util {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers after "-", empty when none
  std::string build;  // dot-separated identifiers after "+", empty when none

  std::string text() const;
  bool operator==(const SemanticVersion&) const = default;  // build metadata included: same text
};

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// -1, 0 or 1 as a has lower, equal or higher precedence than b: the numbers, then a release above its
// pre-releases, then pre-release identifiers in turn (numbers by value, below text, text by ASCII order;
// more identifiers win a tie). Build metadata does not count.
int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace util
