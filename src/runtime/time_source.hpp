#pragma once
// The one source of time for waits and deadlines. Components take a source (default: the real clocks), so a
// test can hand them a manual one and move time instead of sleeping. See docs/runtime.md, "Time".
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "util/clock.hpp"

namespace runtime {

using SteadyTime = std::chrono::steady_clock::time_point;

class TimeSource : public util::Clock {
 public:
  // One wait on a source that is not the real clock. Its function runs once: fired by the source when
  // steady_now() reaches at(), or cancelled first. Either may come from any thread.
  class Alarm {
   public:
    Alarm(SteadyTime at, std::move_only_function<void(std::error_code)> fire) : at_(at), fire_(std::move(fire)) {}
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

    SteadyTime at() const noexcept { return at_; }
    // Runs the function with `ec` unless it has run; false when it had.
    bool fire(std::error_code ec = {}) {
      std::move_only_function<void(std::error_code)> f;
      {
        std::lock_guard lock(mutex_);
        if (!fire_) return false;
        f = std::exchange(fire_, nullptr);
      }
      f(ec);
      return true;
    }
    bool cancel();  // fire(asio::error::operation_aborted)
    bool done() const {
      std::lock_guard lock(mutex_);
      return !fire_;
    }

   private:
    const SteadyTime at_;
    mutable std::mutex mutex_;
    std::move_only_function<void(std::error_code)> fire_;  // empty once run
  };

  // Hands the source an alarm to fire when its time comes (at once, from this call, when it has come).
  // The real clocks take none: their waits are asio::steady_timer's (see Timer).
  virtual void arm(std::shared_ptr<Alarm> alarm) const = 0;

  virtual bool is_system() const noexcept { return false; }
};

// The real clocks (util::system_clock()).
const TimeSource& system_time();

// The source of the runtime whose worker is calling (RuntimeOptions::time), else system_time().
const TimeSource& current_time();

}  // namespace runtime
