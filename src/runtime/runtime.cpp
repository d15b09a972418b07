#include "runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "runtime/failure.hpp"
#include "runtime/waiter.hpp"

namespace runtime {
namespace {

thread_local Runtime* t_current = nullptr;

std::size_t resolve_workers(std::size_t requested) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

std::size_t resolve_blocking(std::size_t requested) {
  return requested != 0 ? requested : kDefaultMaxBlockingThreads;
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(std::min<std::size_t>(resolve_workers(options.worker_threads), 1 << 16))),
      blocking_(resolve_blocking(options.max_blocking_threads)),
      work_(std::in_place, asio::make_work_guard(io_)) {
  // Service order decides shutdown order (last created, first shut down). The waiter service must shut down
  // before the strand service: it destroys parked tasks, whose unwinding asio posts to their strands.
  (void)asio::make_strand(io_);
  (void)asio::use_service<detail::WaiterService>(io_);

  const std::size_t count = resolve_workers(options.worker_threads);
  workers_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this, i] { worker_main(i); });
  } catch (...) {
    io_.stop();
    for (std::thread& worker : workers_) worker.join();
    throw;
  }
}

Runtime::~Runtime() {
  if (!on_worker_thread()) {
    shutdown();
    return;
  }
  // std::exit() from a task with this runtime a static: the destructor runs on this worker, which never
  // returns into asio.
  stop_for_exit_on_worker();
}

void Runtime::close() noexcept {
  std::lock_guard lock(lifecycle_mutex_);  // a spawn in progress finishes first; later ones see closed_
  closed_.store(true, std::memory_order_release);
  work_.reset();
}

void Runtime::stop_for_exit_on_worker() noexcept {
  close();
  io_.stop();
  std::lock_guard lock(finish_mutex_);
  if (finished_) return;
  for (std::thread& worker : workers_) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else if (worker.joinable()) {
      worker.join();
    }
  }
  blocking_.shutdown();
  finished_ = true;
}

Runtime* Runtime::current() noexcept { return t_current; }

void Runtime::worker_main(std::size_t index) {
  t_current = this;
  const std::string name = "vorna-rt-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
      // A plain handler (not a task) threw; the worker goes on.
      write_stderr_line("runtime handler failed: " + describe_exception(std::current_exception()));
    }
  }
}

bool Runtime::spawn(asio::awaitable<void> task, std::string name) {
  std::lock_guard lock(lifecycle_mutex_);
  if (closed_.load(std::memory_order_relaxed)) return false;
  asio::co_spawn(asio::make_strand(io_), std::move(task),
                 [name = std::move(name)](std::exception_ptr error) noexcept {
                   if (!error) return;
                   try {
                     const std::string prefix = name.empty() ? "task failed: " : "task failed (" + name + "): ";
                     write_stderr_line(prefix + describe_exception(error));
                   } catch (...) {
                     write_stderr_line("task failed");
                   }
                 });
  return true;
}

void Runtime::shutdown() noexcept {
  close();
  io_.stop();
  if (on_worker_thread()) return;  // cannot join ourselves

  std::lock_guard lock(finish_mutex_);
  if (finished_) return;
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  // Queued jobs are destroyed (their tasks with them); running jobs post their results into the stopped
  // context, where the next step destroys them.
  blocking_.shutdown();
  io_.shutdown_services();
  finished_ = true;
}

Runtime& shared() {
  // Never destroyed: threads that outlive main (detached emitters, listeners, blocking jobs) may still call
  // spawn while the process ends, and must find a runtime that is shut down, not one that is gone. It is shut
  // down at exit, where its static destructor would have run.
  static Runtime* const runtime = [] {
    auto* rt = new Runtime;
    std::atexit([] {
      Runtime& r = shared();
      if (r.on_worker_thread()) r.stop_for_exit_on_worker();  // std::exit() from a task
      else r.shutdown();
    });
    return rt;
  }();
  return *runtime;
}

}  // namespace runtime
