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

asio::awaitable<void> wait_for_hang_up(net::Stream& socket) {
  std::array<char, 512> sink;
  for (;;) {
    std::error_code ec;
    co_await socket.socket().async_wait(asio::ip::tcp::socket::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ssize_t n;
    do {
      n = ::recv(socket.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) co_return;
  }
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
