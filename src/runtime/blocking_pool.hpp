#pragma once
// The runtime's pool for blocking jobs (internal; used through spawn_blocking).
// Threads start on demand, one per job that finds no idle thread, up to max_threads; started threads stay
// until shutdown. Jobs beyond that wait in a FIFO queue.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace runtime::detail {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit BlockingPool(std::size_t max_threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues a job. Returns false, with the job destroyed, after shutdown or when no thread could be started
  // at all. A job that throws is reported on standard error.
  bool submit(Job job);

  // Destroys queued jobs without running them and waits for running ones. Idempotent.
  void shutdown() noexcept;

  std::size_t max_threads() const noexcept { return max_threads_; }
  std::size_t started_threads() const;

 private:
  void run();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::size_t started_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::mutex shutdown_mutex_;
};

}  // namespace runtime::detail
