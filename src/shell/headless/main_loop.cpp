#include "shell/headless/main_loop.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "util/diag.hpp"

namespace shell::headless {

void MainLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;  // the loop has ended; nothing will run it
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

int MainLoop::run(std::function<void()> first) {
  {
    std::lock_guard lock(mu_);
    running_ = true;
    main_thread_ = std::this_thread::get_id();
    queue_.push_front(std::move(first));
  }
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (quit_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      util::eprint_line(std::string("main-loop task failed: ") + e.what());
    }
  }
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock: a task's captures may post
  std::lock_guard lock(mu_);
  running_ = false;
  dropped.swap(queue_);
  return exit_code_;
}

void MainLoop::quit(int code) {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    exit_code_ = code;
  }
  cv_.notify_all();
}

bool MainLoop::on_main_thread() const {
  std::lock_guard lock(mu_);
  return running_ && std::this_thread::get_id() == main_thread_;
}

bool MainLoop::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

struct MainLoop::Barrier {
  std::mutex mutex;
  std::condition_variable_any reached_cv;
  bool reached = false;
};

std::shared_ptr<MainLoop::Barrier> MainLoop::post_barrier() {
  auto barrier = std::make_shared<Barrier>();
  post([barrier] {
    {
      std::lock_guard lock(barrier->mutex);
      barrier->reached = true;
    }
    barrier->reached_cv.notify_all();
  });
  return barrier;
}

void MainLoop::wait_for(const std::shared_ptr<Barrier>& barrier, std::stop_token stop) const {
  std::unique_lock lock(barrier->mutex);
  while (!barrier->reached_cv.wait_for(lock, stop, std::chrono::milliseconds(100), [&] { return barrier->reached; })) {
    if (stop.stop_requested()) return;
    std::lock_guard loop(mu_);
    if (quit_) return;  // nothing queued runs any more
  }
}

}  // namespace shell::headless
