/*
 * Decides from text and locked tables whether a request may pass the gate. is_trusted_host and
 * is_allowed_origin trim and lowercase their input, then compare it with loopback names, the
 * webview's host or scheme, and the server's own addresses. request_token finds a token,
 * is_token_valid checks it against the authorized-peers table, and is_request_authorised combines
 * that check with the auth mode and the loopback test.
 */
#include "lan_storage/server/gate.hpp"

#include <algorithm>
#include <array>

#include "lan_storage/text.hpp"

namespace app_lib::lan_storage {

namespace {

// Drops every leading '[' and trailing ']', so "[::1]" compares as "::1" against a Host name
// unwrapped the same way.
std::string_view strip_brackets(std::string_view text) {
  while (text.starts_with('[')) text.remove_prefix(1);
  while (text.ends_with(']')) text.remove_suffix(1);
  return text;
}

// "<scheme>://<host>" exactly, or followed by ":" and a port of digits.
bool is_origin_of(std::string_view origin, std::string_view scheme, std::string_view host) {
  if (!origin.starts_with(scheme)) return false;
  origin.remove_prefix(scheme.size());
  if (!origin.starts_with(host)) return false;
  origin.remove_prefix(host.size());
  return origin.empty() || (origin.starts_with(':') && is_digit_run(origin.substr(1)));
}

}  // namespace

bool is_digit_run(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_trusted_host(std::string_view host, const std::optional<std::string>& bound_address,
                     const std::optional<std::string>& local_address, const WebviewOrigin& webview) {
  const std::string value = unicode_lower(trim_unicode_white_space(host));
  if (value.empty()) return false;
  std::string_view name = value;
  // A bracketed name must close, and only ":digits" may follow it: "[::1]:8080" gives "::1", while
  // "[::1]x" is refused.
  if (name.starts_with('[')) {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && is_digit_run(rest.substr(1)))) return false;
    name = name.substr(1, close - 1);
  } else if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    if (!is_digit_run(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }

  if (name == "::1" || name == "localhost" || name == "127.0.0.1" || name == webview.host) return true;
  if (bound_address) {
    const std::string bound = unicode_lower(trim_unicode_white_space(*bound_address));
    std::string_view b = bound;
    b = b.substr(0, b.find(':'));
    if (strip_brackets(b) == name) return true;
  }
  if (local_address) {
    const std::string local = unicode_lower(trim_unicode_white_space(*local_address));
    if (strip_brackets(local) == name) return true;
  }
  return false;
}

bool is_allowed_origin(std::string_view origin, const WebviewOrigin& webview) {
  const std::string_view trimmed = trim_unicode_white_space(origin);
  // Tested on the trimmed text before lowering, so no control character reaches the echoed header.
  if (has_control_character(trimmed)) return false;
  const std::string value = unicode_lower(trimmed);
  if (!webview.scheme.empty() && value.starts_with(webview.scheme + "://")) return true;
  const std::array<std::string_view, 4> hosts{webview.host, "localhost", "127.0.0.1", "[::1]"};
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
    for (std::string_view h : hosts)
      if (!h.empty() && is_origin_of(value, scheme, h)) return true;
  return false;
}

bool is_loopback_peer(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

std::optional<std::string> request_token(const HeaderMap& headers, const QueryParams& query) {
  if (auto it = headers.find("authorization"); it != headers.end()) {
    const std::string_view value = it->second;
    // Only these two spellings of the scheme count. Any other authorization value, such as a Basic
    // one, falls through to the query parameter.
    if (value.size() >= 7 && (value.starts_with("Bearer ") || value.starts_with("bearer "))) {
      const std::string_view token = trim_unicode_white_space(value.substr(7));
      if (token.empty()) return std::nullopt;
      return std::string(token);
    }
  }
  auto it = query.find("token");
  if (it == query.end()) return std::nullopt;
  const std::string_view token = trim_unicode_white_space(it->second);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool is_token_valid(const AuthorizedPeers& peers, std::string_view token, std::uint64_t now) {
  auto it = peers.find(std::string(token));
  // The deadline is exclusive: a now equal to it already fails.
  return it != peers.end() && now < it->second.deadline;
}

std::string read_auth_mode(AuthModeLock& mode) {
  auto guard = mode.read();
  if (!guard) return "pin";
  return **guard;
}

bool is_request_authorised(AuthModeLock& mode, AuthorizedPeersLock& peers, bool peer_is_loopback,
                           const std::optional<std::string>& token, std::uint64_t now) {
  // In open mode, loopback alone is enough even without a token. A poisoned mode lock reads as
  // "pin", so it never opens this path.
  if (peer_is_loopback && read_auth_mode(mode) == "open") return true;
  if (!token) return false;
  auto table = peers.read();
  return table && is_token_valid(**table, *token, now);
}

}  // namespace app_lib::lan_storage
