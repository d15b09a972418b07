#include "runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "runtime/cpu_budget.hpp"
#include "runtime/failure.hpp"
#include "runtime/waiter.hpp"
#include "util/sigpipe.hpp"

namespace runtime {
namespace {

thread_local Runtime* t_current = nullptr;
thread_local asio::io_context* t_context = nullptr;

std::size_t resolve_workers(std::size_t requested) {
  if (requested != 0) return std::min<std::size_t>(requested, 1 << 16);
  return usable_cpus();
}

std::size_t resolve_blocking(std::size_t requested) { return requested != 0 ? requested : kDefaultMaxBlockingThreads; }

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : time_(std::move(options.time)), blocking_(resolve_blocking(options.max_blocking_threads)) {
  const std::size_t count = resolve_workers(options.worker_threads);
  contexts_.reserve(count);
  work_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& context = *contexts_.emplace_back(std::make_unique<Context>());
    // Service order decides shutdown order (last created, first shut down). The waiter service must shut
    // down before the strand service: it destroys parked tasks, whose unwinding asio posts to their strands.
    (void)asio::make_strand(context);
    (void)asio::use_service<detail::WaiterService>(context);
    // The reactor (its epoll, eventfd and timerfd) is made now, while descriptors are to be had: made at a
    // worker's first socket or timer, a shortage of descriptors would throw out of whatever task made it.
    { asio::steady_timer first_timer(context); }
    work_.push_back(asio::make_work_guard(context));
  }

  workers_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this, i] { worker_main(i); });
  } catch (...) {
    stop_all();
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

asio::io_context& Runtime::io() noexcept {
  if (t_current == this && t_context != nullptr) return *t_context;
  return *contexts_.front();
}

void Runtime::close() noexcept {
  std::lock_guard lock(lifecycle_mutex_);  // one closer at a time
  // A spawn in progress finishes queuing its task first; every later one sees closed_. (Both sides use
  // sequentially consistent operations: either the spawn sees closed_, or this sees the spawn counted.)
  closed_.store(true);
  while (spawning_.load() != 0) std::this_thread::yield();
  work_.clear();
}

void Runtime::stop_all() noexcept {
  for (auto& context : contexts_) context->stop();
}

void Runtime::stop_for_exit_on_worker() noexcept {
  close();
  stop_all();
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
  util::block_sigpipe_in_this_thread();  // relays and file sends splice into sockets, which takes no MSG_NOSIGNAL
  t_current = this;
  t_context = contexts_[index].get();
  const std::string name = "vorna-rt-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  for (;;) {
    try {
      t_context->run();
      return;
    } catch (...) {
      // A plain handler (not a task) threw; the worker goes on.
      write_stderr_line("runtime handler failed: " + describe_exception(std::current_exception()));
    }
  }
}

bool Runtime::spawn(asio::awaitable<void> task, std::string name) {
  if (t_current == this && t_context != nullptr)
    return spawn_on(t_context->get_executor(), std::move(task), std::move(name));
  const std::size_t turn = next_context_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return spawn_on(contexts_[turn]->get_executor(), std::move(task), std::move(name));
}

bool Runtime::spawn_on(const asio::any_io_executor& where, asio::awaitable<void> task, std::string name) {
  // A counter rather than a lock: every connection spawns a task, from every worker at once.
  spawning_.fetch_add(1);
  struct Done {
    std::atomic<int>& count;
    ~Done() { count.fetch_sub(1); }
  } done{spawning_};
  if (closed_.load()) return false;
  asio::co_spawn(where, std::move(task), [name = std::move(name)](std::exception_ptr error) noexcept {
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
  stop_all();
  if (on_worker_thread()) return;  // cannot join ourselves

  std::lock_guard lock(finish_mutex_);
  if (finished_) return;
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  // Queued jobs are destroyed (their tasks with them); running jobs post their results into the stopped
  // contexts, where the next step destroys them.
  blocking_.shutdown();
  // A task destroyed in one context may post its unwinding, or drop a handler, into another: a second round
  // takes what the first one left behind, so that no context is destroyed with another's objects queued.
  for (int round = 0; round < 2; ++round) {
    for (auto& context : contexts_) context->shutdown_services();
  }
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
