#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cpu_budget.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/timing.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using runtime::Runtime;
using runtime::RuntimeOptions;
using runtime_test::Sentinel;

namespace {

struct Custom : std::runtime_error {
  using std::runtime_error::runtime_error;
};

asio::awaitable<int> answer() {
  co_await runtime::yield_now();
  co_return 42;
}

asio::awaitable<int> fail_with_custom() {
  co_await runtime::yield_now();
  throw Custom("custom failure");
}

asio::awaitable<void> throw_text(std::string what) {
  co_await runtime::yield_now();
  throw std::runtime_error(what);
}

asio::awaitable<void> throw_int() {
  co_await runtime::yield_now();
  throw 7;
}

asio::awaitable<void> nothing() { co_return; }

asio::awaitable<Runtime*> where_am_i() {
  co_await runtime::yield_now();
  co_return Runtime::current();
}

asio::awaitable<void> meet(std::barrier<>* barrier) {
  barrier->arrive_and_wait();  // blocks a worker on purpose: proves two workers run at once
  co_return;
}

// Parked tasks of every kind the runtime must be able to tear down.
asio::awaitable<void> park_on_timer(std::atomic<int>* drops, std::latch* started) {
  Sentinel sentinel{drops};
  started->count_down();
  co_await runtime::sleep_for(1h);
}

asio::awaitable<void> park_on_stop(std::atomic<int>* drops, std::latch* started, runtime::StopReceiver rx) {
  Sentinel sentinel{drops};
  started->count_down();
  co_await rx.wait();
}

asio::awaitable<void> park_on_broadcast(std::atomic<int>* drops, std::latch* started,
                                        runtime::BroadcastReceiver<int> rx) {
  Sentinel sentinel{drops};
  started->count_down();
  (void)co_await rx.recv();
}

asio::awaitable<void> park_on_mutex(std::atomic<int>* drops, std::latch* started, runtime::AsyncMutex* mutex) {
  Sentinel sentinel{drops};
  started->count_down();
  auto guard = co_await mutex->lock();
}

asio::awaitable<void> park_on_accept(std::atomic<int>* drops, std::latch* started) {
  Sentinel sentinel{drops};
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
  started->count_down();
  (void)co_await acceptor.async_accept(asio::use_awaitable);
}

asio::awaitable<void> shut_down_from_inside(Runtime* rt, std::promise<void>* done) {
  rt->shutdown();
  done->set_value();
  co_return;
}

asio::awaitable<void> exit_from_task(int code) {
  co_await runtime::yield_now();
  std::exit(code);
}

asio::awaitable<void> wait_forever(std::latch* started, runtime::StopReceiver rx) {
  started->count_down();
  co_await rx.wait();
}

}  // namespace

TEST(Runtime, DefaultOptionsGiveAWorkerPerUsableCpuAndSixtyFourBlockingThreads) {
  Runtime rt;
  EXPECT_EQ(rt.worker_threads(), runtime::usable_cpus());
  EXPECT_GE(rt.worker_threads(), 1u);
  EXPECT_EQ(rt.max_blocking_threads(), 64u);
  EXPECT_EQ(rt.blocking_threads_started(), 0u);  // started on demand
}

TEST(Runtime, OptionsAreHonoured) {
  Runtime rt(RuntimeOptions{.worker_threads = 3, .max_blocking_threads = 5});
  EXPECT_EQ(rt.worker_threads(), 3u);
  EXPECT_EQ(rt.max_blocking_threads(), 5u);
}

// A worker's write into a pipe nobody reads fails with EPIPE and never ends the process, even where SIGPIPE
// has its default action: splice and sendfile into sockets cannot be told MSG_NOSIGNAL.
asio::awaitable<int> write_into_a_closed_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) co_return -1;
  ::close(fds[0]);
  const ssize_t n = ::write(fds[1], "x", 1);
  const int error = n < 0 ? errno : 0;
  ::close(fds[1]);
  co_return error;
}

TEST(Runtime, WorkersKeepSigpipeBlocked) {
  struct sigaction fatal {
  }, old{};
  fatal.sa_handler = SIG_DFL;
  sigemptyset(&fatal.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &fatal, &old), 0);
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2});
  EXPECT_EQ(runtime::block_on(rt, write_into_a_closed_pipe()), EPIPE);
  rt.shutdown();
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(Runtime, BlockOnReturnsTheResult) {
  Runtime rt;
  EXPECT_EQ(runtime::block_on(rt, answer()), 42);
}

