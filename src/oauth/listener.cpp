#include "oauth/listener.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "oauth/callback.hpp"
#include "runtime/oneshot.hpp"

namespace app_lib::oauth {

namespace {

using asio::ip::tcp;

constexpr std::size_t kDrainByteLimit = 64 * 1024;

// The process-wide stop slot: the running listener's stop sender, marked with the listener's number so that a
// listener that ends late never clears the sender of a newer one.
struct ShutdownSlot {
  struct Entry {
    std::uint64_t id;
    runtime::StopSender sender;
  };
  std::mutex mutex;
  std::optional<Entry> current;
  std::uint64_t last_id = 0;
};

// Tasks hold their own reference, so a listener still ending while statics go away never finds the slot gone.
std::shared_ptr<ShutdownSlot> oauth_shutdown() {
  static const auto OAUTH_SHUTDOWN = std::make_shared<ShutdownSlot>();
  return OAUTH_SHUTDOWN;
}

struct ListenerTask {
  tcp::acceptor acceptor;
  shell::WeakApp app;
  std::string expected_state;
  runtime::StopReceiver stop;
  std::uint64_t id;
  std::shared_ptr<ShutdownSlot> slot;
  OAuthListenerOptions timings;
};

enum class WakeKind { Stop, Deadline, Accepted, AcceptFailed, Served, Delivered };

struct Wake {
  explicit Wake(WakeKind k) : kind(k) {}
  explicit Wake(tcp::socket s) : kind(WakeKind::Accepted), socket(std::move(s)) {}
  WakeKind kind;
  std::optional<tcp::socket> socket;
};

asio::awaitable<Wake> wait_stop(runtime::StopReceiver stop) {
  co_await stop.wait();
  co_return Wake(WakeKind::Stop);
}

// The timer is set once per listener; waiting again (after a connection) does not move it.
asio::awaitable<Wake> wait_deadline(asio::steady_timer& deadline) {
  co_await deadline.async_wait(asio::use_awaitable);
  co_return Wake(WakeKind::Deadline);
}

asio::awaitable<Wake> accept_one(tcp::acceptor& acceptor) {
  std::error_code ec;
  tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Wake(WakeKind::AcceptFailed);
  co_return Wake(std::move(socket));
}

asio::awaitable<Wake> first_of(asio::awaitable<Wake> a, asio::awaitable<Wake> b) {
  auto winner = co_await runtime::race(std::move(a), std::move(b));
  co_return std::move(winner.index() == 0 ? std::get<0>(winner) : std::get<1>(winner));
}

std::minstd_rand& order_generator() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return generator;
}

// The three waits of a pass in an order drawn anew each time, so that none is preferred when several are ready.
asio::awaitable<Wake> next_wake(ListenerTask& t, asio::steady_timer& deadline) {
  std::array<asio::awaitable<Wake>, 3> waits{wait_stop(t.stop), wait_deadline(deadline), accept_one(t.acceptor)};
  std::shuffle(waits.begin(), waits.end(), order_generator());
  auto inner = first_of(std::move(waits[0]), std::move(waits[1]));
  co_return co_await first_of(std::move(inner), std::move(waits[2]));
}

// Reads until the request line has ended, the client has ended its side, or the size bound is reached.
// Nothing when the read fails or the client sent nothing.
asio::awaitable<std::optional<OAuthRequestBytes>> read_request_line(tcp::socket& socket) {
  OAuthRequestBytes request;
  std::string& data = request.bytes;
  data.resize(kRequestLineLimit);
  std::size_t have = 0;
  while (have < kRequestLineLimit) {
    std::error_code ec;
    const std::size_t n = co_await socket.async_read_some(asio::buffer(data.data() + have, kRequestLineLimit - have),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof && have > 0) {
      request.line_complete = true;
      break;
    }
    if (ec) co_return std::nullopt;
    const bool line_end = std::string_view(data).substr(have, n).find('\n') != std::string_view::npos;
    have += n;
    if (line_end) {
      request.line_complete = true;
      break;
    }
  }
  data.resize(have);
  co_return request;
}

asio::awaitable<void> write_reply(tcp::socket& socket, const std::string& reply) {
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> drain(tcp::socket& socket) {
  std::array<char, 4096> sink;
  std::size_t total = 0;
  while (total < kDrainByteLimit) {
    std::error_code ec;
    total += co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Closing with unread request bytes would reset the connection, and the browser could lose the page.
asio::awaitable<void> close_after_reply(tcp::socket& socket, runtime::Duration limit) {
  std::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) co_await runtime::with_timeout(limit, drain(socket));
  socket.close(ec);
}

void emit_result(const shell::WeakApp& weak, const OAuthCallbackPayload& payload, bool bring_forward) {
  auto app = weak.upgrade();
  if (!app) return;
  (void)app->emit(kOAuthEvent, serialize_oauth_callback_payload(payload));
  if (bring_forward) shell::bring_forward(*app, kMainWindowLabel);
}

// One connection, up to the reply; the result, when there is one, is emitted before the connection closes.
// Delivered leaves the socket open for close_after_reply.
asio::awaitable<Wake> serve_connection(ListenerTask& t, tcp::socket& socket) {
  auto reading = read_request_line(socket);
  auto request = co_await runtime::with_timeout(t.timings.read_limit, std::move(reading));
  if (!request || !*request) {
    std::error_code ec;
    socket.close(ec);
    co_return Wake(WakeKind::Served);
  }
  OAuthVerdict verdict = judge_oauth_request(**request, t.expected_state);
  co_await runtime::with_timeout(t.timings.read_limit, write_reply(socket, verdict.reply));  // errors ignored
  if (!verdict.delivered) {
    co_await close_after_reply(socket, t.timings.drain_limit);
    co_return Wake(WakeKind::Served);
  }
  // A stop or the deadline that came while the page was written decides: never a result after either.
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) co_return Wake(WakeKind::Served);
  emit_result(t.app, *verdict.delivered, true);
  co_return Wake(WakeKind::Delivered);
}

// True when the listener ends with this wake; the socket of a delivered result is still to be closed.
asio::awaitable<bool> run_pass(ListenerTask& t, asio::steady_timer& deadline, std::optional<tcp::socket>& last) {
  Wake wake = co_await next_wake(t, deadline);
  if (wake.kind == WakeKind::AcceptFailed) {
    co_await runtime::sleep_for(t.timings.accept_retry);
    co_return false;
  }
  if (wake.kind == WakeKind::Accepted) {
    tcp::socket socket = std::move(*wake.socket);
    // The stop signal and the deadline stay in force while a client is served.
    auto limits = first_of(wait_stop(t.stop), wait_deadline(deadline));
    wake = co_await first_of(std::move(limits), serve_connection(t, socket));
    if (wake.kind == WakeKind::Served) co_return false;
    if (wake.kind == WakeKind::Delivered) {
      last.emplace(std::move(socket));
      co_return true;
    }
  }
  if (wake.kind == WakeKind::Deadline) {
    OAuthCallbackPayload timed_out;
    timed_out.error = std::string(kTimedOutError);
    timed_out.state = t.expected_state;
    emit_result(t.app, timed_out, false);
  }
  co_return true;  // stopped, or timed out
}

void release_slot(ListenerTask& t) {
  std::optional<runtime::StopSender> own;
  {
    std::lock_guard lock(t.slot->mutex);
    if (t.slot->current && t.slot->current->id == t.id) {
      own.emplace(std::move(t.slot->current->sender));
      t.slot->current.reset();
    }
  }
  std::error_code ec;
  t.acceptor.close(ec);
}

asio::awaitable<void> oauth_listener_task(ListenerTask t) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, t.timings.time_limit);
  std::optional<tcp::socket> last;
  std::exception_ptr failure;
  try {
    while (!co_await run_pass(t, deadline, last)) {
    }
  } catch (...) {
    failure = std::current_exception();
  }
  release_slot(t);
  if (last) co_await close_after_reply(*last, t.timings.drain_limit);
  if (failure) std::rethrow_exception(failure);
}

