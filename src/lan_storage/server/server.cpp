#include "lan_storage/server/server.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>
#include <variant>

#include "lan_storage/host/notifier.hpp"
#include "net/accept_everywhere.hpp"
#include "net/listener.hpp"
#include "net/socket_io.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"

namespace app_lib::lan_storage {

namespace {

using asio::ip::tcp;

constexpr std::chrono::milliseconds kAcceptFailurePause{50};
constexpr std::size_t kAcceptBatch = 32;

void fire(StopSlot& slot) {
  std::optional<runtime::StopSender> sender;
  {
    auto guard = slot.lock();
    if (!guard) return;
    sender = std::exchange(**guard, std::nullopt);
  }
  if (sender) sender->send();
}

bool cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

// One worker's accepting, until cancelled: one task per connection, which stays on this worker. A place under
// the cap is reserved before each accept, so the loops of all workers together keep to it; at the cap this
// one waits for a connection to end first. What is queued already is taken without waiting again (a wake-up
// per connection costs more than the accept itself), a batch at a time so that the connections taken so far
// get their turn.
asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, const ServerHandles& handles) {
  net::ConnectionCap& places = *handles.env->connections;
  const std::size_t cap = std::max<std::size_t>(handles.env->settings.max_connections, 1);
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  asio::error_code ec;
  const tcp protocol = acceptor.local_endpoint(ec).protocol();
  std::size_t taken_in_turn = 0;
  for (;;) {
    auto place = places.try_reserve(cap);
    if (!place) place = co_await places.wait_for_place(cap);
    std::error_code error;
    std::optional<net::Stream> socket = net::accept_queued(acceptor, protocol, here, error);
    if (!socket) {
      place.reset();
      taken_in_turn = 0;
      if (!error)
        std::tie(error) =
            co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
      if (error) co_await runtime::sleep_for(kAcceptFailurePause);
      continue;
    }
    // The locker serves the LAN, and any host there may hold its places. On loopback, though, any user of
    // this machine can connect: their connections share a small part of the places (docs/lan_storage.md).
    if (!place->admit(socket->native_handle(), cap, net::ForeignPeers::OtherLocalUsers)) continue;
    spawn_connection_task(lan_connection_task(std::move(*socket), handles, std::move(*place)));
    if (++taken_in_turn == kAcceptBatch) {
      taken_in_turn = 0;
      co_await runtime::yield_now();
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    }
  }
}

// The stop signal against the accepting on every worker: whichever comes first ends the other. One wait for
// the loop's whole life, so a single accept costs no more than the accept itself; the stop signal is watched
// in every wait, the pause at the cap and after a failed accept included. Returns once every worker's
// acceptor is closed.
asio::awaitable<void> select_accept_or_shutdown(tcp::acceptor acceptor, const ServerHandles& handles,
                                                const runtime::StopReceiver& stop) {
  runtime::Runtime* here = runtime::Runtime::current();
  runtime::Runtime& rt = here != nullptr ? *here : runtime::shared();
  net::AcceptLoop loop = [handles](tcp::acceptor& worker_acceptor) {
    return accept_connections(worker_acceptor, handles);
  };
  co_await net::accept_on_every_worker(rt, std::move(acceptor), stop, std::move(loop));
}

}  // namespace

std::vector<std::uint16_t> candidate_ports(std::uint16_t port) { return net::port_run(port, kExtraCandidatePorts + 1); }

asio::awaitable<void> lan_accept_loop(tcp::acceptor acceptor, ServerHandles handles, runtime::StopReceiver stop,
                                      std::uint64_t generation) {
  try {
    co_await select_accept_or_shutdown(std::move(acceptor), handles, stop);
  } catch (const std::exception&) {
    // Accepting itself failed beyond a single connection: the server ends as if stopped.
  }
  auto info = handles.serverInfo->write();
  if (info && handles.env->start_generation == generation) (*info)->isRunning = false;
}

asio::awaitable<std::expected<ServerInfo, std::string>> run_lan_server(LanLockerState& state,
                                                                       std::optional<std::uint16_t> port) {
  auto start = co_await state.startLock->lock();
  bool running = false;
  if (auto info = state.serverInfo->read()) running = (*info)->isRunning;
  if (running) {
    start.unlock();
    co_return lan_get_server_info(state);
  }
  const std::uint16_t requested = port.value_or(state.options().server.default_port);

  auto [stop_tx, stop_rx] = runtime::oneshot_stop();
  // Dropped when this start ends if it cannot be stored: the new loop then stops at once.
  std::optional<runtime::StopSender> unstored;
  if (auto slot = state.serverShutdown->lock()) {
    **slot = std::move(stop_tx);  // an older loop still waiting on the sender it replaces ends
  } else {
    unstored.emplace(std::move(stop_tx));
  }
  ServerHandles handles = server_handles(state);

  // The loop is spawned where spawn_accept_loop puts it: on this runtime, else the shared one.
  runtime::Runtime* here = runtime::Runtime::current();
  asio::io_context& context = here != nullptr ? here->io() : runtime::shared().io();
  const net::ListenerSpec spec{asio::ip::address_v4::any(), candidate_ports(requested)};
  auto listener = net::bind_listener(context, spec);
  if (!listener) co_return std::unexpected("Failed to bind LAN HTTP listener: " + listener.error().error.message());
  const std::uint16_t bound_port = listener->port;

  std::uint64_t generation = 0;
  if (auto info = state.serverInfo->write()) {
    generation = ++handles.env->start_generation;
    (*info)->isRunning = true;
    (*info)->port = bound_port;
    (*info)->boundAddress = std::string(kListenAddress);
  }
  const asio::any_io_executor listener_executor = listener->acceptor.get_executor();
  spawn_accept_loop(lan_accept_loop(std::move(listener->acceptor), std::move(handles), std::move(stop_rx), generation),
                    listener_executor);
  ensure_folder_watcher(state);
  start.unlock();
  co_return lan_get_server_info(state);
}

void lan_stop_server(LanLockerState& state) {
  fire(*state.serverShutdown);
  fire(*state.watcherStop);
  if (auto info = state.serverInfo->write()) (*info)->isRunning = false;
}

std::expected<ServerInfo, std::string> lan_get_server_info(const LanLockerState& state) {
  ServerInfo copy;
  {
    auto info = state.serverInfo->read();
    if (!info) return std::unexpected(std::string(util::kPoisonedLockMessage));
    copy = **info;
  }
  if (auto mounts = state.mounts->read()) copy.mountsCount = (*mounts)->size();
  if (auto mode = state.authMode->read()) copy.authMode = **mode;
  return copy;
}

std::expected<void, std::string> lan_set_auth_mode(const LanLockerState& state, std::string_view mode) {
  if (mode != "pin" && mode != "open") return std::unexpected(std::string("Auth mode must be 'pin' or 'open'"));
  if (mode == "open") {
    std::optional<std::string> bound;
    if (auto info = state.serverInfo->read()) bound = (*info)->boundAddress;
    if (!bound || !(bound->empty() || *bound == "127.0.0.1" || *bound == "localhost"))
      return std::unexpected(
          std::string("Security Error: Open mode is disabled for external LAN interfaces. PIN pairing is required."));
  }
  if (auto current = state.authMode->write()) **current = std::string(mode);
  if (auto info = state.serverInfo->write()) (*info)->authMode = std::string(mode);
  emit_lan_event(state, "lan-auth-mode-changed", "{}");
  return {};
}

}  // namespace app_lib::lan_storage
