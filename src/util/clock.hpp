#pragma once
// Time is injected so that code which stamps records or waits on deadlines can be tested without real delays.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace util {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};

// A clock that only moves when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{})
      : system_ns_(start.time_since_epoch().count()) {}
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(system_ns_.load()));
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(steady_ns_.load()));
  }
  void set_system(std::chrono::system_clock::time_point t) { system_ns_ = t.time_since_epoch().count(); }
  void set_steady(std::chrono::steady_clock::time_point t) { steady_ns_ = t.time_since_epoch().count(); }
  void advance(std::chrono::nanoseconds d) {
    system_ns_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
    steady_ns_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
  }

 private:
  std::atomic<std::chrono::system_clock::rep> system_ns_;
  std::atomic<std::chrono::steady_clock::rep> steady_ns_{0};
};

const Clock& system_clock();

// Whole Unix seconds / milliseconds; 0 when the clock reads earlier than 1970.
std::uint64_t unix_now(const Clock& clock = system_clock());
std::uint64_t unix_millis(const Clock& clock = system_clock());
// Whole seconds on the steady clock (0 before its start): for windows that a step of the wall clock (NTP, a
// resume, the user) must not move.
std::uint64_t steady_seconds(const Clock& clock = system_clock());

}  // namespace util
