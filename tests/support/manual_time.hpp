#pragma once
// A time source that moves only when the test moves it: waits armed on it fire from advance(), in the order
// of their times, each completing on its own executor (never on the test's thread). A test that would sleep
// waits until the component has armed its wait (armed()), then advances past it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/time_source.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

class ManualTimeSource final : public runtime::TimeSource {
 public:
  explicit ManualTimeSource(std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{})
      : system_ns_(wall.time_since_epoch().count()) {}

  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(system_ns_.load()));
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(steady_ns_.load()));
  }

  void arm(std::shared_ptr<Alarm> alarm) const override {
    {
      std::lock_guard lock(mutex_);
      if (alarm->at() > steady_now()) {
        alarms_.push_back(std::move(alarm));
        return;
      }
    }
    alarm->fire();
  }

  // Both clocks move; the waits that fall due fire.
  void advance(std::chrono::nanoseconds d) {
    {
      std::lock_guard lock(mutex_);
      system_ns_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
      steady_ns_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
    }
    fire_due();
  }
  void set_system(std::chrono::system_clock::time_point t) { system_ns_ = t.time_since_epoch().count(); }
  void set_steady(std::chrono::steady_clock::time_point t) {
    {
      std::lock_guard lock(mutex_);
      steady_ns_ = t.time_since_epoch().count();
    }
    fire_due();
  }

  // Waits armed and not yet fired or cancelled.
  std::size_t armed() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(alarms_.begin(), alarms_.end(), [](const auto& a) { return !a->done(); }));
  }
  // Waits armed for exactly `at`, not yet fired or cancelled.
  std::size_t armed_at(std::chrono::steady_clock::time_point at) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(alarms_.begin(), alarms_.end(), [&](const auto& a) { return a->at() == at && !a->done(); }));
  }
  // Polls (with a deadline) until at least `n` waits are armed.
  bool wait_armed(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) const {
    return wait_until([&] { return armed() >= n; }, limit);
  }

 private:
  void fire_due() {
    std::vector<std::shared_ptr<Alarm>> due;
    {
      std::lock_guard lock(mutex_);
      const auto now = steady_now();
      auto rest = std::stable_partition(alarms_.begin(), alarms_.end(),
                                        [&](const auto& a) { return a->at() <= now || a->done(); });
      due.assign(std::make_move_iterator(alarms_.begin()), std::make_move_iterator(rest));
      alarms_.erase(alarms_.begin(), rest);
    }
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->at() < b->at(); });
    for (const auto& alarm : due) alarm->fire();  // outside the lock: a fire may arm again
  }

  std::atomic<std::chrono::system_clock::rep> system_ns_;
  std::atomic<std::chrono::steady_clock::rep> steady_ns_{0};
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<Alarm>> alarms_;
};

}  // namespace testsupport
