#pragma once
// Time is injected so that code which stamps records or waits on deadlines can be tested without real delays.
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

const Clock& system_clock();

// Whole Unix seconds / milliseconds; 0 when the clock reads earlier than 1970.
std::uint64_t unix_now(const Clock& clock = system_clock());
std::uint64_t unix_millis(const Clock& clock = system_clock());
// Whole seconds on the steady clock (0 before its start): for windows that a step of the wall clock (NTP, a
// resume, the user) must not move.
std::uint64_t steady_seconds(const Clock& clock = system_clock());

}  // namespace util
