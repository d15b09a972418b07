#include "runtime/blocking_pool.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "runtime/failure.hpp"

namespace runtime::detail {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  shutdown();
  // Only when the pool is destroyed from one of its own jobs: that thread cannot be joined from itself.
  for (std::thread& thread : threads_) thread.detach();
}

bool BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    return false;  // `job` is destroyed outside the lock
  }
  queue_.push_back(std::move(job));
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { run(); });
      ++started_;
    } catch (const std::system_error&) {
      if (threads_.empty()) {
        Job rejected = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        return false;
      }
      // Otherwise the running threads will get to it.
    }
  }
  lock.unlock();
  wake_.notify_one();
  return true;
}

void BlockingPool::run() {
  pthread_setname_np(pthread_self(), "vorna-blocking");
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      wake_.wait(lock);
      --idle_;
    }
    if (stopping_) return;  // queued jobs are shutdown()'s to destroy
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      write_stderr_line("blocking job failed: " + describe_exception(std::current_exception()));
    }
    job = nullptr;  // destroy the job (and what it holds) outside the lock
    lock.lock();
  }
}

void BlockingPool::shutdown() noexcept {
  std::lock_guard serial(shutdown_mutex_);
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  dropped.clear();
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      // shutdown() called from one of our own jobs: keep the thread for a later shutdown() to join.
      std::lock_guard lock(mutex_);
      threads_.push_back(std::move(thread));
    } else {
      thread.join();
    }
  }
}

std::size_t BlockingPool::started_threads() const {
  std::lock_guard lock(mutex_);
  return started_;
}

}  // namespace runtime::detail
