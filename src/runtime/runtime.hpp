#pragma once
// The shared task runtime: an io_context on a pool of worker threads for tasks, sockets and timers, plus a
// separate bounded pool for blocking jobs (see spawn_blocking.hpp). See docs/runtime.md.
#include <asio.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/blocking_pool.hpp"
#include "runtime/time_source.hpp"

namespace runtime {

struct RuntimeOptions {
  // Worker threads, each running an io_context of its own. 0: the CPUs the process may use (affinity mask
  // and cgroup CPU quota, see cpu_budget.hpp), at least 1. An explicit value is used as given.
  std::size_t worker_threads = 0;
  // Upper bound of the blocking pool (threads start on demand and stay until shutdown). 0: 64.
  std::size_t max_blocking_threads = 0;
  // What the runtime's timers, sleeps and time-outs wait on (current_time() on its workers). Null: the
  // real clocks. Tests pass a manual source to move time by hand.
  std::shared_ptr<const TimeSource> time{};
};

inline constexpr std::size_t kDefaultMaxBlockingThreads = 64;

// Each worker thread runs an io_context of its own, and a task stays on the worker it was started on: its
// sockets, timers and waits complete there, so a connection's work never hops between threads (only a wait
// on the blocking pool leaves it, and resumes it on the same worker).
class Runtime {
 public:
  using executor_type = asio::io_context::executor_type;

  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Calls shutdown(). Must not run on one of this runtime's worker threads (the one exception handled is
  // std::exit() called from a task while this runtime is a static, e.g. shared()).
  ~Runtime();

  // The calling worker's context; from any other thread, the first worker's.
  asio::io_context& io() noexcept;
  executor_type executor() noexcept { return io().get_executor(); }
  // A strand on io(). A worker's context is run by one thread, so its executor already serialises; a strand
  // is only needed where that is not known.
  asio::strand<executor_type> make_strand() { return asio::make_strand(io()); }

  std::size_t worker_threads() const noexcept { return contexts_.size(); }
  // The context of worker `index` (< worker_threads()): for work spread over every worker on purpose, such
  // as an accept loop on each.
  executor_type worker_executor(std::size_t index) noexcept { return contexts_[index]->get_executor(); }
  std::size_t max_blocking_threads() const noexcept { return blocking_.max_threads(); }
  std::size_t blocking_threads_started() const { return blocking_.started_threads(); }
  const TimeSource& time() const noexcept { return time_ ? *time_ : system_time(); }

  // The runtime whose worker thread is calling, or nullptr (also on blocking-pool threads).
  static Runtime* current() noexcept;
  bool on_worker_thread() const noexcept { return current() == this; }

  // Starts a detached task: on the calling worker when called from one of this runtime's workers, else on
  // the workers in turn. An exception escaping it is reported on standard error as "task failed: <what>"
  // (or "task failed (<name>): <what>") and goes no further. Returns false, with the task destroyed
  // unstarted, once shutdown has begun.
  bool spawn(asio::awaitable<void> task, std::string name = {});
  // The same on a given executor: a worker's (worker_executor(), executor()) or that of an I/O object made on
  // one (an acceptor's), so that the task runs where its sockets complete.
  bool spawn_on(const asio::any_io_executor& where, asio::awaitable<void> task, std::string name = {});

  // Runs `job` on the blocking pool; false (job destroyed) once shutdown has begun.
  bool submit_blocking(detail::BlockingPool::Job job) { return blocking_.submit(std::move(job)); }

  // Stops and joins the workers, destroys queued blocking jobs, waits for running ones, then destroys every
  // task still parked (on timers, sockets, channels...), running their destructors on the calling thread.
  // Idempotent and thread-safe. Called on a worker thread it only stops the workers; the join happens in a
  // later shutdown() or the destructor on another thread.
  void shutdown() noexcept;
  bool is_shut_down() const noexcept { return closed_.load(std::memory_order_acquire); }

 private:
  // Exposes execution_context::shutdown(), which destroys all pending handlers (the parked tasks).
  struct Context : asio::io_context {
    Context() : asio::io_context(1) {}  // one thread runs it; other threads still post to it
    void shutdown_services() { asio::execution_context::shutdown(); }
  };

  friend Runtime& shared();

  void worker_main(std::size_t index);
  void close() noexcept;
  void stop_all() noexcept;
  // The end of the process on one of our own workers: stop and join the others, detach this one.
  void stop_for_exit_on_worker() noexcept;

  std::shared_ptr<const TimeSource> time_;  // outlives the tasks that wait on it
  // Destroyed after everything that may still hold their handlers.
  std::vector<std::unique_ptr<Context>> contexts_;
  detail::BlockingPool blocking_;
  std::vector<asio::executor_work_guard<executor_type>> work_;
  std::vector<std::thread> workers_;
  std::atomic<std::size_t> next_context_{0};
  std::mutex lifecycle_mutex_;    // serialises close()
  std::atomic<int> spawning_{0};  // spawns in progress, which close() lets finish
  std::atomic<bool> closed_{false};
  std::mutex finish_mutex_;
  bool finished_ = false;
};

// The process-wide runtime with default options, created on first use (thread-safe) and shut down at exit
// (where a static's destructor would run). It is never destroyed, so a thread still running at exit can call
// it safely: spawn then returns false.
Runtime& shared();

// Detached task (see Runtime::spawn). A task spawned after shutdown is destroyed without running.
inline void spawn(Runtime& rt, asio::awaitable<void> task, std::string name = {}) {
  rt.spawn(std::move(task), std::move(name));
}

namespace detail {
template <typename T>
asio::awaitable<void> fulfil(std::shared_ptr<std::promise<T>> promise, asio::awaitable<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(task));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}
}  // namespace detail

// Starts a task and returns a future for its result or exception. If the runtime shuts down before the task
// ends, the future holds std::future_error (broken_promise); if it was already shut down, std::runtime_error.
template <typename T>
std::future<T> spawn_future(Runtime& rt, asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  if (!rt.spawn(detail::fulfil<T>(promise, std::move(task)), "spawn_future")) {
    promise->set_exception(std::make_exception_ptr(std::runtime_error("runtime is shut down")));
  }
  return future;
}

// Runs a task to completion from a thread that is not one of rt's workers (there it throws
// std::logic_error: the worker would wait on itself) and returns its result or rethrows its exception.
template <typename T>
T block_on(Runtime& rt, asio::awaitable<T> task) {
  if (rt.on_worker_thread()) {
    throw std::logic_error("runtime::block_on called on a worker thread of the same runtime");
  }
  return spawn_future(rt, std::move(task)).get();
}

}  // namespace runtime
