#include "runtime/timing.hpp"

#include <system_error>

#include "runtime/timer.hpp"

namespace runtime {

asio::awaitable<void> sleep_for(Duration duration) {
  Timer timer(co_await asio::this_coro::executor);  // no second frame on the way of every time-out
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(Duration duration, const TimeSource& time) {
  Timer timer(co_await asio::this_coro::executor, time);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(SteadyTime at, const TimeSource& time) {
  Timer timer(co_await asio::this_coro::executor, time);
  timer.expires_at(at);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield_now() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

namespace detail {

bool RaceCore::may_start() {
  std::lock_guard lock(mutex_);
  return winner_ < 0;
}

void RaceCore::finish(std::size_t branch) {
  {
    std::lock_guard lock(mutex_);
    if (winner_ >= 0) return;
    winner_ = static_cast<int>(branch);
  }
  signals_[1 - branch].emit(asio::cancellation_type::terminal);
}

void RaceCore::branch_ended() noexcept {
  std::lock_guard lock(mutex_);
  if (--running_ == 0 && end_waiter_ != nullptr) {
    end_waiter_->notify();
    end_waiter_ = nullptr;
  }
}

int RaceCore::winner() {
  std::lock_guard lock(mutex_);
  return winner_;
}

void RaceCore::cancel_all() {
  for (auto& signal : signals_) signal.emit(asio::cancellation_type::terminal);
}

// Hangs the race's end waiter on the core for one wait.
class RaceEndRegistration {
 public:
  RaceEndRegistration(RaceCore& core, Waiter& waiter) : core_(core), waiter_(waiter) {
    std::lock_guard lock(core_.mutex_);
    ended_ = core_.running_ == 0;
    if (!ended_) core_.end_waiter_ = &waiter_;
  }
  RaceEndRegistration(const RaceEndRegistration&) = delete;
  RaceEndRegistration& operator=(const RaceEndRegistration&) = delete;
  ~RaceEndRegistration() {
    std::lock_guard lock(core_.mutex_);
    if (core_.end_waiter_ == &waiter_) core_.end_waiter_ = nullptr;
  }
  bool ended() const { return ended_; }

 private:
  RaceCore& core_;
  Waiter& waiter_;
  bool ended_ = false;
};

asio::awaitable<void> RaceCore::wait_ended(std::shared_ptr<RaceCore> core) {
  bool passed_on = false;
  bool previous_throw_if_cancelled = true;
  for (;;) {
    Waiter waiter;
    RaceEndRegistration registration(*core, waiter);
    if (registration.ended()) break;
    bool cancelled = false;
    try {
      co_await waiter.async_wait(asio::use_awaitable);
    } catch (const std::system_error&) {
      cancelled = true;  // the racing task was cancelled
    }
    if (!cancelled) break;
    core->cancel_all();
    if (!passed_on) {
      // Keep waiting for the branches to end without dropping the task's own cancelled state.
      passed_on = true;
      previous_throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
      co_await asio::this_coro::throw_if_cancelled(false);
    }
  }
  if (passed_on) co_await asio::this_coro::throw_if_cancelled(previous_throw_if_cancelled);
}

}  // namespace detail

asio::awaitable<bool> with_timeout(Duration timeout, asio::awaitable<void> operation) {
  auto first = co_await race(std::move(operation), sleep_for(timeout));
  co_return first.index() == 0;
}

asio::awaitable<bool> with_timeout(Duration timeout, asio::awaitable<void> operation, const TimeSource& time) {
  auto first = co_await race(std::move(operation), sleep_for(timeout, time));
  co_return first.index() == 0;
}

}  // namespace runtime
