#include "runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using runtime::RecvError;
using runtime::Runtime;
using runtime::SendError;

namespace {

// One receive, bounded so that a missing value fails the test instead of hanging it.
template <typename T>
asio::awaitable<std::expected<T, RecvError>> receive(runtime::BroadcastReceiver<T>* rx) {
  auto result = co_await runtime::with_timeout(10s, rx->recv());
  if (!result) {
    ADD_FAILURE() << "no value within 10 s";
    co_return std::unexpected(RecvError::empty());
  }
  co_return std::move(*result);
}

// Receives until Closed; Lagged counts as a failure of the test that uses it.
asio::awaitable<std::vector<int>> collect(runtime::BroadcastReceiver<int> rx, std::latch* started) {
  std::vector<int> values;
  started->count_down();
  for (;;) {
    auto value = co_await rx.recv();
    if (!value) {
      EXPECT_EQ(value.error(), RecvError::closed());
      co_return values;
    }
    values.push_back(*value);
  }
}

asio::awaitable<RecvError> until_closed(runtime::BroadcastReceiver<std::monostate> rx, std::latch* started) {
  started->count_down();
  for (;;) {
    auto value = co_await rx.recv();
    if (!value) co_return value.error();
  }
}

// Receives `count` values, each through a short with_timeout that often fires in the middle of a wake-up.
asio::awaitable<std::vector<int>> collect_impatiently(runtime::BroadcastReceiver<int> rx, int count,
                                                      std::latch* started) {
  std::vector<int> values;
  started->count_down();
  while (static_cast<int>(values.size()) < count) {
    auto value = co_await runtime::with_timeout(50us, rx.recv());
    if (!value) continue;  // timed out; nothing may be lost
    if (!*value) {
      ADD_FAILURE() << "unexpected receive error";
      co_return values;
    }
    values.push_back(**value);
    if (**value == count - 1) break;  // the last one: anything missing is lost
  }
  co_return values;
}

// Receives `count` values, each raced against a short timer; when the timer wins, the receive must not have
// taken a value (it would be lost).
asio::awaitable<std::vector<int>> collect_racing_a_timer(runtime::BroadcastReceiver<int> rx, int count,
                                                         std::latch* started) {
  std::vector<int> values;
  started->count_down();
  while (static_cast<int>(values.size()) < count) {
    auto first = co_await runtime::race(rx.recv(), runtime::sleep_for(50us));
    if (first.index() == 1) continue;
    auto& value = std::get<0>(first);
    if (!value) {
      ADD_FAILURE() << "unexpected receive error";
      co_return values;
    }
    values.push_back(*value);
    if (*value == count - 1) break;  // the last one: anything missing is lost
  }
  co_return values;
}

// Receives 0..count-1, publishing progress so that the sender sends each value just as this task is about
// to park: exercises a wake-up that arrives between enlisting and parking.
asio::awaitable<bool> ping_pong_receiver(runtime::BroadcastReceiver<int> rx, int count, std::atomic<int>* consumed) {
  for (int i = 0; i < count; ++i) {
    auto value = co_await rx.recv();
    if (value != i) co_return false;
    consumed->store(i + 1, std::memory_order_release);
  }
  co_return true;
}

asio::awaitable<void> signal_now(runtime::StopSender* stop) {
  stop->send();
  co_return;
}

asio::awaitable<int> recv_after_stop(runtime::StopReceiver stop, runtime::BroadcastReceiver<int>* rx) {
  co_await stop.wait();
  auto value = co_await rx->recv();
  co_return value.value_or(-1);
}

std::vector<int> range(int from, int to) {
  std::vector<int> values;
  for (int i = from; i < to; ++i) values.push_back(i);
  return values;
}

}  // namespace

TEST(Broadcast, ValuesArriveInOrder) {
  auto [tx, rx] = runtime::broadcast<int>(8);
  EXPECT_EQ(tx.send(1), 1u);
  EXPECT_EQ(tx.send(2), 1u);
  EXPECT_EQ(tx.send(3), 1u);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::empty()));
}

