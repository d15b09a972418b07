#pragma once
// The sign-in listener: a short-lived HTTP listener on 127.0.0.1 that the browser is sent back to at the end
// of a sign-in. One runs at a time (a process-wide stop slot); it serves one result, or ends on a cancel, a
// new start or its time limit. Everything it learns reaches the front end as "oauth-callback".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/head_reader.hpp"
#include "oauth/callback.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"
#include "shell/app.hpp"

namespace app_lib::oauth {

inline constexpr std::uint16_t kOAuthFirstPort = 14251;
inline constexpr std::uint16_t kOAuthPortCount = 10;  // 14251 to 14260
inline constexpr std::chrono::seconds kOAuthTimeLimit{300};
// How long one connection may take to send its request line; an idle one then cannot hold back the rest.
inline constexpr std::chrono::seconds kOAuthReadLimit{5};
inline constexpr std::chrono::milliseconds kOAuthAcceptRetry{50};
// Connections served at once; at the cap the listener accepts the next when one ends.
inline constexpr std::size_t kOAuthMaxConnections = 128;
// After a reply, how long the rest of a request may take to arrive before the connection is closed.
inline constexpr std::chrono::seconds kOAuthDrainLimit{1};
inline constexpr std::string_view kOAuthEvent = "oauth-callback";
// The request line is read to its LF and never past kRequestLineLimit bytes.
inline constexpr net::HeadRules kRequestLineRules{net::line_end, kRequestLineLimit, kRequestLineLimit, false};

struct OAuthListenerOptions {
  // Tried in rising order; then a port the system chooses. port_count 0 goes straight to the system's choice.
  std::uint16_t first_port = kOAuthFirstPort;
  std::uint16_t port_count = kOAuthPortCount;
  runtime::Duration time_limit = kOAuthTimeLimit;
  runtime::Duration read_limit = kOAuthReadLimit;
  runtime::Duration accept_retry = kOAuthAcceptRetry;
  runtime::Duration drain_limit = kOAuthDrainLimit;
  std::size_t max_connections = kOAuthMaxConnections;
  runtime::Runtime* runtime = nullptr;  // null: runtime::shared()
  // What the limits are measured on; null: the runtime's (the real clocks for runtime::shared()).
  std::shared_ptr<const runtime::TimeSource> time{};
};

inline constexpr std::string_view kEmptyStateError = "OAuth state must not be empty";

// Stops a running listener, binds a new one and starts its task; returns the bound port. Fails with "OAuth
// state must not be empty" (after the cancel) or "Failed to bind local OAuth listener: <system error>".
std::expected<std::uint16_t, std::string> start_oauth_listener(const shell::App& app, std::string state,
                                                               const OAuthListenerOptions& options = {});

// When the running listener gives up waiting (its time limit, counted from its start); nothing when none runs.
std::optional<std::chrono::steady_clock::time_point> oauth_listener_deadline();

// Stops the running listener, if any; it then ends without an event. Never fails.
void cancel_oauth_listener();

}  // namespace app_lib::oauth
