#include "runtime/spawn_blocking.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/timing.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using runtime::Runtime;
using runtime::RuntimeOptions;
using runtime_test::Sentinel;

namespace {

struct JobView {
  Runtime* runtime_in_job = nullptr;
  std::thread::id job_thread;
};

asio::awaitable<void> one_bounded_job(std::atomic<int>* running, std::atomic<int>* peak, std::latch* done) {
  auto result = co_await runtime::spawn_blocking([running, peak] {
    const int now = running->fetch_add(1) + 1;
    int seen = peak->load();
    while (seen < now && !peak->compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(20ms);
    running->fetch_sub(1);
  });
  EXPECT_TRUE(result.has_value());
  done->count_down();
}

// Values with destructors go in as arguments, not as by-value captures of a lambda written inside the
// co_await expression (g++ 12 miscompiles that; see docs/runtime.md).
void gate_job(std::shared_future<void> gate, std::latch* started, std::atomic<int>* finished) {
  started->count_down();
  gate.wait();
  if (finished != nullptr) finished->fetch_add(1);
}

asio::awaitable<void> wait_on_gate(std::shared_future<void> gate, std::latch* started, std::atomic<int>* finished) {
  co_await runtime::spawn_blocking(gate_job, gate, started, finished);
}

asio::awaitable<void> blocked_job_task(std::atomic<int>* drops, std::shared_future<void> gate, std::latch* started) {
  Sentinel sentinel{drops};
  co_await runtime::spawn_blocking(gate_job, gate, started, nullptr);
  co_await runtime::sleep_for(1h);  // if it resumes at all, it parks again
}

asio::awaitable<void> queued_job_task(std::atomic<int>* drops, std::latch* started) {
  Sentinel sentinel{drops};
  started->count_down();
  co_await runtime::spawn_blocking([] {});
  co_await runtime::sleep_for(1h);
}

}  // namespace

TEST(SpawnBlocking, RunsOffTheWorkersAndResumesOnTheRuntime) {
  Runtime rt;
  auto [view, after] = runtime::block_on(rt, []() -> asio::awaitable<std::pair<JobView, Runtime*>> {
    auto result = co_await runtime::spawn_blocking([] {
      return JobView{Runtime::current(), std::this_thread::get_id()};
    });
    co_return std::pair(result.value(), Runtime::current());
  }());
  EXPECT_EQ(view.runtime_in_job, nullptr);  // a blocking-pool thread, not a worker
  EXPECT_NE(view.job_thread, std::this_thread::get_id());
  EXPECT_EQ(after, &rt);
  EXPECT_EQ(rt.blocking_threads_started(), 1u);  // the calling task's runtime's pool, not shared()'s
}

TEST(SpawnBlocking, ValueOfAJob) {
  Runtime rt;
  auto result = runtime::block_on(rt, []() -> asio::awaitable<runtime::BlockingResult<int>> {
    co_return co_await runtime::spawn_blocking([] { return 6 * 7; });
  }());
  EXPECT_EQ(result, 42);
}

TEST(SpawnBlocking, VoidJob) {
  Runtime rt;
  std::atomic<bool> ran{false};
  auto result = runtime::block_on(rt, [&]() -> asio::awaitable<runtime::BlockingResult<void>> {
    co_return co_await runtime::spawn_blocking([&] { ran = true; });
  }());
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(ran);
}

TEST(SpawnBlocking, AThrowingJobBecomesAnErrorValue) {
  Runtime rt;
  auto result = runtime::block_on(rt, []() -> asio::awaitable<runtime::BlockingResult<int>> {
    co_return co_await runtime::spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  }());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "blocking job failed: disk on fire");

  auto odd = runtime::block_on(rt, []() -> asio::awaitable<runtime::BlockingResult<void>> {
    co_return co_await runtime::spawn_blocking([] { throw 3; });
  }());
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error(), "blocking job failed: unknown exception");
}

