/*
 * Tests a manual time source that the runtime can use in place of the system clock. The source
 * reports wall and steady time that move only when it is advanced, and the runtime's sleeps,
 * timeouts, races and timers wake once it passes their expiry. ManualRuntime pairs a two-worker
 * runtime with such a source. The small coroutines record which thread they woke on in Wakes, or
 * count their own ending in an atomic. Tests spawn them as futures, wait with wait_armed until the
 * expected alarms exist, then advance in steps and check which futures became ready; the timer
 * test repeats its checks against the system source.
 */
#include "runtime/time_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "runtime/timing.hpp"
#include "support/manual_time.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using testsupport::ManualTimeSource;

namespace {

// A runtime whose waits are on a manual source.
struct ManualRuntime {
  // The source is shared: the runtime uses it for its waits, while the test keeps this pointer to
  // advance time and count armed alarms.
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  runtime::Runtime rt{{.worker_threads = 2, .time = time}};
};

// Counts its own end through a destructor, so a test can see that a cancelled coroutine really
// unwound. The 24 h sleep means that in these tests it only ends by cancellation.
asio::awaitable<int> never(std::atomic<int>* ended) {
  struct End {
    std::atomic<int>* n;
    // Runs whether the frame returns or is destroyed on cancellation, so the count rises by
    // exactly one per ended frame.
    ~End() { n->fetch_add(1); }
  } end{ended};
  co_await runtime::sleep_for(24h);
  co_return -1;
}

// Suspends once through a yield and arms no alarm, so it completes without any advance.
asio::awaitable<int> soon(int v) {
  co_await runtime::yield_now();
  co_return v;
}

template <typename T>
bool ready(const std::future<T>& f) {
  // A zero wait_for polls without blocking and tells whether the value is already set.
  return f.wait_for(0s) == std::future_status::ready;
}

// Which threads the waits woke on.
struct Wakes {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  // The two workers may wake at once, so the push is done under the mutex.
  void note() {
    std::lock_guard lock(mutex);
    threads.push_back(std::this_thread::get_id());
  }
};

asio::awaitable<void> sleep_then_note(Wakes* wakes) {
  co_await runtime::sleep_for(3s);
  wakes->note();
}

// Arms two alarms: the 2 s timeout and the 24 h sleep inside never. The thread is noted once the
// timeout has resolved.
asio::awaitable<std::optional<int>> time_out_then_note(Wakes* wakes, std::atomic<int>* ended) {
  auto r = co_await runtime::with_timeout(2s, never(ended));
  wakes->note();
  co_return r;
}

}  // namespace

