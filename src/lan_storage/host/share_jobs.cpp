#include "lan_storage/host/share_jobs.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "lan_storage/host/folder_walk.hpp"
#include "runtime/timer.hpp"

namespace app_lib::lan_storage {

std::shared_ptr<ShareLane> ShareLanes::lane(std::uint64_t device) {
  std::lock_guard lock(mutex_);
  std::weak_ptr<ShareLane>& slot = lanes_[device];
  if (auto alive = slot.lock()) return alive;
  // Lanes of file systems no longer used go as new ones come: the map stays as small as the shares.
  std::erase_if(lanes_, [&](const auto& entry) { return entry.first != device && entry.second.expired(); });
  auto made = std::make_shared<ShareLane>(per_lane_);
  lanes_[device] = made;
  return made;
}

std::shared_ptr<ShareLane> ShareLanes::new_folders() {
  std::lock_guard lock(mutex_);
  if (auto alive = new_folders_.lock()) return alive;
  auto made = std::make_shared<ShareLane>(per_lane_);
  new_folders_ = made;
  return made;
}

ShareTurns::Turn::~Turn() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  auto it = owner_->held_.find(key_);
  if (it != owner_->held_.end() && --it->second == 0) owner_->held_.erase(it);
}

std::optional<ShareTurns::Turn> ShareTurns::take(const std::string& share, std::size_t cap) {
  std::lock_guard lock(mutex_);
  std::size_t& held = held_[share];
  if (held >= std::max<std::size_t>(cap, 1)) {
    if (held == 0) held_.erase(share);
    return std::nullopt;
  }
  ++held;
  return Turn(*this, share);
}

std::size_t ShareTurns::held(const std::string& share) const {
  std::lock_guard lock(mutex_);
  auto it = held_.find(share);
  return it == held_.end() ? 0 : it->second;
}

std::string fs_timeout_error(std::chrono::milliseconds limit, std::string_view what) {
  return std::string(what) + " did not answer within " + duration_text(limit);
}

namespace {

// After the socket turned readable: true at its end of input or an error. What it sent is dropped, a few
// reads at a time, so that an end of input behind the bytes is seen at once.
bool peer_hung_up(net::Stream& socket) {
  std::array<char, 512> sink;
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = ::recv(socket.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
  return false;
}

}  // namespace

asio::awaitable<void> wait_for_hang_up(net::Stream& socket) {
  for (;;) {
    std::error_code ec;
    co_await socket.socket().async_wait(asio::ip::tcp::socket::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec || peer_hung_up(socket)) co_return;
  }
}

PeerJobs::PeerJobs(net::Stream& peer, std::chrono::steady_clock::duration limit, const asio::any_io_executor& strand,
                   const runtime::TimeSource& time)
    : state_(std::make_shared<State>(peer, strand, limit, time)) {
  watch_hang_up(state_);
}

PeerJobs::~PeerJobs() {
  // The handlers hold the state; disarmed, they no longer look at the socket, which may be gone by then.
  state_->armed = false;
  state_->timer.cancel();
  state_->stop_watching.emit(asio::cancellation_type::terminal);
}

void PeerJobs::begin_wait(const std::shared_ptr<State>& s) {
  s->deadline = s->timer.source().steady_now() + s->limit;
  s->waiting = true;
  // Once ticking, the timer is due at an older deadline or a tick, never after this one.
  if (!s->ticking) {
    s->ticking = true;
    tick(s, s->deadline);
  }
}

void PeerJobs::tick(const std::shared_ptr<State>& s, std::chrono::steady_clock::time_point at) {
  s->timer.expires_at(at);
  s->timer.async_wait(asio::bind_executor(s->strand, [s](const std::error_code& ec) {
    if (ec || !s->armed) return;
    const auto now = s->timer.source().steady_now();
    if (s->waiting && now >= s->deadline) return give_up(*s, FsGaveUp::TimedOut);
    tick(s, s->waiting ? s->deadline : now + s->limit);
  }));
}

void PeerJobs::watch_hang_up(const std::shared_ptr<State>& s) {
  s->peer->socket().async_wait(
      asio::ip::tcp::socket::wait_read,
      asio::bind_cancellation_slot(s->stop_watching.slot(),
                                   asio::bind_executor(s->strand, [s](const std::error_code& ec) {
                                     if (!s->armed) return;
                                     if (ec || peer_hung_up(*s->peer)) return give_up(*s, FsGaveUp::HungUp);
                                     watch_hang_up(s);
                                   })));
}

void PeerJobs::give_up(State& s, FsGaveUp why) {
  if (s.gave_up) return;
  s.gave_up = why;
  s.stop.request_stop();
  s.cancel.emit(asio::cancellation_type::terminal);
}

namespace detail {

namespace {

// Ends quietly when cancelled: the loser of every race below is, and an exception per request costs.
asio::awaitable<void> sleep_quietly_until(std::chrono::steady_clock::time_point at, const runtime::TimeSource& time) {
  runtime::Timer timer(co_await asio::this_coro::executor, time);
  timer.expires_at(at);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<FsGaveUp> give_up_at(FsWait wait) {
  if (wait.peer == nullptr) {
    co_await sleep_quietly_until(wait.deadline, *wait.time);
    co_return FsGaveUp::TimedOut;
  }
  auto timing_out = sleep_quietly_until(wait.deadline, *wait.time);
  auto hanging_up = wait_for_hang_up(*wait.peer);
  auto first = co_await runtime::race(std::move(timing_out), std::move(hanging_up));
  co_return first.index() == 0 ? FsGaveUp::TimedOut : FsGaveUp::HungUp;
}

}  // namespace detail

}  // namespace app_lib::lan_storage
