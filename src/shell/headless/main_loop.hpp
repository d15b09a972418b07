#pragma once
// The headless backend's main loop: a queue of tasks, run in order by the thread that calls run().
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace shell::headless {

class MainLoop {
 public:
  // Any thread. Once the loop has ended nothing would run the task, so it is dropped.
  void post(std::function<void()> task);
  // Runs `first` ahead of everything posted so far, then the queue until quit(); returns quit's code. A task
  // that throws is reported on standard error and the loop goes on.
  int run(std::function<void()> first);
  void quit(int code);

  bool on_main_thread() const;
  bool running() const;

  // A task queued behind everything posted so far, and the wait for it to have run.
  struct Barrier;
  std::shared_ptr<Barrier> post_barrier();
  // Returns once the barrier's task has run, the loop has ended, or `stop` is requested.
  void wait_for(const std::shared_ptr<Barrier>& barrier, std::stop_token stop) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool quit_ = false;
  int exit_code_ = 0;
  std::thread::id main_thread_;
};

}  // namespace shell::headless
