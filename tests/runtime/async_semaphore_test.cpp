// The counting semaphore beyond what AsyncMutex (its one-permit case) already shows: never more than its
// permits out at once, permits given back from threads that are no runtime's, and the state outliving it.
#include "runtime/async_semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"

using namespace std::chrono_literals;
using runtime::AsyncSemaphore;
using runtime::Runtime;

namespace {

struct Counted {
  AsyncSemaphore permits{3};
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
};

asio::awaitable<void> hold_a_while(Counted* c, std::latch* done) {
  for (int i = 0; i < 10; ++i) {
    auto permit = co_await c->permits.acquire();
    const int now = c->inside.fetch_add(1) + 1;
    int seen = c->most.load();
    while (now > seen && !c->most.compare_exchange_weak(seen, now)) {
    }
    co_await runtime::yield_now();
    c->inside.fetch_sub(1);
  }
  done->count_down();
}

template <typename Pred>
bool testing_wait(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

asio::awaitable<bool> acquire_within(AsyncSemaphore* s, std::chrono::milliseconds limit) {
  auto permit = co_await runtime::with_timeout(limit, s->acquire());
  co_return permit.has_value() && permit->held();
}

}  // namespace

TEST(AsyncSemaphore, NeverMoreThanItsPermitsOutAtOnce) {
  Runtime rt(runtime::RuntimeOptions{.worker_threads = 4});
  Counted c;
  constexpr int kTasks = 40;
  std::latch done(kTasks);
  for (int i = 0; i < kTasks; ++i) runtime::spawn(rt, hold_a_while(&c, &done));
  done.wait();
  EXPECT_LE(c.most.load(), 3);
  EXPECT_GE(c.most.load(), 1);
  EXPECT_EQ(c.permits.available(), 3u);
  EXPECT_EQ(c.permits.waiters(), 0u);
}

TEST(AsyncSemaphore, APermitGivenBackOnAnotherThreadWakesTheFirstWaiter) {
  Runtime rt;
  AsyncSemaphore permits(2);
  auto a = permits.try_acquire();
  auto b = permits.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(permits.try_acquire().has_value());
  auto first = runtime::spawn_future(rt, acquire_within(&permits, 10s));
  ASSERT_TRUE(testing_wait([&] { return permits.waiters() == 1; }));
  // A later caller does not jump the queue with try_acquire either.
  EXPECT_FALSE(permits.try_acquire().has_value());
  std::thread elsewhere([permit = std::move(*a)]() mutable { permit.release(); });
  elsewhere.join();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  b.reset();
  EXPECT_EQ(permits.available(), 2u);
}

TEST(AsyncSemaphore, ACancelledAcquireTakesNothingAndTheStateOutlivesTheSemaphore) {
  Runtime rt;
  auto permits = std::make_unique<AsyncSemaphore>(1);
  auto held = permits->try_acquire();
  EXPECT_FALSE(runtime::block_on(rt, acquire_within(permits.get(), 10ms)));
  EXPECT_EQ(permits->waiters(), 0u);
  EXPECT_EQ(permits->available(), 0u);
  asio::awaitable<AsyncSemaphore::Permit> pending = permits->acquire();
  auto waiting = runtime::spawn_future(rt, [](asio::awaitable<AsyncSemaphore::Permit> p) -> asio::awaitable<bool> {
    auto permit = co_await std::move(p);
    co_return permit.held();
  }(std::move(pending)));
  permits.reset();
  held.reset();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}