std::expected<tcp::acceptor, std::error_code> bind_loopback(asio::io_context& io, std::uint16_t port) {
  tcp::acceptor acceptor(io);
  std::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

std::expected<tcp::acceptor, std::string> bind_listener(asio::io_context& io, const OAuthListenerOptions& options) {
  for (std::uint32_t i = 0; i < options.port_count; ++i) {
    const std::uint32_t port = std::uint32_t{options.first_port} + i;
    if (port > 65535) break;
    if (auto bound = bind_loopback(io, static_cast<std::uint16_t>(port))) return std::move(*bound);
  }
  auto any = bind_loopback(io, 0);
  if (!any) return std::unexpected("Failed to bind local OAuth listener: " + any.error().message());
  return std::move(*any);
}

}  // namespace

void cancel_oauth_listener() {
  auto slot = oauth_shutdown();
  std::optional<runtime::StopSender> sender;
  {
    std::lock_guard lock(slot->mutex);
    if (slot->current) sender.emplace(std::move(slot->current->sender));
    slot->current.reset();
  }
  if (sender) sender->send();
}

std::expected<std::uint16_t, std::string> start_oauth_listener(const shell::App& app, std::string state,
                                                               const OAuthListenerOptions& options) {
  cancel_oauth_listener();
  if (state.empty()) return std::unexpected(std::string(kEmptyStateError));

  runtime::Runtime& rt = options.runtime ? *options.runtime : runtime::shared();
  auto acceptor = bind_listener(rt.io(), options);
  if (!acceptor) return std::unexpected(acceptor.error());
  std::error_code ec;
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());

  auto [sender, receiver] = runtime::oneshot_stop();
  auto slot = oauth_shutdown();
  std::optional<runtime::StopSender> replaced;  // dropped after the lock: that stops the listener it belongs to
  std::uint64_t id = 0;
  {
    std::lock_guard lock(slot->mutex);
    id = ++slot->last_id;
    if (slot->current) replaced.emplace(std::move(slot->current->sender));
    slot->current.emplace(ShutdownSlot::Entry{id, std::move(sender)});
  }
  replaced.reset();

  ListenerTask task{std::move(*acceptor), app.downgrade(), std::move(state), std::move(receiver), id, slot, options};
  // On the worker whose context the listener was made on (any thread may start it): its accepts complete there.
  const asio::any_io_executor where = task.acceptor.get_executor();
  if (!rt.spawn_on(where, oauth_listener_task(std::move(task)), "oauth listener")) {
    std::lock_guard lock(slot->mutex);
    if (slot->current && slot->current->id == id) slot->current.reset();
    return std::unexpected(std::string("the task runtime has shut down"));
  }
  return local.port();
}

}  // namespace app_lib::oauth
