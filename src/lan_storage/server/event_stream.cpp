/*
 * Serves the open event stream to one authorised caller. It writes the reply head and a
 * "connected" greeting, then subscribes to the broadcast of SSE records and loops on the first of
 * three things: a record, a keep-alive tick or the client hanging up. On each wake it checks
 * access again with the stream's token before writing anything. Losing access writes the revoked
 * record, shuts the send side and ends the stream. Otherwise a record is forwarded, a lag is
 * skipped, a closed channel ends the stream and a tick writes a keep-alive; a failed write ends it
 * with that error.
 */
#include "lan_storage/server/event_stream.hpp"

#include "lan_storage/host/share_jobs.hpp"
#include "lan_storage/server/connection.hpp"
#include "lan_storage/server/gate.hpp"
#include "lan_storage/server/http_reply.hpp"
#include "runtime/timing.hpp"

namespace app_lib::lan_storage {

namespace {

using asio::ip::tcp;

// A record becomes Record and a Lagged error becomes Lagged; every other error kind is taken as
// Closed.
SseWake wake_of(std::expected<std::string, runtime::RecvError> outcome) {
  if (outcome) return {SseWake::Kind::Record, std::move(*outcome)};
  if (outcome.error().kind == runtime::RecvError::Kind::Lagged) return {SseWake::Kind::Lagged};
  return {SseWake::Kind::Closed};
}

// The next wake of the stream, or nothing when the client hung up first: a closed reader gives its
// connection back at once instead of at the next write.
asio::awaitable<std::optional<SseWake>> next_wake_or_hang_up(net::Stream& socket,
                                                             runtime::BroadcastReceiver<std::string>& receiver,
                                                             NotifierSchedule& ticks, std::uint64_t tick) {
  // Both waits are built and then raced; index 1 of the result is the hang-up, which drops the
  // pending wake.
  auto wake = select_sse_message_or_tick(receiver, ticks, tick);
  auto hang_up = wait_for_hang_up(socket);
  auto winner = co_await runtime::race(std::move(wake), std::move(hang_up));
  if (winner.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(winner));
}

// When the lock yields no info, the greeting carries an empty peer id.
std::string peer_id_of(ServerInfoLock& lock) {
  auto info = lock.read();
  return info ? (*info)->peerId : std::string();
}

}  // namespace

std::string event_stream_head(std::string_view origin) {
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n"
      "Access-Control-Allow-Origin: ";
  out += origin;
  out += "\r\n\r\n";
  return out;
}

std::string sse_greeting(std::string_view peer_id) {
  Json data = Json::object();
  data["peerId"] = peer_id;
  return sse_record("connected", json_text(data));
}

// The same check the gate makes for each request, so a stream keeps only the access a fresh
// request with its token would get.
bool is_peer_still_authorized(AuthModeLock& mode, bool peer_is_loopback, AuthorizedPeersLock& peers,
                              const std::optional<std::string>& token, std::uint64_t now) {
  return is_request_authorised(mode, peers, peer_is_loopback, token, now);
}

asio::awaitable<SseWake> select_sse_message_or_tick(runtime::BroadcastReceiver<std::string>& receiver,
                                                    NotifierSchedule& ticks, std::uint64_t tick) {
  // When a tick is due and a record is waiting, the coin picks which goes first; the other is
  // still there on the next pass, so neither can starve the other.
  const bool tick_first = coin_flip();
  if (tick_first && ticks.is_due(tick)) co_return SseWake{SseWake::Kind::Tick};
  // Anything but Empty (a record, a lag or a closed channel) is returned without waiting.
  if (auto ready = receiver.try_recv(); ready || ready.error().kind != runtime::RecvError::Kind::Empty)
    co_return wake_of(std::move(ready));
  if (!tick_first && ticks.is_due(tick)) co_return SseWake{SseWake::Kind::Tick};
  // Nothing is ready: wait for the next record or the time tick falls due, whichever comes first.
  auto message = receiver.recv();
  auto next_tick = ticks.until(tick);
  auto winner = co_await runtime::race(std::move(message), std::move(next_tick));
  if (winner.index() == 1) co_return SseWake{SseWake::Kind::Tick};
  co_return wake_of(std::move(std::get<0>(winner)));
}

asio::awaitable<std::error_code> serve_event_stream(net::Stream& socket, const LanRequest& request,
                                                    const ServerHandles& handles) {
  const LanServerSettings& settings = handles.env->settings;
  const auto limit = settings.write_time_limit;
  // Written before subscribing, so the greeting is always the first record the client sees.
  const std::string opening = event_stream_head(request.origin) + sse_greeting(peer_id_of(*handles.serverInfo));
  if (auto ec = co_await write_within(socket, opening, limit)) co_return ec;

  const std::optional<std::string> token = request_token(request.http.headers, request.query);
  // Subscribed only now: nothing raised while the stream opened comes before the greeting.
  runtime::BroadcastReceiver<std::string> receiver = handles.sseTx.subscribe();
  // A schedule from the settings hook when one is set, otherwise a steady one at keepalive_period.
  std::unique_ptr<NotifierSchedule> ticks =
      settings.keepalive_schedule ? settings.keepalive_schedule() : steady_schedule(settings.keepalive_period);
  co_await ticks->until(0);  // due at once: the first keep-alive comes one period after the start

  // tick numbers the next keep-alive due; only a Tick wake advances it, so records arriving in
  // between never skip or repeat a keep-alive.
  for (std::uint64_t tick = 1;;) {
    std::optional<SseWake> next = co_await next_wake_or_hang_up(socket, receiver, *ticks, tick);
    // The client hung up: a clean end with no error.
    if (!next) co_return std::error_code();
    SseWake& wake = *next;
    const std::uint64_t now = steady_seconds(*handles.env->clock);
    if (!is_peer_still_authorized(*handles.authMode, request.peer_is_loopback, *handles.authorizedPeers, token, now)) {
      (void)co_await write_within(socket, kRevokedRecord, limit);
      shutdown_send(socket);
      co_return std::error_code();
    }
    switch (wake.kind) {
      case SseWake::Kind::Record:
        if (auto ec = co_await write_within(socket, wake.record, limit)) co_return ec;
        break;
      // Nothing is written for a lag; the stream goes on with the records still to come.
      case SseWake::Kind::Lagged:  // the records it missed are gone
        break;
      case SseWake::Kind::Closed: co_return std::error_code();
      case SseWake::Kind::Tick:
        ++tick;
        if (auto ec = co_await write_within(socket, kKeepaliveRecord, limit)) co_return ec;
        break;
    }
  }
}

}  // namespace app_lib::lan_storage