TEST(Broadcast, EveryReceiverGetsEveryValue) {
  Runtime rt;
  auto [tx, rx] = runtime::broadcast<std::string>(8);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.send("a"), 2u);
  EXPECT_EQ(tx.send("b"), 2u);
  EXPECT_EQ(runtime::block_on(rt, receive(&rx)), "a");
  EXPECT_EQ(runtime::block_on(rt, receive(&rx)), "b");
  EXPECT_EQ(runtime::block_on(rt, receive(&rx2)), "a");
  EXPECT_EQ(runtime::block_on(rt, receive(&rx2)), "b");
}

TEST(Broadcast, ANewSubscriberSeesOnlyLaterValues) {
  auto [tx, rx] = runtime::broadcast<int>(8);
  tx.send(1);
  auto late = tx.subscribe();
  auto later = rx.resubscribe();
  tx.send(2);
  EXPECT_EQ(late.try_recv(), 2);
  EXPECT_EQ(later.try_recv(), 2);
  EXPECT_EQ(late.try_recv(), std::unexpected(RecvError::empty()));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
}

TEST(Broadcast, SendWithoutReceiversFailsAtOnceAndDropsTheValue) {
  auto [tx, rx] = runtime::broadcast<std::shared_ptr<int>>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto value = std::make_shared<int>(1);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(tx.send(value), std::unexpected(SendError::NoReceivers));
  EXPECT_EQ(value.use_count(), 1);  // not kept anywhere
  auto fresh = tx.subscribe();
  EXPECT_EQ(tx.send(value), 1u);
  EXPECT_EQ(fresh.try_recv(), value);
}

TEST(Broadcast, ALaggingReceiverIsToldOnceHowManyItMissedThenContinues) {
  Runtime rt;
  auto [tx, rx] = runtime::broadcast<int>(4);
  auto fast = tx.subscribe();
  for (int i = 0; i < 7; ++i) {  // capacity + 3
    tx.send(i);
    EXPECT_EQ(fast.try_recv(), i);
  }
  EXPECT_EQ(runtime::block_on(rt, receive(&rx)), std::unexpected(RecvError::lagged(3)));
  for (int i = 3; i < 7; ++i) EXPECT_EQ(runtime::block_on(rt, receive(&rx)), i);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::empty()));
  tx.send(7);
  EXPECT_EQ(rx.try_recv(), 7);
  EXPECT_EQ(fast.try_recv(), 7);
}

TEST(Broadcast, LagIsCountedAcrossManyOverflows) {
  auto [tx, rx] = runtime::broadcast<int>(2);
  for (int i = 0; i < 10; ++i) tx.send(i);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::lagged(8)));
  EXPECT_EQ(rx.try_recv(), 8);
  EXPECT_EQ(rx.try_recv(), 9);
}

TEST(Broadcast, ReceiversDrainThenSeeClosed) {
  Runtime rt;
  auto [tx, rx] = runtime::broadcast<int>(8);
  {
    auto copy = tx;
    copy.send(1);
    tx.send(2);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv(), 1);  // one sender left
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::empty()));
    copy.send(3);
  }
  EXPECT_EQ(runtime::block_on(rt, receive(&rx)), 3);
  EXPECT_EQ(runtime::block_on(rt, receive(&rx)), std::unexpected(RecvError::closed()));
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::closed()));
}

TEST(Broadcast, LaggedComesBeforeClosed) {
  auto [tx, rx] = runtime::broadcast<int>(1);
  tx.send(1);
  tx.send(2);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::lagged(1)));
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::closed()));
}