TEST(Runtime, BlockOnRethrowsTheTasksException) {
  Runtime rt;
  EXPECT_THROW(runtime::block_on(rt, fail_with_custom()), Custom);
}

TEST(Runtime, BlockOnFromItsOwnWorkerThrowsInsteadOfDeadlocking) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  bool threw = runtime::block_on(rt, [&]() -> asio::awaitable<bool> {
    try {
      runtime::block_on(rt, answer());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(threw);
}

TEST(Runtime, TasksKnowTheirRuntime) {
  Runtime rt;
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_EQ(runtime::block_on(rt, where_am_i()), &rt);
  EXPECT_FALSE(rt.on_worker_thread());
}

TEST(Runtime, WorkersRunTasksInParallel) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  std::barrier<> barrier(2);
  auto first = runtime::spawn_future(rt, meet(&barrier));
  auto second = runtime::spawn_future(rt, meet(&barrier));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
}

TEST(Runtime, AThrowingTaskIsReportedOnOneLineAndTheRuntimeGoesOn) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  runtime_test::StderrPipe err;
  runtime::spawn(rt, throw_text("boom"));
  EXPECT_EQ(err.read_until("\n", 10s), "task failed: boom\n");
  runtime::spawn(rt, throw_text("two\nlines"), "loader");
  EXPECT_EQ(err.read_until("\n", 10s), "task failed (loader): two lines\n");
  runtime::spawn(rt, throw_int());
  EXPECT_EQ(err.read_until("\n", 10s), "task failed: unknown exception\n");
  EXPECT_EQ(runtime::block_on(rt, answer()), 42);
}

TEST(Runtime, AThrowingPlainHandlerIsReportedAndItsWorkerSurvives) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  runtime_test::StderrPipe err;
  asio::post(rt.executor(), [] { throw std::runtime_error("handler broke"); });
  EXPECT_EQ(err.read_until("\n", 10s), "runtime handler failed: handler broke\n");
  EXPECT_EQ(runtime::block_on(rt, answer()), 42);
}

TEST(Runtime, ShutdownDestroysParkedTasksPromptlyAndIsIdempotent) {
  Runtime rt;
  std::atomic<int> drops{0};
  std::latch started(5);
  auto [stop_tx, stop_rx] = runtime::oneshot_stop();
  auto [tx, rx] = runtime::broadcast<int>(4);
  runtime::AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);

  runtime::spawn(rt, park_on_timer(&drops, &started));
  runtime::spawn(rt, park_on_stop(&drops, &started, stop_rx));
  runtime::spawn(rt, park_on_broadcast(&drops, &started, tx.subscribe()));
  runtime::spawn(rt, park_on_mutex(&drops, &started, &mutex));
  runtime::spawn(rt, park_on_accept(&drops, &started));
  started.wait();
  std::this_thread::sleep_for(20ms);  // let them reach their waits

  const auto begin = std::chrono::steady_clock::now();
  rt.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(drops.load(), 5);
  EXPECT_TRUE(rt.is_shut_down());
  rt.shutdown();
  EXPECT_EQ(drops.load(), 5);

  // The primitives are intact for everyone else.
  EXPECT_FALSE(stop_rx.is_done());
  EXPECT_EQ(tx.receiver_count(), 1u);  // rx only; the parked task's receiver is gone
  held.reset();
  EXPECT_FALSE(mutex.is_locked());
}

TEST(Runtime, DestructorShutsDownParkedTasks) {
  std::atomic<int> drops{0};
  {
    Runtime rt;
    std::latch started(2);
    runtime::spawn(rt, park_on_timer(&drops, &started));
    runtime::spawn(rt, park_on_timer(&drops, &started));
    started.wait();
  }
  EXPECT_EQ(drops.load(), 2);
}

TEST(Runtime, ShutdownFromATaskStopsItAndTheOwnerFinishesIt) {
  Runtime rt;
  std::promise<void> done;
  runtime::spawn(rt, shut_down_from_inside(&rt, &done));
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(rt.is_shut_down());
  rt.shutdown();  // joins; must not deadlock
}

TEST(Runtime, NothingStartsAfterShutdown) {
  Runtime rt;
  rt.shutdown();
  EXPECT_FALSE(rt.spawn(nothing()));
  runtime::spawn(rt, nothing());  // dropped, no effect
  EXPECT_THROW(runtime::block_on(rt, answer()), std::runtime_error);
}

