#pragma once
// Semantic versions ("7.8.0", "1.2.3-rc.1+build.5"), parsed strictly: three numbers without leading zeros,
// then an optional pre-release and build part.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace app_lib::config {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers after "-", empty when none
  std::string build;  // dot-separated identifiers after "+", empty when none

  std::string text() const;
  bool operator==(const SemanticVersion&) const = default;
};

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

}  // namespace app_lib::config