TEST(Broadcast, ValuesAreReleasedWhenTakenByAllOrWhenAReceiverGoes) {
  auto [tx, rx] = runtime::broadcast<std::shared_ptr<int>>(8);
  auto other = tx.subscribe();
  auto value = std::make_shared<int>(1);
  tx.send(value);
  EXPECT_EQ(value.use_count(), 2);
  EXPECT_EQ(rx.try_recv(), value);
  EXPECT_EQ(value.use_count(), 2);  // `other` has not taken it yet
  EXPECT_EQ(other.try_recv(), value);
  EXPECT_EQ(value.use_count(), 1);  // taken by all

  tx.send(value);
  tx.send(value);
  EXPECT_EQ(value.use_count(), 3);
  { auto gone = std::move(other); }
  EXPECT_EQ(value.use_count(), 3);  // rx still has to take both
  EXPECT_EQ(rx.try_recv(), value);
  EXPECT_EQ(value.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(value.use_count(), 1);  // a receiver's share goes with it
}

TEST(Broadcast, APendingReceiveIsWokenFromAnotherThread) {
  Runtime rt;
  auto [tx, rx] = runtime::broadcast<int>(8);
  std::latch started(1);
  auto values = runtime::spawn_future(rt, collect(std::move(rx), &started));
  started.wait();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    tx.send(1);
    tx.send(2);
  });  // the sender goes with the thread: Closed
  sender.join();
  ASSERT_EQ(values.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(values.get(), (std::vector<int>{1, 2}));
}

TEST(Broadcast, ACancelledReceiveLosesNothing) {
  Runtime rt;
  auto [tx, rx] = runtime::broadcast<int>(8);
  EXPECT_FALSE(runtime::block_on(rt, runtime::with_timeout(10ms, rx.recv())).has_value());
  tx.send(5);
  EXPECT_EQ(runtime::block_on(rt, runtime::with_timeout(1h, rx.recv())), 5);

  // The other side of a race wins while a value is ready: the loser, woken only after the winner finished,
  // must leave the value for the next receive.
  tx.send(6);
  auto [stop_tx, stop_rx] = runtime::oneshot_stop();
  auto raced = runtime::block_on(rt, runtime::race(signal_now(&stop_tx), recv_after_stop(stop_rx, &rx)));
  EXPECT_EQ(raced.index(), 0u);
  EXPECT_EQ(rx.try_recv(), 6);
}

