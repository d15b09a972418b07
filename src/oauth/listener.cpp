#include "oauth/listener.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "config/app_labels.hpp"
#include "net/connection_cap.hpp"
#include "net/head_reader.hpp"
#include "net/listener.hpp"
#include "net/reply_io.hpp"
#include "oauth/callback.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/timer.hpp"

namespace app_lib::oauth {

namespace {

using asio::ip::tcp;

constexpr std::size_t kDrainByteLimit = 64 * 1024;
constexpr std::size_t kDrainChunk = 4096;

// Closing with unread request bytes would reset the connection, and the browser could lose the page.
asio::awaitable<void> close_after_reply(tcp::socket& socket, runtime::Duration limit, const runtime::TimeSource& time) {
  co_await net::close_after_reply(socket, {true, kDrainByteLimit, kDrainChunk, limit}, time);
}

// The process-wide stop slot: the running listener's stop sender, marked with the listener's number so that a
// listener that ends late never clears the sender of a newer one.
struct ShutdownSlot {
  struct Entry {
    std::uint64_t id;
    runtime::StopSender sender;
    std::chrono::steady_clock::time_point deadline;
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

// What the listener and its connection tasks share. The listener's outcome (a delivered result, a stop or the
// deadline) is taken once, by whichever comes first.
struct Listener {
  shell::WeakApp app;
  std::string expected_state;
  OAuthListenerOptions timings;
  runtime::Runtime* rt = nullptr;
  runtime::StopReceiver ended;  // fires when the listener ends: connections still open close unanswered
  std::mutex mutex;
  bool decided = false;
  std::optional<runtime::StopSender> delivered;  // fired by the connection whose result was taken
  std::shared_ptr<net::ConnectionCap> places = net::ConnectionCap::make();

