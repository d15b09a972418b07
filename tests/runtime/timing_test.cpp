/*
 * Tests the runtime's timing helpers sleep_for, with_timeout and race on the real clock. Small
 * coroutines supply the cases: values that arrive after a yield or inline, hour-long waits that
 * count their ending through a Sentinel, a failure, and waits that ignore or swallow cancellation.
 * Each test drives one composition with block_on and checks three things: the result, the drop
 * count showing that the losing side was cancelled and finished, and a loose time bound.
 * with_timeout gives an optional, or a bool for a void operation, and race gives a variant indexed
 * by the side that won.
 */
#include "runtime/timing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "runtime/runtime.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using runtime::Runtime;
using runtime_test::Sentinel;

namespace {

asio::awaitable<int> value_soon(int value) {
  co_await runtime::yield_now();
  co_return value;
}

// Completes without ever suspending, unlike value_soon; the tie test relies on this.
asio::awaitable<int> value_soon_now(int value) { co_return value; }

// Because of the hour-long sleep, only cancellation ends it within a test, and the Sentinel makes
// that end visible in drops.
asio::awaitable<int> forever(std::atomic<int>* drops) {
  Sentinel sentinel{drops};
  co_await runtime::sleep_for(1h);
  co_return -1;
}

asio::awaitable<void> forever_void(std::atomic<int>* drops) {
  Sentinel sentinel{drops};
  co_await runtime::sleep_for(1h);
}

asio::awaitable<int> fails() {
  co_await runtime::yield_now();
  throw std::runtime_error("inner failure");
}

// Waits without honouring cancellation, then produces a value.
asio::awaitable<int> deaf_value(std::chrono::milliseconds delay, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // Binding an empty cancellation slot detaches this wait from the caller's cancellation, so it
  // always runs its full delay.
  co_await timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return value;
}

// A wait that takes its cancellation as an error code and returns it, as socket reads with redirect_error do.
asio::awaitable<asio::error_code> error_code_after_cancel() {
  asio::error_code ec;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  // redirect_error turns the operation_aborted from a cancellation into a value in ec instead of
  // an exception, so the coroutine returns normally.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Discards the code, so this void operation also finishes normally after it is cancelled.
asio::awaitable<void> void_after_cancel() { (void)co_await error_code_after_cancel(); }

asio::awaitable<int> counted(std::atomic<int>* starts, int value) {
  // Counts starts so a test can tell whether the body ran at all.
  starts->fetch_add(1);
  co_return value;
}

asio::awaitable<std::string> text_after(std::chrono::milliseconds delay, std::string text) {
  co_await runtime::sleep_for(delay);
  co_return text;
}

}  // namespace

TEST(Timing, SleepForWaitsAtLeastTheDuration) {
  Runtime rt;
  const auto begin = std::chrono::steady_clock::now();
  runtime::block_on(rt, runtime::sleep_for(20ms));
  // Only a lower bound is checked, since scheduling can add delay.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 20ms);
}

TEST(Timing, WithTimeoutFiresAndCancelsTheOperation) {
  Runtime rt;
  std::atomic<int> drops{0};
  const auto begin = std::chrono::steady_clock::now();
  auto result = runtime::block_on(rt, runtime::with_timeout(20ms, forever(&drops)));
  EXPECT_FALSE(result.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 20ms);
  // The 5 s bound only shows that with_timeout did not sit out the hour-long sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(drops.load(), 1);  // the operation was cancelled and finished before with_timeout returned
}

TEST(Timing, WithTimeoutReturnsTheValueInTime) {
  Runtime rt;
  const auto begin = std::chrono::steady_clock::now();
  auto result = runtime::block_on(rt, runtime::with_timeout(1h, value_soon(7)));
  EXPECT_EQ(result, 7);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);  // the timer did not hold it up
}

TEST(Timing, WithTimeoutReportsATimeOutWhateverTheCancelledOperationReturns) {
  Runtime rt;
  // The time is up first; the operation then ignores the cancellation and still delivers, or catches it as an
  // error code and returns normally (a read with redirect_error): either way it came too late.
  EXPECT_EQ(runtime::block_on(rt, runtime::with_timeout(1ms, deaf_value(30ms, 9))), std::nullopt);
  // The hour-long timer is cancelled at 10 ms and the operation returns operation_aborted as a
  // value, yet the result is still nullopt.
  EXPECT_EQ(runtime::block_on(rt, runtime::with_timeout(10ms, error_code_after_cancel())), std::nullopt);
  // For a void operation, false means the time ran out first.
  EXPECT_FALSE(runtime::block_on(rt, runtime::with_timeout(10ms, void_after_cancel())));
}