TEST(SpawnBlocking, MoveOnlyCallableAndResult) {
  Runtime rt;
  auto result = runtime::block_on(rt, []() -> asio::awaitable<runtime::BlockingResult<std::unique_ptr<int>>> {
    auto owned = std::make_unique<int>(5);
    auto job = [owned = std::move(owned)]() mutable { return std::move(owned); };  // named: see docs/runtime.md
    co_return co_await runtime::spawn_blocking(std::move(job));
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(**result, 5);
}

TEST(SpawnBlocking, ArgumentsAreMovedToTheJob) {
  Runtime rt;
  auto result = runtime::block_on(rt, []() -> asio::awaitable<runtime::BlockingResult<std::string>> {
    std::string text(200, 'x');  // long enough to live on the heap
    auto owned = std::make_unique<int>(4);
    co_return co_await runtime::spawn_blocking(
        [](std::string s, std::unique_ptr<int> n, int k) { return s.substr(0, static_cast<std::size_t>(*n + k)); },
        text, std::move(owned), 1);
  }());
  EXPECT_EQ(result, std::string(5, 'x'));
}

TEST(SpawnBlocking, ThePoolIsBounded) {
  Runtime rt(RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2});
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::latch done(6);
  for (int i = 0; i < 6; ++i) runtime::spawn(rt, one_bounded_job(&running, &peak, &done));
  done.wait();
  EXPECT_LE(peak.load(), 2);
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(rt.blocking_threads_started(), 2u);
}

TEST(SpawnBlocking, BlockedJobsDoNotHoldUpTheWorkers) {
  Runtime rt(RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 8});
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::latch started(4);
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) runtime::spawn(rt, wait_on_gate(gate, &started, &finished));
  started.wait();
  // All four jobs are blocked; the io workers must still be free for timers.
  EXPECT_EQ(runtime::block_on(rt,
                              []() -> asio::awaitable<int> {
                                co_await runtime::sleep_for(5ms);
                                co_return 1;
                              }()),
            1);
  EXPECT_EQ(finished.load(), 0);
  open.set_value();
}

TEST(SpawnBlocking, ACancelledWaitResumesAtOnceWhileTheJobRunsOn) {
  Runtime rt;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::promise<void> job_done;
  auto job_done_future = job_done.get_future();
  const auto begin = std::chrono::steady_clock::now();
  auto result = runtime::block_on(rt, [&]() -> asio::awaitable<std::optional<runtime::BlockingResult<int>>> {
    auto job = [gate, &job_done] {
      gate.wait();
      job_done.set_value();
      return 1;
    };
    co_return co_await runtime::with_timeout(20ms, runtime::spawn_blocking(std::move(job)));
  }());
  EXPECT_FALSE(result.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  open.set_value();
  EXPECT_EQ(job_done_future.wait_for(10s), std::future_status::ready);
  // The dropped result must not disturb the runtime.
  EXPECT_EQ(runtime::block_on(rt, []() -> asio::awaitable<int> { co_return 3; }()), 3);
}

TEST(SpawnBlocking, ShutdownDropsQueuedJobsWaitsForRunningOnesAndDestroysTheirTasks) {
  Runtime rt(RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 1});
  std::atomic<int> drops{0};
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::latch running(1);
  std::latch queued(1);
  runtime::spawn(rt, blocked_job_task(&drops, gate, &running));
  running.wait();
  runtime::spawn(rt, queued_job_task(&drops, &queued));
  queued.wait();
  std::this_thread::sleep_for(10ms);
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    open.set_value();
  });
  rt.shutdown();  // returns once the running job ended
  opener.join();
  EXPECT_EQ(drops.load(), 2);
}

TEST(SpawnBlocking, AfterShutdownTheAwaitGetsAnError) {
  Runtime rt;
  std::promise<runtime::BlockingResult<int>> seen;
  auto future = seen.get_future();
  // Run a task on a second runtime that asks the first (already shut down) runtime's pool.
  rt.shutdown();
  Runtime other;
  runtime::spawn(other, [](Runtime* dead, std::promise<runtime::BlockingResult<int>>* out) -> asio::awaitable<void> {
    out->set_value(co_await runtime::spawn_blocking(*dead, [] { return 1; }));
  }(&rt, &seen));
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto result = future.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "blocking pool is shut down");
}
