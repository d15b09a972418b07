#pragma once
// One accepted connection of the locker server: read one request, pass it through the gate (Host, Origin,
// preflight, authorisation), route it, answer once, close.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <system_error>

#include "lan_storage/http_request.hpp"
#include "lan_storage/state.hpp"
#include "net/connection_cap.hpp"
#include "net/socket_io.hpp"

namespace app_lib::lan_storage {

// What the accept loop and each connection task hold of the state: seven of its handles and the server's
// environment, never the state itself.
struct ServerHandles {
  std::shared_ptr<MountsLock> mounts;
  std::shared_ptr<ServerInfoLock> serverInfo;
  std::shared_ptr<PendingPairsLock> pendingPairs;
  std::shared_ptr<AuthorizedPeersLock> authorizedPeers;
  std::shared_ptr<AuthModeLock> authMode;
  std::shared_ptr<ListenerSlot> eventListener;
  SseSender sseTx;
  std::shared_ptr<ServerEnv> env;
};
ServerHandles server_handles(const LanLockerState& state);

// The refusal of a tree request past LanServerSettings::max_tree_walks (503 "Service Unavailable").
inline constexpr std::string_view kTreeWalksBusy = "Too many folder trees are being built at once; try again shortly";

// A request that passed the gate, as the routes see it.
struct LanRequest {
  HttpRequest http{};
  std::string path{};
  QueryParams query{};
  std::string origin{};  // for Access-Control-Allow-Origin
  bool peer_is_loopback = false;
  std::string peer_address{};  // the caller's IP address as text; "" when it cannot be read
  bool authorised = false;
};

// Reads, gates, routes and answers one request. The error is the I/O failure that ended it; the socket is
// the caller's to close.
asio::awaitable<std::error_code> handle_lan_connection(net::Stream& socket, const ServerHandles& handles);

// The connection's own task: owns the socket and its handles, counts as open while it runs, and drops
// whatever ended the handling without a word.
asio::awaitable<void> lan_connection_task(net::Stream socket, ServerHandles handles, net::ConnectionCap::Ticket ticket);

// The two protected routes that stream (GET /api/file, GET /api/events), called for authorised requests.
// Their bodies live in file_route.cpp and event_stream.cpp.
asio::awaitable<std::error_code> serve_file_route(net::Stream& socket, const LanRequest& request,
                                                  const ServerHandles& handles);
asio::awaitable<std::error_code> serve_event_stream(net::Stream& socket, const LanRequest& request,
                                                    const ServerHandles& handles);

}  // namespace app_lib::lan_storage
