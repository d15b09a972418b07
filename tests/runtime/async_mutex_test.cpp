#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"

using namespace std::chrono_literals;
using runtime::AsyncMutex;
using runtime::Runtime;

namespace {

struct Shared {
  AsyncMutex mutex;
  bool inside = false;
  int counter = 0;  // plain int: only the mutex protects it
  std::atomic<int> overlaps{0};
};

asio::awaitable<void> bump(Shared* shared, int rounds, std::latch* done) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await shared->mutex.lock();
    if (shared->inside) shared->overlaps.fetch_add(1);
    shared->inside = true;
    const int before = shared->counter;
    co_await runtime::yield_now();  // give others every chance to barge in
    shared->counter = before + 1;
    shared->inside = false;
  }
  done->count_down();
}

asio::awaitable<bool> locks_within(AsyncMutex* mutex, std::chrono::milliseconds limit) {
  auto guard = co_await runtime::with_timeout(limit, mutex->lock());
  co_return guard.has_value() && guard->owns_lock();
}

asio::awaitable<std::vector<int>> record_order(AsyncMutex* mutex, std::vector<int>* order, int id) {
  auto guard = co_await mutex->lock();
  order->push_back(id);
  co_return *order;
}

}  // namespace

TEST(AsyncMutex, ExcludesAcrossManyTasksOnManyThreads) {
  Runtime rt(runtime::RuntimeOptions{.worker_threads = 4});
  Shared shared;
  constexpr int kTasks = 50;
  constexpr int kRounds = 20;
  std::latch done(kTasks);
  for (int i = 0; i < kTasks; ++i) runtime::spawn(rt, bump(&shared, kRounds, &done));
  done.wait();
  EXPECT_EQ(shared.overlaps.load(), 0);
  EXPECT_EQ(shared.counter, kTasks * kRounds);
  EXPECT_FALSE(shared.mutex.is_locked());
}

TEST(AsyncMutex, TryLockAndGuards) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock().has_value());
  AsyncMutex::Guard moved = std::move(*first);
  EXPECT_FALSE(first->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  moved.unlock();
  moved.unlock();  // harmless
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock().has_value());  // and released again at once (temporary)
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, AWaiterGetsTheLockWhenItIsReleased) {
  Runtime rt;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto waiting = runtime::spawn_future(rt, locks_within(&mutex, 10s));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  held.reset();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  Runtime rt;
  AsyncMutex mutex;
  std::vector<int> order;
  auto held = mutex.try_lock();
  std::vector<std::future<std::vector<int>>> waiters;
  for (int id = 0; id < 5; ++id) {
    waiters.push_back(runtime::spawn_future(rt, record_order(&mutex, &order, id)));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (mutex.waiters() < static_cast<std::size_t>(id + 1) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
    ASSERT_EQ(mutex.waiters(), static_cast<std::size_t>(id + 1));
  }
  held.reset();
  for (auto& waiter : waiters) ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, ACancelledLockLeavesTheMutexUsable) {
  Runtime rt;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  EXPECT_FALSE(runtime::block_on(rt, locks_within(&mutex, 10ms)));
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_EQ(mutex.waiters(), 0u);  // the cancelled request left the queue
  held.reset();
  EXPECT_FALSE(mutex.is_locked());  // nobody is queued any more
  EXPECT_TRUE(runtime::block_on(rt, locks_within(&mutex, 10s)));
}

TEST(AsyncMutex, AHandOverToACancelledWaiterIsPassedOn) {
  // Release the lock right around the moment a waiter's time-out fires, many times: whichever way each race
  // goes, the lock must never end up held by nobody with someone still waiting, nor be lost.
  Runtime rt(runtime::RuntimeOptions{.worker_threads = 4});
  AsyncMutex mutex;
  std::mt19937 random(777);
  std::uniform_int_distribution<int> jitter(0, 400);
  for (int round = 0; round < 200; ++round) {
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value()) << "round " << round;
    auto impatient = runtime::spawn_future(rt, locks_within(&mutex, 1ms));
    auto patient = runtime::spawn_future(rt, locks_within(&mutex, 10s));
    std::this_thread::sleep_for(std::chrono::microseconds(800 + jitter(random)));
    held.reset();
    ASSERT_EQ(impatient.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(patient.wait_for(10s), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(patient.get());
    impatient.get();
    EXPECT_FALSE(mutex.is_locked()) << "round " << round;
  }
}

TEST(AsyncMutex, TheMutexObjectMayGoBeforeItsGuardsAndWaiters) {
  Runtime rt;
  auto mutex = std::make_unique<AsyncMutex>();
  auto held = mutex->try_lock();
  asio::awaitable<AsyncMutex::Guard> lock = mutex->lock();  // made while the mutex lives
  auto waiting = runtime::spawn_future(rt, [](asio::awaitable<AsyncMutex::Guard> pending) -> asio::awaitable<void> {
    auto guard = co_await std::move(pending);
  }(std::move(lock)));
  std::this_thread::sleep_for(10ms);
  mutex.reset();
  held.reset();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
}
