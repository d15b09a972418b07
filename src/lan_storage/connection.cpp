#include "lan_storage/connection.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "lan_storage/folder_walk.hpp"
#include "lan_storage/freed_memory.hpp"
#include "lan_storage/gate.hpp"
#include "lan_storage/http_reply.hpp"
#include "lan_storage/pairing.hpp"
#include "lan_storage/socket_deadline.hpp"
#include "lan_storage/text.hpp"
#include "runtime/spawn_blocking.hpp"

namespace app_lib::lan_storage {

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

asio::awaitable<JsonReply> tree_reply(const LanRequest& request, const ServerHandles& handles) {
  auto id = request.query.find("mount_id");
  if (id == request.query.end()) co_return json_error(400, "Missing mount_id");
  TreeResponse response;
  std::string root;
  MountIdentity identity;
  {
    auto table = handles.mounts->read();
    if (!table) co_return json_error(404, "Mount not found");
    auto it = (*table)->find(id->second);
    if (it == (*table)->end()) co_return json_error(404, "Mount not found");
    response.mountId = it->second.id;
    response.label = it->second.label;
    root = it->second.path;
    identity = it->second.root;
  }
  // The walk, the text and the freeing of the records on one thread: the call's memory stays in one
  // allocation arena, and is handed back before the reply goes out.
  auto walk = runtime::spawn_blocking(
      [](TreeResponse response, std::string root, MountIdentity identity,
         std::size_t node_limit) -> std::expected<std::string, std::string> {
        auto tree = build_folder_tree(root, root, std::string(), std::size_t{0}, node_limit, identity);
        if (!tree) return std::unexpected(tree.error());
        response.root = std::move(*tree);
        std::string text = tree_json_text(response);
        response = TreeResponse();
        release_freed_memory();
        return text;
      },
      std::move(response), std::move(root), identity, handles.env->walk_node_limit);
  auto text = co_await std::move(walk);
  if (!text) co_return json_error(500, "Failed to generate directory tree: " + text.error());
  if (!*text) co_return json_error(500, text->error());
  co_return JsonReply{200, std::move(**text)};
}

// One of the tree replies allowed at once, held until the reply has been written.
class TreeWalkSlot {
 public:
  static std::optional<TreeWalkSlot> take(ServerEnv& env) {
    const std::size_t cap = std::max<std::size_t>(env.settings.max_tree_walks, 1);
    if (env.tree_walks.fetch_add(1) >= cap) {
      env.tree_walks.fetch_sub(1);
      return std::nullopt;
    }
    return TreeWalkSlot(env);
  }
  TreeWalkSlot(TreeWalkSlot&& other) noexcept : env_(std::exchange(other.env_, nullptr)) {}
  TreeWalkSlot(const TreeWalkSlot&) = delete;
  TreeWalkSlot& operator=(const TreeWalkSlot&) = delete;
  TreeWalkSlot& operator=(TreeWalkSlot&& other) noexcept {
    std::swap(env_, other.env_);
    return *this;
  }
  ~TreeWalkSlot() {
    if (env_) env_->tree_walks.fetch_sub(1);
  }

 private:
  explicit TreeWalkSlot(ServerEnv& env) : env_(&env) {}
  ServerEnv* env_;
};

// Every route's reply is built first and written last: no reply temporary stands inside a co_await.
asio::awaitable<std::error_code> route(runtime::Stream& socket, const LanRequest& request,
                                       const ServerHandles& handles) {
  const std::string& method = request.http.method;
  const std::string& path = request.path;
  JsonReply reply;
  std::optional<TreeWalkSlot> tree_slot;  // released once the reply has gone out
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
    else if (!(tree_slot = TreeWalkSlot::take(*handles.env))) reply = json_error(503, std::string(kTreeWalksBusy));
    else reply = co_await tree_reply(request, handles);
  } else if (path == "/api/events" || path == "/api/mounts") {
    if (!request.authorised) reply = JsonReply{401, auth_required_body(false)};
    else if (path == "/api/events") co_return co_await serve_event_stream(socket, request, handles);
    else reply = mounts_reply(*handles.mounts);
  } else {
    reply = json_error(404, "Route not found");
  }
  if (tree_slot)
    co_return co_await send_json_reply_paced(socket, reply, request.origin, handles.env->settings.write_time_limit);
  co_return co_await send_json_reply(socket, reply, request.origin);
}

}  // namespace

ServerHandles server_handles(const LanLockerState& state) {
  return ServerHandles{state.mounts,   state.serverInfo,    state.pendingPairs, state.authorizedPeers,
                       state.authMode, state.eventListener, state.sseTx,        state.server_env()};
}

asio::awaitable<std::error_code> handle_lan_connection(runtime::Stream& socket, const ServerHandles& handles) {
  std::array<char, kReadChunkBytes> read_buffer{};
  std::string raw;
  raw.reserve(kReadChunkBytes);
  // Most requests are whole by the time they are accepted; the time limit (a timer) is set only for one that
  // is not.
  if (const std::error_code ready = co_await read_http_request(socket, read_buffer, raw, RequestRead::ReadyOnly)) {
    if (ready != std::errc::operation_would_block) co_return ready;
    SocketDeadline deadline(socket.socket(), co_await asio::this_coro::executor, handles.env->settings.read_time_limit);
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

asio::awaitable<void> lan_connection_task(runtime::Stream socket, ServerHandles handles,
                                          [[maybe_unused]] ConnectionGauge::Ticket ticket) {
  try {
    (void)co_await handle_lan_connection(socket, handles);
  } catch (const std::exception&) {
    // Like an I/O failure: this connection ends, nothing is logged, the server goes on.
  }
}

}  // namespace app_lib::lan_storage