TEST(Timing, WithTimeoutPassesTheOperationsExceptionOn) {
  Runtime rt;
  // The inner exception propagates out of block_on instead of becoming nullopt.
  EXPECT_THROW(runtime::block_on(rt, runtime::with_timeout(1h, fails())), std::runtime_error);
}

TEST(Timing, WithTimeoutOnAVoidOperationSaysWhetherItFinished) {
  Runtime rt;
  std::atomic<int> drops{0};
  // true: the 1 ms sleep finished well inside the hour.
  EXPECT_TRUE(runtime::block_on(rt, runtime::with_timeout(1h, runtime::sleep_for(1ms))));
  EXPECT_FALSE(runtime::block_on(rt, runtime::with_timeout(10ms, forever_void(&drops))));
  EXPECT_EQ(drops.load(), 1);
}

TEST(Timing, RaceReturnsTheFirstAndCancelsTheOther) {
  Runtime rt;
  std::atomic<int> drops{0};
  const auto begin = std::chrono::steady_clock::now();
  // Index 1 means the second argument won; the first was cancelled, and its Sentinel counted.
  auto result = runtime::block_on(rt, runtime::race(forever(&drops), text_after(5ms, "second")));
  ASSERT_EQ(result.index(), 1u);
  EXPECT_EQ(std::get<1>(result), "second");
  EXPECT_EQ(drops.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);

  // Both sides have the same type, so only the index tells which side won.
  auto first = runtime::block_on(rt, runtime::race(text_after(1ms, "a"), text_after(1h, "b")));
  ASSERT_EQ(first.index(), 0u);
  EXPECT_EQ(std::get<0>(first), "a");
}

TEST(Timing, RaceOfTwoVoidWaits) {
  Runtime rt;
  std::atomic<int> drops{0};
  auto result = runtime::block_on(rt, runtime::race(forever_void(&drops), runtime::sleep_for(1ms)));
  EXPECT_EQ(result.index(), 1u);
  EXPECT_EQ(drops.load(), 1);
}

TEST(Timing, RaceRethrowsTheWinnersException) {
  Runtime rt;
  std::atomic<int> drops{0};
  // fails throws after one yield. race rethrows the exception, but it has already cancelled and
  // finished the other side, as drops shows.
  EXPECT_THROW(runtime::block_on(rt, runtime::race(fails(), forever(&drops))), std::runtime_error);
  EXPECT_EQ(drops.load(), 1);
}

TEST(Timing, CancellingAnOuterWaitReachesTheInnerOne) {
  Runtime rt;
  std::atomic<int> drops{0};
  // The race cancels the losing with_timeout, and that cancellation must pass through to forever
  // inside it; otherwise drops would stay 0 for the whole hour.
  auto result =
      runtime::block_on(rt, runtime::race(runtime::with_timeout(1h, forever(&drops)), text_after(1ms, "outer")));
  EXPECT_EQ(result.index(), 1u);
  EXPECT_EQ(drops.load(), 1);
}

TEST(Timing, RaceTiesGoToTheFirstAndTheSecondNeverStarts) {
  Runtime rt;
  std::atomic<int> starts{0};
  // value_soon_now finishes without suspending, so the race is decided before counted starts and
  // starts stays 0.
  auto result = runtime::block_on(rt, runtime::race(value_soon_now(1), counted(&starts, 2)));
  ASSERT_EQ(result.index(), 0u);
  EXPECT_EQ(std::get<0>(result), 1);
  EXPECT_EQ(starts.load(), 0);
}

TEST(Timing, CancellingARaceCancelsAndAwaitsBothSides) {
  Runtime rt;
  std::atomic<int> drops{0};
  const auto begin = std::chrono::steady_clock::now();
  // The timeout cancels the race, which must cancel and await both of its sides: drops reaches 2,
  // one for each.
  auto result =
      runtime::block_on(rt, runtime::with_timeout(10ms, runtime::race(forever(&drops), forever_void(&drops))));
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(drops.load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST(Timing, ARaceKeepsWorkingInsideALoop) {
  Runtime rt;
  EXPECT_EQ(runtime::block_on(rt,
                              []() -> asio::awaitable<int> {
                                int firsts = 0;
                                // Each of the 200 races must report its own value_soon as the
                                // winner; any count below 200 means a race picked the wrong side
                                // or returned a value from another iteration.
                                for (int i = 0; i < 200; ++i) {
                                  auto r = co_await runtime::race(value_soon(i), runtime::sleep_for(1h));
                                  if (r.index() == 0 && std::get<0>(r) == i) ++firsts;
                                }
                                co_return firsts;
                              }()),
            200);
}