TEST(Broadcast, ARaceWithBothSidesReadyLeavesTheValueToTheNextReceive) {
  Runtime rt;
  auto [tx, rx] = runtime::broadcast<int>(4);
  auto [stop_tx, stop_rx] = runtime::oneshot_stop();
  stop_tx.send();
  tx.send(1);
  auto first = runtime::block_on(rt, runtime::race(stop_rx.wait(), rx.recv()));
  EXPECT_EQ(first.index(), 0u);
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST(Broadcast, ReceivesInterruptedByTimeOutsNeverLoseOrDuplicateValues) {
  Runtime rt;
  constexpr int kCount = 2000;
  auto [tx, rx] = runtime::broadcast<int>(kCount);
  std::latch started(1);
  auto values = runtime::spawn_future(rt, collect_impatiently(std::move(rx), kCount, &started));
  started.wait();
  std::thread sender([tx = tx] {
    std::mt19937 random(12345);  // fixed seed: the same schedule of pauses each run
    std::uniform_int_distribution<int> pause(0, 60);
    for (int i = 0; i < kCount; ++i) {
      ASSERT_TRUE(tx.send(i).has_value());
      std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    }
  });
  sender.join();
  ASSERT_EQ(values.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(values.get(), range(0, kCount));
}

TEST(Broadcast, ReceivesThatLoseARaceNeverTakeAValue) {
  Runtime rt;
  constexpr int kCount = 2000;
  auto [tx, rx] = runtime::broadcast<int>(kCount);
  std::latch started(1);
  auto values = runtime::spawn_future(rt, collect_racing_a_timer(std::move(rx), kCount, &started));
  started.wait();
  std::thread sender([tx = tx] {
    std::mt19937 random(4242);
    std::uniform_int_distribution<int> pause(0, 60);
    for (int i = 0; i < kCount; ++i) {
      ASSERT_TRUE(tx.send(i).has_value());
      std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    }
  });
  sender.join();
  ASSERT_EQ(values.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(values.get(), range(0, kCount));
}

TEST(Broadcast, AWakeUpJustBeforeParkingIsNotLost) {
  Runtime rt(runtime::RuntimeOptions{.worker_threads = 2});
  constexpr int kCount = 5000;
  auto [tx, rx] = runtime::broadcast<int>(4);
  std::atomic<int> consumed{0};
  std::atomic<bool> abandon{false};
  auto done = runtime::spawn_future(rt, ping_pong_receiver(std::move(rx), kCount, &consumed));
  std::thread sender([tx = tx, &consumed, &abandon] {
    for (int i = 0; i < kCount; ++i) {
      for (int spins = 0; consumed.load(std::memory_order_acquire) < i; ++spins) {
        if (abandon.load()) return;
        if (spins % 4096 == 4095) std::this_thread::yield();  // stay fair on a loaded machine
      }
      tx.send(i);
    }
  });
  // Slow is fine (sanitizers, loaded CI); stuck is not: fail when there is no progress for 10 s.
  int last = -1;
  auto last_progress = std::chrono::steady_clock::now();
  bool finished = false;
  while (!(finished = done.wait_for(100ms) == std::future_status::ready)) {
    const int now_consumed = consumed.load();
    if (now_consumed != last) {
      last = now_consumed;
      last_progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_progress > 10s) {
      break;
    }
  }
  abandon = true;  // a stuck receiver is destroyed by the runtime's shutdown at the end of the test
  sender.join();
  ASSERT_TRUE(finished) << "receiver stuck after " << consumed.load() << " values (lost wake-up)";
  EXPECT_TRUE(done.get());
}

TEST(Broadcast, ManySendersAndReceiversAcrossThreads) {
  Runtime rt(runtime::RuntimeOptions{.worker_threads = 4});
  constexpr int kSenders = 4;
  constexpr int kPerSender = 500;
  auto [tx, rx] = runtime::broadcast<int>(kSenders * kPerSender);
  std::latch started(3);
  std::vector<std::future<std::vector<int>>> receivers;
  receivers.push_back(runtime::spawn_future(rt, collect(tx.subscribe(), &started)));
  receivers.push_back(runtime::spawn_future(rt, collect(tx.subscribe(), &started)));
  receivers.push_back(runtime::spawn_future(rt, collect(std::move(rx), &started)));
  started.wait();
  {
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([tx = tx, s] {
        for (int i = 0; i < kPerSender; ++i) tx.send(s * kPerSender + i);
      });
    }
    for (auto& sender : senders) sender.join();
    auto gone = std::move(tx);
  }
  for (auto& receiver : receivers) {
    ASSERT_EQ(receiver.wait_for(60s), std::future_status::ready);
    const std::vector<int> values = receiver.get();
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kSenders * kPerSender));
    std::vector<int> next(kSenders, 0);  // per sender, values come in its send order
    for (int value : values) {
      const int s = value / kPerSender;
      EXPECT_EQ(value % kPerSender, next[s]);
      next[s] = value % kPerSender + 1;
    }
  }
}

TEST(Broadcast, AStopChannelEndsEveryReceiverWhenTheSenderGoes) {
  Runtime rt;
  auto [tx, rx] = runtime::broadcast<std::monostate>(1);
  std::latch started(3);
  std::vector<std::future<RecvError>> ends;
  ends.push_back(runtime::spawn_future(rt, until_closed(tx.subscribe(), &started)));
  ends.push_back(runtime::spawn_future(rt, until_closed(tx.subscribe(), &started)));
  ends.push_back(runtime::spawn_future(rt, until_closed(std::move(rx), &started)));
  started.wait();
  std::this_thread::sleep_for(5ms);
  { auto gone = std::move(tx); }
  for (auto& end : ends) {
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(end.get(), RecvError::closed());
  }
}

TEST(Broadcast, APendingReceiveKeepsWorkingAfterItsReceiverObjectMoved) {
  Runtime rt;
  auto [tx, rx] = runtime::broadcast<int>(4);
  asio::awaitable<std::expected<int, RecvError>> pending = rx.recv();
  runtime::BroadcastReceiver<int> moved = std::move(rx);
  tx.send(9);
  EXPECT_EQ(runtime::block_on(rt, std::move(pending)), 9);
  EXPECT_EQ(moved.try_recv(), std::unexpected(RecvError::empty()));
}

TEST(Broadcast, ZeroCapacityIsRefused) { EXPECT_THROW(runtime::broadcast<int>(0), std::invalid_argument); }
