#include "lan_storage/schedule.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <random>

namespace app_lib::lan_storage {

namespace {

class SteadySchedule final : public NotifierSchedule {
 public:
  explicit SteadySchedule(std::chrono::nanoseconds period)
      : start_(std::chrono::steady_clock::now()), period_(period) {}

  bool is_due(std::uint64_t tick) const override { return std::chrono::steady_clock::now() >= due(tick); }

  asio::awaitable<void> until(std::uint64_t tick) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, due(tick));
    co_await timer.async_wait(asio::use_awaitable);
  }

 private:
  std::chrono::steady_clock::time_point due(std::uint64_t tick) const {
    return start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period_) *
                        static_cast<std::chrono::steady_clock::rep>(tick);
  }

  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds period_;
};

}  // namespace

bool coin_flip() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1u) != 0;
}

std::unique_ptr<NotifierSchedule> steady_schedule(std::chrono::nanoseconds period) {
  return std::make_unique<SteadySchedule>(period);
}

}  // namespace app_lib::lan_storage
