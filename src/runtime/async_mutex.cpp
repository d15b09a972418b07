#include "runtime/async_mutex.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "runtime/waiter.hpp"

namespace runtime {
namespace detail {

struct LockRequest {
  Waiter waiter;
  bool granted = false;  // ownership was handed to this request; guarded by MutexState::mutex
};

struct MutexState {
  std::mutex mutex;
  bool locked = false;
  std::deque<LockRequest*> queue;

  // Caller holds `mutex`: hands the lock to the first waiter, or unlocks.
  void release_locked() noexcept {
    if (queue.empty()) {
      locked = false;
      return;
    }
    LockRequest* next = queue.front();
    queue.pop_front();
    next->granted = true;
    next->waiter.notify();
  }
};

namespace {
// Undoes a pending request however the wait ends: takes it out of the queue, or, when the lock was handed
// over but not taken (cancelled, or the task destroyed), passes it on.
struct RequestScope {
  MutexState& state;
  LockRequest& request;
  bool queued = false;
  bool taken = false;

  ~RequestScope() {
    if (!queued) return;
    std::lock_guard lock(state.mutex);
    if (request.granted) {
      if (!taken) state.release_locked();
    } else {
      std::erase(state.queue, &request);
    }
  }
};
}  // namespace

}  // namespace detail

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}
AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { return lock_shared(state_); }

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock_shared(std::shared_ptr<detail::MutexState> state) {
  detail::LockRequest request;
  detail::RequestScope scope{*state, request};
  {
    std::lock_guard lock(state->mutex);
    if (!state->locked) {
      state->locked = true;
    } else {
      state->queue.push_back(&request);
      scope.queued = true;
    }
  }
  if (scope.queued) {
    co_await request.waiter.async_wait(asio::use_awaitable);
    // Only a hand-over wakes the request, so it owns the lock now.
    scope.taken = true;
  }
  co_return Guard(state);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t AsyncMutex::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->release_locked();
  }
  state_.reset();
}

}  // namespace runtime
