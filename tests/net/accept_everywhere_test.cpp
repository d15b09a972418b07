#include "net/accept_everywhere.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

tcp::acceptor loopback_listener(asio::io_context& context) {
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.non_blocking(true);
  return acceptor;
}

// Nothing listens on the port any more: a fresh listener can take it.
bool port_is_free(std::uint16_t port) {
  asio::io_context context;
  tcp::acceptor probe(context);
  asio::error_code ec;
  probe.open(tcp::v4(), ec);
  probe.set_option(tcp::acceptor::reuse_address(true), ec);
  probe.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) probe.listen(1, ec);
  return !ec;
}

// A blocking client: connects, reads the one byte the server writes, and ends.
bool exchange(std::uint16_t port) {
  asio::io_context context;
  tcp::socket socket(context);
  asio::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return false;
  char byte = 0;
  asio::read(socket, asio::buffer(&byte, 1), ec);
  return !ec && byte == 'k';
}

struct Record {
  std::mutex mutex;
  std::vector<std::pair<std::thread::id, std::thread::id>> accepted_and_served;
  std::set<std::thread::id> loop_threads;
  std::atomic<int> loops_ended{0};
};

asio::awaitable<void> serve_one(tcp::socket socket, std::thread::id accepted_on, Record* record) {
  co_await runtime::yield_now();
  {
    std::lock_guard lock(record->mutex);
    record->accepted_and_served.emplace_back(accepted_on, std::this_thread::get_id());
  }
  co_await asio::async_write(socket, asio::buffer("k", 1), asio::use_awaitable);
}

struct LoopEnd {
  Record* record;
  ~LoopEnd() { record->loops_ended.fetch_add(1); }
};

// Linux takes the new descriptor before it looks at the queue: with none free, every accept fails at once.
// Polls until `count` loops have started (or 5 s have passed).
bool loops_started(Record& record, std::size_t count) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lock(record.mutex);
      if (record.loop_threads.size() >= count) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

asio::awaitable<void> accept_and_spawn(tcp::acceptor& acceptor, Record* record) {
  LoopEnd end{record};
  {
    std::lock_guard lock(record->mutex);
    record->loop_threads.insert(std::this_thread::get_id());
  }
  for (;;) {
    asio::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      co_await runtime::sleep_for(5ms);
      continue;
    }
    runtime::Runtime::current()->spawn(serve_one(std::move(socket), std::this_thread::get_id(), record));
  }
}

asio::awaitable<void> accept_everywhere(runtime::Runtime* rt, runtime::StopReceiver until, Record* record,
                                        std::uint16_t* port, std::promise<void>* listening) {
  tcp::acceptor listener = loopback_listener(rt->io());
  *port = listener.local_endpoint().port();
  net::AcceptLoop loop = [record](tcp::acceptor& acceptor) { return accept_and_spawn(acceptor, record); };
  listening->set_value();
  co_await net::accept_on_every_worker(*rt, std::move(listener), std::move(until), std::move(loop));
}

TEST(AcceptOnEveryWorker, EachWorkerAcceptsAndServesOnItsOwnThreadAndTheStopFreesThePort) {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 3});
  Record record;
  std::uint16_t port = 0;
  std::promise<void> listening;
  auto [stop_tx, stop_rx] = runtime::oneshot_stop();
  auto done = runtime::spawn_future(rt, accept_everywhere(&rt, stop_rx, &record, &port, &listening));
  listening.get_future().wait();

  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      for (int j = 0; j < 25; ++j) answered += exchange(port) ? 1 : 0;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), 100);
  // One loop on every worker; on a loaded machine the others may have served every client before the last
  // one first ran.
  EXPECT_TRUE(loops_started(record, 3));
  {
    std::lock_guard lock(record.mutex);
    ASSERT_EQ(record.accepted_and_served.size(), 100u);
    for (const auto& [accepted, served] : record.accepted_and_served) EXPECT_EQ(accepted, served);
  }

  stop_tx.send();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  done.get();
  EXPECT_EQ(record.loops_ended.load(), 3);
  EXPECT_TRUE(port_is_free(port));  // the listener and every duplicate are closed
}

asio::awaitable<void> fail_on_first(tcp::acceptor& acceptor, std::atomic<int>* ended) {
  struct End {
    std::atomic<int>* ended;
    ~End() { ended->fetch_add(1); }
  } end{ended};
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  throw std::runtime_error("this loop gives up");
}

asio::awaitable<void> failing_everywhere(runtime::Runtime* rt, std::atomic<int>* ended, std::uint16_t* port,
                                         std::promise<void>* listening, runtime::StopReceiver until) {
  tcp::acceptor listener = loopback_listener(rt->io());
  *port = listener.local_endpoint().port();
  net::AcceptLoop loop = [ended](tcp::acceptor& acceptor) { return fail_on_first(acceptor, ended); };
  listening->set_value();
  co_await net::accept_on_every_worker(*rt, std::move(listener), std::move(until), std::move(loop));
}

