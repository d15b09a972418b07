#pragma once
// GET /api/events: the locker's events as Server-Sent Events for a paired device, from the moment it
// subscribed, with a keep-alive every 15 s. Every wake checks the caller's access again; a revoked,
// expired or no longer admitted caller gets the "revoked" record and the stream ends.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lan_storage/schedule.hpp"
#include "lan_storage/state.hpp"
#include "runtime/broadcast.hpp"

namespace app_lib::lan_storage {

inline constexpr std::string_view kKeepaliveRecord = ":keepalive\n\n";
inline constexpr std::string_view kRevokedRecord = "event: revoked\ndata: {\"reason\":\"session_terminated\"}\n\n";

// The reply head (no Content-Length: the stream stays open).
std::string event_stream_head(std::string_view origin);
// "event: connected" with this device's peer id.
std::string sse_greeting(std::string_view peer_id);

// Open mode admits a loopback caller; otherwise the stream's token must still be in the table and unexpired.
bool is_peer_still_authorized(AuthModeLock& mode, bool peer_is_loopback, AuthorizedPeersLock& peers,
                              const std::optional<std::string>& token, std::uint64_t now);

struct SseWake {
  enum class Kind { Record, Lagged, Closed, Tick };
  Kind kind = Kind::Tick;
  std::string record{};
};

// One wait on the receiver and the keep-alive tick together; when both are ready already, a coin decides
// which is taken (the other stays for the next pass).
asio::awaitable<SseWake> select_sse_message_or_tick(runtime::BroadcastReceiver<std::string>& receiver,
                                                    NotifierSchedule& ticks, std::uint64_t tick);

}  // namespace app_lib::lan_storage
