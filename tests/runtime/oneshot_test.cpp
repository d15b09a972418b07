#include "runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"

using namespace std::chrono_literals;
using runtime::Runtime;
using runtime::StopOutcome;

namespace {

asio::awaitable<StopOutcome> wait_and_tell(runtime::StopReceiver rx, std::latch* started) {
  started->count_down();
  co_return co_await rx.wait();
}

}  // namespace

TEST(OneshotStop, SendSignals) {
  Runtime rt;
  auto [tx, rx] = runtime::oneshot_stop();
  EXPECT_FALSE(rx.is_done());
  EXPECT_EQ(rx.try_wait(), std::nullopt);
  tx.send();
  EXPECT_TRUE(rx.is_done());
  EXPECT_EQ(rx.try_wait(), StopOutcome::Signalled);
  EXPECT_EQ(runtime::block_on(rt, rx.wait()), StopOutcome::Signalled);
}

TEST(OneshotStop, DroppingTheSenderCloses) {
  Runtime rt;
  auto [tx, rx] = runtime::oneshot_stop();
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_wait(), StopOutcome::Closed);
  EXPECT_EQ(runtime::block_on(rt, rx.wait()), StopOutcome::Closed);
}

TEST(OneshotStop, TheFirstOutcomeIsFinal) {
  auto [tx, rx] = runtime::oneshot_stop();
  {
    auto sender = std::move(tx);
    sender.send();
    sender.send();
  }
  EXPECT_EQ(rx.try_wait(), StopOutcome::Signalled);
}

TEST(OneshotStop, AMovedFromSenderDoesNotClose) {
  auto [tx, rx] = runtime::oneshot_stop();
  auto owner = std::make_unique<runtime::StopSender>(std::move(tx));
  {
    runtime::StopSender moved_from = std::move(*owner);
    owner = std::make_unique<runtime::StopSender>(std::move(moved_from));
  }  // moved_from and the first owner go, both empty
  EXPECT_FALSE(rx.is_done());
  owner->send();
  EXPECT_EQ(rx.try_wait(), StopOutcome::Signalled);
}

TEST(OneshotStop, AssigningOverASenderClosesItsSignal) {
  auto [tx1, rx1] = runtime::oneshot_stop();
  auto [tx2, rx2] = runtime::oneshot_stop();
  tx1 = std::move(tx2);
  EXPECT_EQ(rx1.try_wait(), StopOutcome::Closed);
  EXPECT_FALSE(rx2.is_done());
  tx1.send();
  EXPECT_EQ(rx2.try_wait(), StopOutcome::Signalled);
}

TEST(OneshotStop, WakesAWaitingTaskFromAnotherThread) {
  Runtime rt;
  auto [tx, rx] = runtime::oneshot_stop();
  std::latch started(1);
  auto outcome = runtime::spawn_future(rt, wait_and_tell(rx, &started));
  started.wait();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.send();
  });
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), StopOutcome::Signalled);
  sender.join();
}

TEST(OneshotStop, AWaitingTaskSeesTheSenderDropped) {
  Runtime rt;
  auto [tx, rx] = runtime::oneshot_stop();
  std::latch started(1);
  auto outcome = runtime::spawn_future(rt, wait_and_tell(rx, &started));
  started.wait();
  std::this_thread::sleep_for(5ms);
  { auto gone = std::move(tx); }
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), StopOutcome::Closed);
}

TEST(OneshotStop, AWaitIsCancellableAndCanBeRepeated) {
  Runtime rt;
  auto [tx, rx] = runtime::oneshot_stop();
  EXPECT_EQ(runtime::block_on(rt, runtime::with_timeout(10ms, rx.wait())), std::nullopt);
  EXPECT_FALSE(rx.is_done());
  tx.send();
  EXPECT_EQ(runtime::block_on(rt, runtime::with_timeout(1h, rx.wait())), StopOutcome::Signalled);
}

TEST(OneshotStop, EveryReceiverCopySeesTheOutcome) {
  Runtime rt;
  auto [tx, rx] = runtime::oneshot_stop();
  std::latch started(3);
  std::vector<std::future<StopOutcome>> outcomes;
  for (int i = 0; i < 3; ++i) outcomes.push_back(runtime::spawn_future(rt, wait_and_tell(rx, &started)));
  started.wait();
  tx.send();
  for (auto& outcome : outcomes) {
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), StopOutcome::Signalled);
  }
}

TEST(OneshotStop, TheAwaitableDoesNotNeedTheReceiver) {
  Runtime rt;
  auto [tx, rx] = runtime::oneshot_stop();
  asio::awaitable<StopOutcome> waiting = [&] {
    runtime::StopReceiver copy = rx;
    return copy.wait();
  }();
  tx.send();
  EXPECT_EQ(runtime::block_on(rt, std::move(waiting)), StopOutcome::Signalled);
}

TEST(OneshotStop, ADefaultReceiverIsClosed) {
  Runtime rt;
  runtime::StopReceiver rx;
  EXPECT_EQ(rx.try_wait(), StopOutcome::Closed);
  EXPECT_EQ(runtime::block_on(rt, rx.wait()), StopOutcome::Closed);
}
