/*
 * Paces the folder-update notifier from one steady start time. Tick k falls due at start plus k
 * periods, and until() sleeps to that moment, so a late wake does not push later ticks back.
 */
#include "lan_storage/schedule.hpp"

#include <random>

#include "runtime/timing.hpp"

namespace app_lib::lan_storage {

namespace {

class SteadySchedule final : public NotifierSchedule {
 public:
  SteadySchedule(std::chrono::nanoseconds period, const runtime::TimeSource& time)
      : time_(time), start_(time.steady_now()), period_(period) {}

  bool is_due(std::uint64_t tick) const override { return time_.steady_now() >= due(tick); }

  asio::awaitable<void> until(std::uint64_t tick) override { co_await runtime::sleep_until(due(tick), time_); }

 private:
  std::chrono::steady_clock::time_point due(std::uint64_t tick) const {
    // Example: a 2.5 s period puts tick 4 at start plus 10 s.
    return start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period_) *
                        static_cast<std::chrono::steady_clock::rep>(tick);
  }

  const runtime::TimeSource& time_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds period_;
};

}  // namespace

bool coin_flip() {
  // Seeded once per thread; only the lowest bit of each draw is used.
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1u) != 0;
}

std::unique_ptr<NotifierSchedule> steady_schedule(std::chrono::nanoseconds period) {
  return std::make_unique<SteadySchedule>(period, runtime::system_time());
}

}  // namespace app_lib::lan_storage