  bool decide() {
    std::lock_guard lock(mutex);
    return !std::exchange(decided, true);
  }
  const runtime::TimeSource& time() const { return timings.time ? *timings.time : rt->time(); }
};

struct ListenerTask {
  tcp::acceptor acceptor;
  runtime::StopReceiver stop;
  std::uint64_t id;
  std::shared_ptr<ShutdownSlot> slot;
  std::shared_ptr<Listener> shared;
  runtime::StopSender end;  // fired when the listener ends
  runtime::StopReceiver delivered;
  std::chrono::steady_clock::time_point deadline_at;
};

enum class WakeKind { Stop, Deadline, Accepted, AcceptFailed, Delivered };

struct Wake {
  explicit Wake(WakeKind k) : kind(k) {}
  Wake(tcp::socket s, net::ConnectionCap::Ticket p)
      : kind(WakeKind::Accepted), socket(std::move(s)), place(std::move(p)) {}
  WakeKind kind;
  std::optional<tcp::socket> socket;
  net::ConnectionCap::Ticket place;
};

asio::awaitable<Wake> wait_stop(runtime::StopReceiver stop) {
  co_await stop.wait();
  co_return Wake(WakeKind::Stop);
}

asio::awaitable<Wake> wait_delivered(runtime::StopReceiver delivered) {
  co_await delivered.wait();
  co_return Wake(WakeKind::Delivered);
}

// The timer is set once per listener; waiting again does not move it.
asio::awaitable<Wake> wait_deadline(runtime::Timer& deadline) {
  co_await deadline.async_wait(asio::use_awaitable);
  co_return Wake(WakeKind::Deadline);
}

std::size_t connection_cap(const Listener& l) { return std::max<std::size_t>(l.timings.max_connections, 1); }

// At the cap of open connections, waits for one to end before accepting the next.
asio::awaitable<Wake> accept_one(tcp::acceptor& acceptor, Listener& l) {
  const std::size_t cap = connection_cap(l);
  auto place = l.places->try_reserve(cap);
  if (!place) place = co_await l.places->wait_for_place(cap);
  std::error_code ec;
  tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Wake(WakeKind::AcceptFailed);
  co_return Wake(std::move(socket), std::move(*place));
}

asio::awaitable<Wake> first_of(asio::awaitable<Wake> a, asio::awaitable<Wake> b) {
  auto winner = co_await runtime::race(std::move(a), std::move(b));
  co_return std::move(winner.index() == 0 ? std::get<0>(winner) : std::get<1>(winner));
}

std::minstd_rand& order_generator() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return generator;
}

// The waits of a pass in an order drawn anew each time, so that none is preferred when several are ready.
asio::awaitable<Wake> next_wake(ListenerTask& t, runtime::Timer& deadline) {
  std::array<asio::awaitable<Wake>, 4> waits{wait_stop(t.stop), wait_deadline(deadline),
                                             accept_one(t.acceptor, *t.shared), wait_delivered(t.delivered)};
  std::shuffle(waits.begin(), waits.end(), order_generator());
  auto first = first_of(std::move(waits[0]), std::move(waits[1]));
  auto second = first_of(std::move(waits[2]), std::move(waits[3]));
  co_return co_await first_of(std::move(first), std::move(second));
}

// Reads until the request line has ended, the client has ended its side, or the size bound is reached.
// Nothing when the read fails or the client sent nothing.
asio::awaitable<std::optional<OAuthRequestBytes>> read_request_line(tcp::socket& socket, runtime::Duration limit,
                                                                    const runtime::TimeSource& time) {
  OAuthRequestBytes request;
  auto read = co_await net::read_head_within(socket, request.bytes, kRequestLineRules, limit, time);
  if (!read || read->error || request.bytes.empty()) co_return std::nullopt;
  request.line_complete = read->head_end != std::string::npos || read->peer_ended;
  co_return request;
}

void emit_result(const shell::WeakApp& weak, const OAuthCallbackPayload& payload, bool bring_forward) {
  auto app = weak.upgrade();
  if (!app) return;
  (void)app->emit(kOAuthEvent, serialize_oauth_callback_payload(payload));
  // Window steps belong to the main loop; this runs on a worker, which never waits for it.
  if (bring_forward)
    app->post([weak] {
      if (auto live = weak.upgrade()) shell::bring_forward(*live, config::kMainWindow);
    });
}

// One connection up to its reply. The result, when the request carries one, is handed back with its page
// written and the socket still open; it is not emitted yet.
asio::awaitable<std::optional<OAuthCallbackPayload>> answer_connection(Listener& l, tcp::socket& socket) {
  auto request = co_await read_request_line(socket, l.timings.read_limit, l.time());
  if (!request) {
    std::error_code ec;
    socket.close(ec);
    co_return std::nullopt;
  }
  OAuthVerdict verdict = judge_oauth_request(*request, l.expected_state);
  (void)co_await net::write_quietly_within(socket, verdict.reply, l.timings.read_limit, l.time());
  if (!verdict.delivered) {
    co_await close_after_reply(socket, l.timings.drain_limit, l.time());
    co_return std::nullopt;
  }
  co_return std::move(verdict.delivered);
}

asio::awaitable<std::optional<OAuthCallbackPayload>> wait_ended(runtime::StopReceiver ended) {
  co_await ended.wait();
  co_return std::nullopt;
}

// Each connection is its own task, so a silent or slow client holds back no other. The listener's end closes
// it unanswered; a result counts only when the listener has not ended by the time its page is out.
asio::awaitable<void> connection_task(std::shared_ptr<Listener> l, tcp::socket socket,
                                      [[maybe_unused]] net::ConnectionCap::Ticket place) {
  try {
    auto ended = wait_ended(l->ended);
    auto answering = answer_connection(*l, socket);
    auto winner = co_await runtime::race(std::move(ended), std::move(answering));
    if (winner.index() == 1) {
      std::optional<OAuthCallbackPayload> result = std::move(std::get<1>(winner));
      if (result && l->decide()) {
        emit_result(l->app, *result, true);
        std::optional<runtime::StopSender> delivered;
        {
          std::lock_guard lock(l->mutex);
          delivered = std::exchange(l->delivered, std::nullopt);
        }
        if (delivered) delivered->send();
      }
      if (result) co_await close_after_reply(socket, l->timings.drain_limit, l->time());
    }
  } catch (const std::exception&) {
    // This connection ends; the listener goes on.
  }
  std::error_code ec;
  socket.close(ec);
}

// True when the listener ends with this pass.
asio::awaitable<bool> run_pass(ListenerTask& t, runtime::Timer& deadline) {
  Wake wake = co_await next_wake(t, deadline);
  switch (wake.kind) {
    case WakeKind::AcceptFailed:
      co_await runtime::sleep_for(t.shared->timings.accept_retry, t.shared->time());
      co_return false;
    case WakeKind::Accepted: {
      // Any user of the machine may connect; the browser that signs in is the user's. Other users'
      // connections (and those of no known user) hold only their share of the places.
      const std::size_t cap = connection_cap(*t.shared);
      if (!wake.place.admit(wake.socket->native_handle(), cap, net::ForeignPeers::AllButOwnUser))
        co_return false;  // closed unanswered
      if (!t.shared->rt->spawn(connection_task(t.shared, std::move(*wake.socket), std::move(wake.place)),
                               "oauth connection"))
        co_return true;  // the runtime is going away
      co_return false;
    }
    case WakeKind::Delivered: co_return true;
    case WakeKind::Stop:
      (void)t.shared->decide();  // a result taken just before stands; either way the listener ends quietly
      co_return true;
    case WakeKind::Deadline:
      if (t.shared->decide()) {
        OAuthCallbackPayload timed_out;
        timed_out.error = std::string(kTimedOutError);
        timed_out.state = t.shared->expected_state;
        emit_result(t.shared->app, timed_out, false);
      }
      co_return true;
  }
  co_return true;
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
  runtime::Timer deadline(co_await asio::this_coro::executor, t.shared->time());
  deadline.expires_at(t.deadline_at);
  std::exception_ptr failure;
  try {
    while (!co_await run_pass(t, deadline)) {
    }
  } catch (...) {
    failure = std::current_exception();
  }
  release_slot(t);
  t.end.send();
  if (failure) std::rethrow_exception(failure);
}

std::expected<tcp::acceptor, std::string> bind_listener(asio::io_context& io, const OAuthListenerOptions& options) {
  const net::ListenerSpec spec{asio::ip::address_v4::loopback(), net::port_run(options.first_port, options.port_count)};
  auto bound = net::bind_listener(io, spec);
  if (!bound) return std::unexpected("Failed to bind local OAuth listener: " + bound.error().error.message());
  return std::move(bound->acceptor);
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> oauth_listener_deadline() {
  auto slot = oauth_shutdown();
  std::lock_guard lock(slot->mutex);
  if (!slot->current) return std::nullopt;
  return slot->current->deadline;
}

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
  const auto deadline = (options.time ? *options.time : rt.time()).steady_now() + options.time_limit;
  auto slot = oauth_shutdown();
  std::optional<runtime::StopSender> replaced;  // dropped after the lock: that stops the listener it belongs to
  std::uint64_t id = 0;
  {
    std::lock_guard lock(slot->mutex);
    id = ++slot->last_id;
    if (slot->current) replaced.emplace(std::move(slot->current->sender));
    slot->current.emplace(ShutdownSlot::Entry{id, std::move(sender), deadline});
  }
  replaced.reset();

  auto shared = std::make_shared<Listener>();
  shared->app = app.downgrade();
  shared->expected_state = std::move(state);
  shared->timings = options;
  shared->rt = &rt;
  auto [end_tx, end_rx] = runtime::oneshot_stop();
  auto [delivered_tx, delivered_rx] = runtime::oneshot_stop();
  shared->ended = end_rx;
  shared->delivered.emplace(std::move(delivered_tx));
  ListenerTask task{std::move(*acceptor), std::move(receiver),     id,      slot, shared,
                    std::move(end_tx),    std::move(delivered_rx), deadline};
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
