#include "lan_storage/server/connection.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "lan_storage/freed_memory.hpp"
#include "lan_storage/host/folder_walk.hpp"
#include "lan_storage/peers/peer_client.hpp"
#include "lan_storage/peers/peer_replies.hpp"
#include "lan_storage/server/gate.hpp"
#include "lan_storage/server/http_reply.hpp"
#include "lan_storage/server/pairing.hpp"
#include "lan_storage/text.hpp"
#include "net/socket_deadline.hpp"
#include "runtime/spawn_blocking.hpp"

namespace app_lib::lan_storage {

// The host sends no tree that another copy would refuse to read.
static_assert(kMaxTreeReplyBytes == kMaxPeerBodyBytes && kMaxTreeEntries == kMaxReplyRecords);

namespace {

using asio::ip::tcp;

ServerInfo health_record(ServerInfoLock& lock) {
  if (auto info = lock.read()) return **info;
  ServerInfo fallback;
  fallback.isRunning = true;
  fallback.port = 0;
  fallback.boundAddress = "";
  fallback.peerId = "unknown";
  fallback.deviceName = "unknown";
  return fallback;
}

// The /health body, built again only when the record has changed since this thread last built it: the route is
// what every peer polls, and writing the JSON costs more than the rest of the request.
const std::string& health_text(ServerInfoLock& lock) {
  struct Cached {
    std::optional<ServerInfo> record;
    std::string text;
  };
  thread_local Cached cached;
  ServerInfo current = health_record(lock);
  if (!cached.record || !(*cached.record == current)) {
    cached.text = to_json_text(current);
    cached.record = std::move(current);
  }
  return cached.text;
}

JsonReply mounts_reply(MountsLock& lock) {
  std::vector<PublicShareInfo> shares;
  if (auto table = lock.read()) {
    shares.reserve((*table)->size());
    for (const auto& [id, mount] : **table) shares.push_back(public_share_info(mount));
  }
  return {200, json_text(to_json(shares))};
}

// The walk, the text and the freeing of the records on one thread: the call's memory stays in one
// allocation arena, and is handed back before the reply goes out. A tree another device could not read is
// refused, and its walk stops as soon as it is known to be too large.
std::expected<std::string, JsonReply> tree_text_job(const std::stop_token& stop, TreeResponse& response,
                                                    const std::string& root, const MountIdentity& identity,
                                                    WalkLimits& limits) {
  limits.stop = stop;
  auto tree = walk_mount_tree(root, identity, limits);
  if (!tree) {
    release_freed_memory();
    const std::uint16_t status = tree.error().why == WalkStop::TimedOut ? 504 : 500;
    return std::unexpected(json_error(status, tree.error().text));
  }
  response.root = std::move(*tree);
  std::string text = tree_json_text(response);
  response = TreeResponse();
  if (limits.max_text_bytes != 0 && text.size() > limits.max_text_bytes) {
    text = std::string();
    release_freed_memory();
    return std::unexpected(json_error(500, tree_too_large_error(limits.max_entries, limits.max_text_bytes)));
  }
  release_freed_memory();
  return text;
}

// The tree of a mount that was looked up: the walk in its file system's lane, under its share's turn.
asio::awaitable<JsonReply> walked_tree_reply(net::Stream& socket, ServerEnv& env, TreeResponse response,
                                             std::string root, MountIdentity identity) {
  const LanServerSettings& settings = env.settings;
  const FsWait wait = fs_wait_for(settings.walk_time_limit, &socket);
  WalkLimits limits;
  limits.node_limit = env.walk_node_limit;
  limits.max_entries = settings.max_tree_entries;
  limits.max_text_bytes = settings.max_tree_bytes;
  limits.deadline = wait.deadline;
  limits.clock = wait.time;
  limits.time_limit = settings.walk_time_limit;
  auto walked = co_await run_in_lane(env.lanes.lane(identity.device), wait, tree_text_job, std::move(response),
                                     std::move(root), identity, std::move(limits));
  if (!walked && walked.error() == FsGaveUp::HungUp) co_return JsonReply{0, {}};
  if (!walked) co_return json_error(504, walk_timeout_error(settings.walk_time_limit));
  if (!*walked) co_return json_error(500, "Failed to generate directory tree: " + walked->error());
  if (!**walked) co_return std::move((**walked).error());
  co_return JsonReply{200, std::move(***walked)};
}

// One share's tree. Its walks hold one of that share's turns from before the walk until the reply has been
// written, so another share's slow walks cannot keep this one waiting. Status 0: the client hung up.
asio::awaitable<std::error_code> tree_route(net::Stream& socket, const LanRequest& request,
                                            const ServerHandles& handles) {
  ServerEnv& env = *handles.env;
  JsonReply reply;
  std::optional<ShareTurns::Turn> turn;  // given back once the reply has gone out
  TreeResponse response;
  std::string root;
  MountIdentity identity;
  bool found = false;
  auto id = request.query.find("mount_id");
  if (id != request.query.end()) {
    if (auto table = handles.mounts->read()) {
      if (auto it = (*table)->find(id->second); it != (*table)->end()) {
        response.mountId = it->second.id;
        response.label = it->second.label;
        root = it->second.path;
        identity = it->second.root;
        found = true;
      }
    }
  }
  if (id == request.query.end()) {
    reply = json_error(400, "Missing mount_id");
  } else if (!found) {
    reply = json_error(404, "Mount not found");
  } else if (!(turn = env.tree_walks.take(response.mountId, env.settings.max_tree_walks))) {
    reply = json_error(503, std::string(kTreeWalksBusy));
  } else {
    reply = co_await walked_tree_reply(socket, env, std::move(response), std::move(root), identity);
    if (reply.status == 0) co_return std::make_error_code(std::errc::connection_aborted);
  }
  co_return co_await send_json_reply_paced(socket, reply, request.origin, env.settings.write_time_limit);
}

// Every route's reply is built first and written last: no reply temporary stands inside a co_await.
asio::awaitable<std::error_code> route(net::Stream& socket, const LanRequest& request, const ServerHandles& handles) {
  const std::string& method = request.http.method;
  const std::string& path = request.path;
  JsonReply reply;
  if (method == "POST" && (path == "/api/pair/verify" || path == "/api/pair/request")) {
    const PairingParts parts{*handles.pendingPairs, *handles.authorizedPeers, *handles.eventListener, *handles.env};
    reply = path == "/api/pair/verify" ? pair_verify_route(parts, request.http.body, request.peer_address)
                                       : pair_request_route(parts, request.http.body, request.peer_address);
  } else if (method != "GET") {
    reply = json_error(404, "Route not found");
  } else if (path == "/health") {
    reply = JsonReply{200, health_text(*handles.serverInfo)};
  } else if (path == "/api/tree" || path == "/api/file") {
    if (!request.authorised) reply = JsonReply{401, auth_required_body(true)};
    else if (path == "/api/file") co_return co_await serve_file_route(socket, request, handles);
    else co_return co_await tree_route(socket, request, handles);
  } else if (path == "/api/events" || path == "/api/mounts") {
    if (!request.authorised) reply = JsonReply{401, auth_required_body(false)};
    else if (path == "/api/events") co_return co_await serve_event_stream(socket, request, handles);
    else reply = mounts_reply(*handles.mounts);
  } else {
    reply = json_error(404, "Route not found");
  }
  co_return co_await send_json_reply(socket, reply, request.origin);
}

}  // namespace

ServerHandles server_handles(const LanLockerState& state) {
  return ServerHandles{state.mounts,   state.serverInfo,    state.pendingPairs, state.authorizedPeers,
                       state.authMode, state.eventListener, state.sseTx,        state.server_env()};
}

asio::awaitable<std::error_code> handle_lan_connection(net::Stream& socket, const ServerHandles& handles) {
  std::array<char, kReadChunkBytes> read_buffer{};
  std::string raw;
  raw.reserve(kReadChunkBytes);
  // Most requests are whole by the time they are accepted; the time limit (a timer) is set only for one that
  // is not.
  if (const std::error_code ready = co_await read_http_request(socket, read_buffer, raw, RequestRead::ReadyOnly)) {
    if (ready != std::errc::operation_would_block) co_return ready;
    net::SocketDeadline deadline(socket.socket(), co_await asio::this_coro::executor,
                                 handles.env->settings.read_time_limit);
    const std::error_code read = co_await read_http_request(socket, read_buffer, raw);
    if (deadline.expired()) co_return std::make_error_code(std::errc::timed_out);
    if (read) co_return read;
  }
  if (raw.empty()) co_return std::error_code();
  auto parsed = parse_http_request(raw);
  if (!parsed) co_return std::error_code();
  raw = std::string();

  LanRequest request;
  request.http = std::move(*parsed);
  const HeaderMap& headers = request.http.headers;
  const WebviewOrigin& webview = handles.env->settings.webview;

  auto host = headers.find("host");
  if (host == headers.end() || trim_unicode_white_space(host->second).empty()) {
    co_await send_fixed_reply(socket, FixedReply::MissingHost);
    co_return std::error_code();
  }
  std::optional<std::string> bound;
  if (auto info = handles.serverInfo->read()) bound = (*info)->boundAddress;
  // The local address can only add to the trusted names: looked up (a system call) only when needed.
  asio::error_code ec;
  bool trusted = is_trusted_host(host->second, bound, std::nullopt, webview);
  if (!trusted) {
    std::optional<std::string> local;
    if (auto here = socket.local_endpoint(ec); !ec) local = here.address().to_string();
    trusted = local && is_trusted_host(host->second, bound, local, webview);
  }
  if (!trusted) {
    co_await send_fixed_reply(socket, FixedReply::UntrustedHost);
    co_return std::error_code();
  }

  if (auto origin = headers.find("origin"); origin != headers.end()) {
    if (!is_allowed_origin(origin->second, webview)) {
      co_await send_fixed_reply(socket, FixedReply::ForeignOrigin);
      co_return std::error_code();
    }
    request.origin = std::string(trim_unicode_white_space(origin->second));
  } else {
    request.origin = "http://" + std::string(trim_unicode_white_space(host->second));
  }

  if (request.http.method == "OPTIONS") co_return co_await send_reply(socket, preflight_reply_bytes(request.origin));

  if (auto parts = split_request_target(request.http.target)) {
    request.path = std::string(parts->first);
    request.query = parse_query_string(parts->second);
  } else {
    request.path = request.http.target;
  }
  // /health needs neither the caller's address nor its authorisation.
  if (request.http.method != "GET" || request.path != "/health") {
    if (auto peer = socket.remote_endpoint(ec); !ec) {
      request.peer_is_loopback = is_loopback_peer(peer.address());
      request.peer_address = peer.address().to_string();
    }
    request.authorised =
        is_request_authorised(*handles.authMode, *handles.authorizedPeers, request.peer_is_loopback,
                              request_token(headers, request.query), steady_seconds(*handles.env->clock));
  }
  co_return co_await route(socket, request, handles);
}

asio::awaitable<void> lan_connection_task(net::Stream socket, ServerHandles handles,
                                          [[maybe_unused]] net::ConnectionCap::Ticket ticket) {
  try {
    (void)co_await handle_lan_connection(socket, handles);
  } catch (const std::exception&) {
    // Like an I/O failure: this connection ends, nothing is logged, the server goes on.
  }
}

}  // namespace app_lib::lan_storage