TEST(ManualTimeSource, ClocksMoveOnlyWhenTold) {
  // 1'700'000'000'123 ms since the epoch: unix_now truncates this to 1'700'000'000 seconds, while
  // unix_millis keeps the trailing 123 ms.
  ManualTimeSource clock(std::chrono::system_clock::time_point(1'700'000'000'123ms));
  EXPECT_EQ(util::unix_now(clock), 1'700'000'000u);
  EXPECT_EQ(util::unix_millis(clock), 1'700'000'000'123u);

  // A time 5 s before the epoch reads as 0 from both helpers rather than wrapping around as an
  // unsigned value.
  clock.set_system(std::chrono::system_clock::time_point(-5s));
  EXPECT_EQ(util::unix_now(clock), 0u);
  EXPECT_EQ(util::unix_millis(clock), 0u);

  const auto before = clock.steady_now();
  // Only the steady clock moves by exactly the amount given; steady_seconds truncates the 2500 ms
  // to 2.
  clock.advance(2500ms);
  EXPECT_EQ(clock.steady_now() - before, 2500ms);
  EXPECT_EQ(util::steady_seconds(clock), 2u);
}

// current_time is resolved per thread. On a worker of the manual runtime it is that runtime's
// source; on a plain runtime's worker, or on a thread that is no worker, it is the system source.
TEST(TimeSource, CurrentTimeIsTheCallingWorkersRuntimes) {
  ManualRuntime m;
  runtime::Runtime plain({.worker_threads = 1});
  auto which = [] { return &runtime::current_time(); };
  auto on = [&](runtime::Runtime& rt) {
    // The coroutine calls which on a worker of rt, so the pointer reflects that worker's runtime.
    return runtime::block_on(rt, [&]() -> asio::awaitable<const runtime::TimeSource*> { co_return which(); }());
  };
  EXPECT_EQ(on(m.rt), m.time.get());
  EXPECT_EQ(on(plain), &runtime::system_time());
  EXPECT_EQ(which(), &runtime::system_time());  // not a worker
  EXPECT_TRUE(runtime::system_time().is_system());
  EXPECT_FALSE(m.time->is_system());
}

// Every wait of the timing layer resolves when the manual source reaches its time, not before, and never on
// the thread that moved the time.
TEST(TimeSource, ManualWaitsResolveOnAdvanceOnly) {
  ManualRuntime m;
  std::atomic<int> ended{0};
  Wakes wakes;
  auto slept = runtime::spawn_future(m.rt, sleep_then_note(&wakes));
  auto timed_out = runtime::spawn_future(m.rt, time_out_then_note(&wakes, &ended));
  // Finishes after a yield, before any advance, so its 5 s timeout alarm is not among the five
  // counted below.
  auto in_time = runtime::spawn_future(m.rt, runtime::with_timeout(5s, soon(7)));
  auto raced = runtime::spawn_future(m.rt, runtime::race(never(&ended), runtime::sleep_for(1s)));

  ASSERT_TRUE(in_time.get() == std::optional<int>(7));
  // sleep 3 s, the two branches waiting 2 s and 24 h, the race's 1 s and its loser's 24 h
  ASSERT_TRUE(m.time->wait_armed(5));
  EXPECT_FALSE(ready(slept));

  // 999 ms is short of the earliest alarm at 1 s, so nothing fires and all five alarms stay armed.
  m.time->advance(999ms);
  EXPECT_EQ(m.time->armed(), 5u);
  // At exactly 1 s the race's sleep wins with index 1, and the race cancels its 24 h loser.
  m.time->advance(1ms);
  EXPECT_EQ(raced.get().index(), 1u);
  EXPECT_FALSE(ready(timed_out));
  // At 2 s the timeout fires: with_timeout yields nullopt and cancels the second never.
  m.time->advance(1s);
  EXPECT_EQ(timed_out.get(), std::nullopt);
  EXPECT_EQ(ended.load(), 2);  // both losers cancelled and ended
  EXPECT_FALSE(ready(slept));
  // At 3 s the sleep completes. Every alarm has by now either fired or been withdrawn by
  // cancellation, so none is left armed.
  m.time->advance(1s);
  slept.get();
  EXPECT_EQ(m.time->armed(), 0u);
  ASSERT_EQ(wakes.threads.size(), 2u);
  // Wakes run on runtime workers, never on the test thread that called advance.
  for (const auto& id : wakes.threads) EXPECT_NE(id, std::this_thread::get_id());
}

// A timer fires in the order of its times, on its executor; cancel, a new expiry and the destructor end a
// wait with operation_aborted; an expiry already passed fires without any advance. The same on both sources.
TEST(TimeSource, TimerKeepsTheSteadyTimerContract) {
  ManualTimeSource manual;
  for (const runtime::TimeSource* source :
       {static_cast<const runtime::TimeSource*>(&manual), &runtime::system_time()}) {
    SCOPED_TRACE(source->is_system() ? "system" : "manual");
    asio::io_context io;
    std::vector<std::string> log;
    std::vector<std::error_code> codes;
    // Held in a unique_ptr so it can be destroyed while a wait is still pending.
    auto later = std::make_unique<runtime::Timer>(io.get_executor(), *source);
    runtime::Timer past(io.get_executor(), *source), moved(io.get_executor(), *source),
        cancelled(io.get_executor(), *source);
    later->expires_after(1h);
    later->async_wait([&](std::error_code ec) {
      codes.push_back(ec);
      log.push_back("destroyed");
    });
    // The expiry is already one second past, so the wait completes successfully on run with no
    // advance and no real delay.
    past.expires_at(source->steady_now() - 1s);
    past.async_wait([&](std::error_code ec) {
      codes.push_back(ec);
      log.push_back("past");
    });
    moved.expires_after(1h);
    moved.async_wait([&](std::error_code ec) {
      codes.push_back(ec);
      log.push_back("moved");
    });
    // Re-arming with a wait pending returns 1, the number of waits it aborted; the "moved" handler
    // then sees operation_aborted.
    EXPECT_EQ(moved.expires_after(0s), 1u);
    moved.async_wait([&](std::error_code ec) {
      codes.push_back(ec);
      log.push_back("moved again");
    });
    cancelled.expires_after(1h);
    cancelled.async_wait([&](std::error_code ec) {
      codes.push_back(ec);
      log.push_back("cancelled");
    });
    // The first cancel aborts the one pending wait; the second finds none and returns 0.
    EXPECT_EQ(cancelled.cancel(), 1u);
    EXPECT_EQ(cancelled.cancel(), 0u);
    later.reset();
    EXPECT_TRUE(log.empty());  // nothing completes inside the calls
    // Handlers run only here. run can return on the system source too, because no wait still
    // pending needs an hour to pass.
    io.run();
    ASSERT_EQ(log.size(), 5u);
    std::map<std::string, std::error_code> by_name;
    // The completion order is not asserted, so the error codes are keyed by handler name.
    for (std::size_t i = 0; i < log.size(); ++i) by_name[log[i]] = codes[i];
    EXPECT_EQ(by_name["past"], std::error_code());
    EXPECT_EQ(by_name["moved again"], std::error_code());
    for (const char* name : {"destroyed", "moved", "cancelled"})
      EXPECT_EQ(by_name[name], asio::error::operation_aborted) << name;
  }
  // Fired and aborted waits have all withdrawn their alarms from the manual source.
  EXPECT_EQ(manual.armed(), 0u);
}

TEST(TimeSource, ManualAlarmsFireInTheOrderOfTheirTimes) {
  ManualTimeSource manual;
  asio::io_context io;
  // Keeps the context from stopping when a poll finds nothing ready, so the later poll still runs
  // handlers.
  auto guard = asio::make_work_guard(io);
  std::vector<int> order;
  std::vector<std::unique_ptr<runtime::Timer>> timers;
  // Armed out of order as 3, 1, 2, so the result shows firing by expiry time rather than by arming
  // order.
  for (int seconds : {3, 1, 2}) {
    auto& t = *timers.emplace_back(std::make_unique<runtime::Timer>(io.get_executor(), manual));
    t.expires_after(std::chrono::seconds(seconds));
    t.async_wait([&order, seconds](std::error_code ec) {
      if (!ec) order.push_back(seconds);
    });
  }
  // At 2 s the 1 s and 2 s alarms fire, in time order; the 3 s timer stays pending until the next
  // advance.
  manual.advance(2s);
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  manual.advance(1s);
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}
