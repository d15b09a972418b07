#include "runtime/async_semaphore.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "runtime/waiter.hpp"

namespace runtime {
namespace detail {

struct PermitRequest {
  Waiter waiter;
  bool granted = false;  // a permit was handed to this request; guarded by PermitState::mutex
};

struct PermitState {
  explicit PermitState(std::size_t count) : available(count) {}

  std::mutex mutex;
  std::size_t available;
  std::deque<PermitRequest*> queue;

  // Caller holds `mutex`: hands a permit to the first waiter, or puts it back.
  void release_locked() noexcept {
    if (queue.empty()) {
      ++available;
      return;
    }
    PermitRequest* next = queue.front();
    queue.pop_front();
    next->granted = true;
    next->waiter.notify();
  }
};

namespace {
// Undoes a pending request however the wait ends: takes it out of the queue, or, when a permit was handed
// over but not taken (cancelled, or the task destroyed), passes it on.
struct RequestScope {
  PermitState& state;
  PermitRequest& request;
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

AsyncSemaphore::AsyncSemaphore(std::size_t count) : state_(std::make_shared<detail::PermitState>(count)) {}
AsyncSemaphore::~AsyncSemaphore() = default;

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() { return acquire_shared(state_); }

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire_shared(std::shared_ptr<detail::PermitState> state) {
  detail::PermitRequest request;
  detail::RequestScope scope{*state, request};
  {
    std::lock_guard lock(state->mutex);
    if (state->available > 0 && state->queue.empty()) {
      --state->available;
    } else {
      state->queue.push_back(&request);
      scope.queued = true;
    }
  }
  if (scope.queued) {
    co_await request.waiter.async_wait(asio::use_awaitable);
    // Only a hand-over wakes the request, so it holds a permit now.
    scope.taken = true;
  }
  co_return Permit(state);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->available == 0 || !state_->queue.empty()) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t AsyncSemaphore::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->release_locked();
  }
  state_.reset();
}

}  // namespace runtime
