#pragma once
// The content-security policy of the embedded front end: the policy text, and the policy of one served page
// (the text plus the page's fresh nonces and the asset table's script hashes).
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_rules.hpp"
#include "config/build_settings.hpp"
#include "util/random.hpp"

namespace app_lib::config {

enum class HashKind { Script, Style };

// A hash source of the policy: "'sha256-" + 44 Base64 characters + "'".
struct CspHash {
  HashKind kind = HashKind::Script;
  std::string_view text;
};

// The origins our shell serves on: the command bridge's and the application's own content.
inline constexpr std::string_view kBridgeOrigin = "http://bridge.localhost";
inline constexpr std::string_view kContentOrigin = build::kWebviewHttpOrigin;

// The policy text of every page: ten directives, each ending in ";", its hosts from the build settings.
std::string_view content_security_policy();

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
  bool operator==(const CspDirective&) const = default;
};

// Split at ";", each piece trimmed; its first word names the directive. Pieces without a directive (the
// one after the final ";") are dropped; a directive named twice keeps its first sources, as browsers do.
std::vector<CspDirective> parse_csp(std::string_view text);
// Name and sources joined by single spaces, directives joined by "; ".
std::string write_csp(const std::vector<CspDirective>& directives);

struct PagePolicy {
  std::string html;    // the page with every nonce placeholder replaced
  std::string header;  // its Content-Security-Policy header
};

// Gives each nonce placeholder of the page its own nonce (a 64-bit number from `random`, in decimal) and adds
// the nonces and hashes of each kind to "script-src" / "style-src", after "'self'". A kind with neither
// leaves its directive as the policy has it. Fails only when the random generator does.
std::expected<PagePolicy, std::string> apply_page_policy(std::string html, std::string_view policy,
                                                         std::span<const CspHash> hashes, util::Random& random);

}  // namespace app_lib::config
