#pragma once
// The request gate's decisions: which Host and Origin values are trusted, where a request's token comes from,
// whether it is valid, and whether the caller is this machine. Pure functions over texts and tables.
#include <asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lan_storage/http_request.hpp"
#include "lan_storage/server_settings.hpp"
#include "lan_storage/state.hpp"

namespace app_lib::lan_storage {

// Not empty, and ASCII digits only.
bool is_digit_run(std::string_view text);

// Host values naming a loopback name, the webview's host, the bound address or the address the caller
// reached (with an optional port of digits).
bool is_trusted_host(std::string_view host, const std::optional<std::string>& bound_address,
                     const std::optional<std::string>& local_address, const WebviewOrigin& webview);

// The webview's custom-scheme origin (anything after "<scheme>://"), or http(s) on the webview's host,
// localhost, 127.0.0.1 or [::1] with an optional port. Never a value holding a control character, since the
// value is echoed into a reply header.
bool is_allowed_origin(std::string_view origin, const WebviewOrigin& webview);

// IPv4 127.0.0.0/8 or IPv6 ::1; a v4-mapped IPv6 address is not loopback.
bool is_loopback_peer(const asio::ip::address& address);

// The token of a request: after "Bearer " or "bearer " in the authorization header (trimmed), else the query
// parameter "token" (trimmed). An authorization value of that scheme with nothing after it gives none, and the
// query is then not looked at.
std::optional<std::string> request_token(const HeaderMap& headers, const QueryParams& query);

// The table holds the token and now (steady seconds) is before its deadline.
bool is_token_valid(const AuthorizedPeers& peers, std::string_view token, std::uint64_t now);

// The current auth mode; "pin" when its lock is poisoned.
std::string read_auth_mode(AuthModeLock& mode);

// Open mode admits loopback callers; otherwise a valid token is needed. Poisoned tables admit nobody.
bool is_request_authorised(AuthModeLock& mode, AuthorizedPeersLock& peers, bool peer_is_loopback,
                           const std::optional<std::string>& token, std::uint64_t now);

}  // namespace app_lib::lan_storage
