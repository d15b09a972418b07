#include "net/accept_everywhere.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "runtime/timing.hpp"

namespace net {
namespace {

using asio::ip::tcp;
using runtime::oneshot_stop;
using runtime::race;
using runtime::Runtime;
using runtime::StopReceiver;
using runtime::StopSender;

// The first loop to end fires `end`, which ends the others.
struct Group {
  std::mutex mutex;
  std::optional<StopSender> end;

  void finish() {
    std::optional<StopSender> sender;
    {
      std::lock_guard lock(mutex);
      sender.swap(end);
    }
    if (sender) sender->send();
  }
};

asio::awaitable<void> wait_either(StopReceiver a, StopReceiver b) {
  auto first = a.wait();
  auto second = b.wait();
  (void)co_await race(std::move(first), std::move(second));
}

// `done` is dropped when this ends, however it ends (its frame destroyed by a shutdown included).
asio::awaitable<void> run_loop(tcp::acceptor acceptor, StopReceiver until, StopReceiver group_end,
                               std::shared_ptr<Group> group, AcceptLoop loop, StopSender done) {
  try {
    auto stopping = wait_either(std::move(until), std::move(group_end));
    auto serving = loop(acceptor);
    (void)co_await race(std::move(stopping), std::move(serving));
  } catch (...) {
    // A loop that fails ends like one that returns: the others end too.
  }
  group->finish();
  asio::error_code ignored;
  acceptor.close(ignored);
  (void)done;
}

std::optional<tcp::acceptor> duplicate(tcp::acceptor& listener, const Runtime::executor_type& where) {
  const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  asio::error_code ec;
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  try {
    tcp::acceptor copy(where);
    if (copy.assign(local.protocol(), fd, ec); ec) {
      ::close(fd);
      return std::nullopt;
    }
    // The descriptors share one open file: O_NONBLOCK is common to them, but asio keeps what the user asked
    // for per object, and a loop that drains its queue with synchronous accepts needs it on every copy.
    if (listener.non_blocking()) copy.non_blocking(true, ec);
    return copy;
  } catch (const std::system_error&) {  // the worker's reactor could not be made
    ::close(fd);
    return std::nullopt;
  }
}

}  // namespace

asio::awaitable<void> accept_on_every_worker(Runtime& rt, tcp::acceptor listener, StopReceiver until, AcceptLoop loop) {
  auto group = std::make_shared<Group>();
  auto [end_tx, end_rx] = oneshot_stop();
  group->end.emplace(std::move(end_tx));

  const asio::execution_context* home = &listener.get_executor().context();
  std::size_t home_index = rt.worker_threads();
  for (std::size_t i = 0; i < rt.worker_threads(); ++i) {
    if (&rt.worker_executor(i).context() == home) home_index = i;
  }

  std::vector<StopReceiver> done;
  done.reserve(rt.worker_threads());
  for (std::size_t i = 0; i < rt.worker_threads(); ++i) {
    if (i == home_index) continue;
    if (listener_copy_hook) listener_copy_hook(i);
    auto copy = duplicate(listener, rt.worker_executor(i));
    if (!copy) continue;
    auto [done_tx, done_rx] = oneshot_stop();
    done.push_back(done_rx);
    rt.spawn_on(rt.worker_executor(i), run_loop(std::move(*copy), until, end_rx, group, loop, std::move(done_tx)),
                "accept loop");
  }
  if (home_index < rt.worker_threads()) {
    auto [done_tx, done_rx] = oneshot_stop();
    done.push_back(done_rx);
    rt.spawn_on(rt.worker_executor(home_index),
                run_loop(std::move(listener), until, end_rx, group, loop, std::move(done_tx)), "accept loop");
  } else {
    asio::error_code ignored;
    listener.close(ignored);
  }

  // Every loop must have ended before this returns (so that the port is free); a cancellation of this wait
  // only ends them sooner, and must not make every later wait fail at once.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (auto& receiver : done) {
    for (;;) {
      try {
        (void)co_await receiver.wait();
        break;
      } catch (const std::system_error&) {
        group->finish();
      }
    }
  }
}

}  // namespace net
