#pragma once
// What the asset build and the page server must agree on: the nonce placeholders the build writes into each
// script and style element of a page (the server gives each a fresh nonce per request), and which files are
// pages and which are scripts. Standard headers only, because the build-time generator includes it too.
#include <cstddef>
#include <string_view>

namespace app_lib::config {

inline constexpr std::string_view kScriptNoncePlaceholder = "__VORNA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VORNA_STYLE_NONCE__";

// Whether the last component of `path` ends in "." + `ext` (lower-case), in any letter case.
constexpr bool has_extension(std::string_view path, std::string_view ext) {
  auto slash = path.find_last_of('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() <= ext.size() + 1 || name[name.size() - ext.size() - 1] != '.') return false;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = name[name.size() - ext.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ext[i]) return false;
  }
  return true;
}

// Pages are rewritten with nonce placeholders at build time and served with a policy.
constexpr bool is_page_path(std::string_view path) { return has_extension(path, "html"); }
// Scripts add their hash to the global list.
constexpr bool is_script_path(std::string_view path) { return has_extension(path, "js"); }

}  // namespace app_lib::config