TEST(Runtime, APendingBlockOnFailsWhenTheRuntimeShutsDown) {
  Runtime rt;
  auto [tx, rx] = runtime::oneshot_stop();
  std::latch started(1);
  auto waiting = std::async(std::launch::async, [&, rx = rx] {
    try {
      runtime::block_on(rt, wait_forever(&started, rx));
    } catch (const std::future_error& e) {
      return e.code() == std::future_errc::broken_promise;
    }
    return false;
  });
  started.wait();
  rt.shutdown();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST(Runtime, SpawnFutureCarriesTheResult) {
  Runtime rt;
  auto future = runtime::spawn_future(rt, answer());
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), 42);
}

TEST(Runtime, SharedIsOneInstanceForAllThreads) {
  std::vector<std::thread> threads;
  std::vector<Runtime*> seen(8, nullptr);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &runtime::shared(); });
  }
  for (auto& thread : threads) thread.join();
  for (Runtime* rt : seen) EXPECT_EQ(rt, &runtime::shared());
  EXPECT_EQ(runtime::block_on(runtime::shared(), where_am_i()), &runtime::shared());
}

TEST(Runtime, ATaskParkedOnTheSharedRuntimeAtProcessEndIsCleanedUp) {
  // Nothing to assert here: at exit the shared runtime must destroy this parked task without hanging, and
  // the leak checker of the sanitizer build must find nothing.
  static std::atomic<int> drops{0};       // trivially destructible: still valid when shared() ends
  static std::deque<std::latch> started;  // one latch per run (--gtest_repeat), stable addresses
  started.emplace_back(1);
  runtime::spawn(runtime::shared(), park_on_timer(&drops, &started.back()));
  started.back().wait();
}

TEST(RuntimeDeathTest, StdExitFromATaskOnTheSharedRuntimeEndsTheProcessNormally) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        runtime::spawn(runtime::shared(), exit_from_task(3));
        std::this_thread::sleep_for(30s);
      },
      testing::ExitedWithCode(3), "");
}

// Threads that outlive main (detached emitters, listeners) may be inside spawn while the process ends, on the
// main thread or from a task on a worker; they must find a shut-down runtime, never a destroyed one.
TEST(RuntimeDeathTest, SpawningOntoTheSharedRuntimeWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool from_task : {false, true}) {
    EXPECT_EXIT(
        {
          (void)runtime::shared();
          for (int i = 0; i < 4; ++i)
            std::thread([] {
              for (;;) (void)runtime::shared().spawn(nothing());
            }).detach();
          if (from_task) {
            runtime::spawn(runtime::shared(), exit_from_task(4));
            std::this_thread::sleep_for(30s);
          }
          std::exit(4);
        },
        testing::ExitedWithCode(4), "")
        << (from_task ? "exit from a task" : "exit from the main thread");
  }
}

namespace {

asio::awaitable<void> note_thread(std::mutex* mutex, std::set<std::thread::id>* threads, std::latch* done) {
  {
    std::lock_guard lock(*mutex);
    threads->insert(std::this_thread::get_id());
  }
  done->count_down();
  co_return;
}

asio::awaitable<void> child_on(std::thread::id* where, std::latch* done) {
  co_await runtime::yield_now();
  *where = std::this_thread::get_id();
  done->count_down();
}

asio::awaitable<void> spawn_child(Runtime* rt, std::thread::id* parent, std::thread::id* child, std::latch* done) {
  *parent = std::this_thread::get_id();
  rt->spawn(child_on(child, done));
  co_return;
}

}  // namespace

// Tasks from outside go to the workers in turn; a task spawned on a worker stays there, so a connection's
// task runs on the thread that accepted it.
TEST(Runtime, SpawnFromOutsideSpreadsOverTheWorkersAndFromAWorkerStaysOnIt) {
  Runtime rt(RuntimeOptions{.worker_threads = 3});
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::latch spread(6);
  for (int i = 0; i < 6; ++i) rt.spawn(note_thread(&mutex, &threads, &spread));
  spread.wait();
  EXPECT_EQ(threads.size(), 3u);

  for (int i = 0; i < 10; ++i) {
    std::thread::id parent, child;
    std::latch done(1);
    rt.spawn(spawn_child(&rt, &parent, &child, &done));
    done.wait();
    EXPECT_EQ(parent, child);
  }
}