TEST(AcceptOnEveryWorker, OneLoopEndingEndsTheOthers) {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2});
  std::atomic<int> ended{0};
  std::uint16_t port = 0;
  std::promise<void> listening;
  auto [stop_tx, stop_rx] = runtime::oneshot_stop();  // never fired
  auto done = runtime::spawn_future(rt, failing_everywhere(&rt, &ended, &port, &listening, stop_rx));
  listening.get_future().wait();
  (void)exchange(port);  // the loop that takes it fails; the connection is dropped
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(port_is_free(port));
}

asio::awaitable<void> cancelled_after(runtime::Runtime* rt, Record* record, std::uint16_t* port,
                                      std::promise<void>* listening) {
  auto [stop_tx, stop_rx] = runtime::oneshot_stop();  // never fired: the race ends it
  auto accepting = accept_everywhere(rt, stop_rx, record, port, listening);
  auto timer = runtime::sleep_for(50ms);
  (void)co_await runtime::race(std::move(accepting), std::move(timer));
  EXPECT_TRUE(port_is_free(*port));  // the cancelled wait returned only once every loop had closed
}

TEST(AcceptOnEveryWorker, CancellingTheWaitEndsEveryLoopBeforeItReturns) {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 3});
  Record record;
  std::uint16_t port = 0;
  std::promise<void> listening;
  runtime::block_on(rt, cancelled_after(&rt, &record, &port, &listening));
  EXPECT_EQ(record.loops_ended.load(), 3);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

// Takes every descriptor the process may open, and gives them back when it goes.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit tight = before_;
    tight.rlim_cur = open_descriptors() + 32;
    ::setrlimit(RLIMIT_NOFILE, &tight);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd; null >= 0 && (fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
    if (null >= 0) taken_.push_back(null);
  }
  void free_one() {
    ::close(taken_.back());
    taken_.pop_back();
  }
  ~DescriptorShortage() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before_);
  }

 private:
  rlimit before_{};
  std::vector<int> taken_;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerNeedsDescriptors = true;  // UBSan's vptr check probes memory through a pipe
#else
constexpr bool kSanitizerNeedsDescriptors = false;
#endif

// A worker's first socket and timer, and the listener's copies, may come while no descriptor is free: what
// a worker needs of its own is there from the start, and a worker whose copy cannot be made is left out. A
// copy that failed stops nothing: with a descriptor freed after it, the next worker gets its copy.
TEST(AcceptOnEveryWorker, ADescriptorShortageAtTheStartLeavesOutTheCopiesAndTheListenerServes) {
  if (kSanitizerNeedsDescriptors) GTEST_SKIP() << "no descriptor may be left, which the sanitizers need";
  for (const bool freed_after_the_first : {false, true}) {
    SCOPED_TRACE(freed_after_the_first ? "a descriptor freed after the first copy failed" : "none freed");
    const std::size_t loops = freed_after_the_first ? 2 : 1;
    runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 3});
    Record record;
    std::uint16_t port = 0;
    auto [stop_tx, stop_rx] = runtime::oneshot_stop();
    std::future<void> done;
    {
      tcp::acceptor listener = loopback_listener(rt.io());
      port = listener.local_endpoint().port();
      DescriptorShortage shortage;
      std::vector<std::future<bool>> firsts;
      for (std::size_t i = 0; i < rt.worker_threads(); ++i) {
        firsts.push_back(runtime::spawn_future(rt, [](runtime::Runtime::executor_type where) -> asio::awaitable<bool> {
          co_await asio::post(where, asio::use_awaitable);
          tcp::socket socket(where);
          asio::steady_timer timer(where, 1ms);
          co_await timer.async_wait(asio::use_awaitable);
          co_return true;
        }(rt.worker_executor(i))));
      }
      for (auto& first : firsts) {
        ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(first.get());  // rather than an exception out of the reactor's making
      }
      std::size_t copies_tried = 0;
      net::listener_copy_hook = [&](std::size_t) {
        if (++copies_tried == 2 && freed_after_the_first) shortage.free_one();
      };
      struct Unhook {
        ~Unhook() { net::listener_copy_hook = nullptr; }
      } unhook;
      net::AcceptLoop loop = [&record](tcp::acceptor& acceptor) { return accept_and_spawn(acceptor, &record); };
      done = runtime::spawn_future(rt, net::accept_on_every_worker(rt, std::move(listener), stop_rx, loop));
      loops_started(record, loops);
      std::this_thread::sleep_for(100ms);  // a copy's loop may have started before the last copies were tried
      EXPECT_EQ(copies_tried, rt.worker_threads() - 1);
    }
    EXPECT_TRUE(exchange(port));
    {
      std::lock_guard lock(record.mutex);
      EXPECT_EQ(record.loop_threads.size(), loops);
    }
    stop_tx.send();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    done.get();
    EXPECT_TRUE(port_is_free(port));
  }
}

}  // namespace
