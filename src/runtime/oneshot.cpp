#include "runtime/oneshot.hpp"

#include <mutex>

#include "runtime/waiter.hpp"

namespace runtime {
namespace detail {

struct StopState {
  std::mutex mutex;
  std::optional<StopOutcome> outcome;
  WaitList waiters;

  void finish(StopOutcome value) noexcept {
    std::lock_guard lock(mutex);
    if (outcome) return;
    outcome = value;
    waiters.notify_all();
  }
};

namespace {
asio::awaitable<StopOutcome> wait_for_stop(std::shared_ptr<StopState> state) {
  if (!state) co_return StopOutcome::Closed;
  Waiter waiter;
  WaitRegistration registration(state->mutex, state->waiters, waiter);
  std::optional<StopOutcome> outcome;
  {
    std::lock_guard lock(state->mutex);
    outcome = state->outcome;
    if (!outcome) registration.enlist();
  }
  if (!outcome) {
    co_await waiter.async_wait(asio::use_awaitable);
    std::lock_guard lock(state->mutex);
    outcome = state->outcome;
  }
  co_return outcome.value_or(StopOutcome::Closed);
}
}  // namespace

}  // namespace detail

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    if (state_) state_->finish(StopOutcome::Closed);
    state_ = std::move(other.state_);
  }
  return *this;
}

StopSender::~StopSender() {
  if (state_) state_->finish(StopOutcome::Closed);
}

void StopSender::send() noexcept {
  if (state_) state_->finish(StopOutcome::Signalled);
}

asio::awaitable<StopOutcome> StopReceiver::wait() const { return detail::wait_for_stop(state_); }

std::optional<StopOutcome> StopReceiver::try_wait() const noexcept {
  if (!state_) return StopOutcome::Closed;
  std::lock_guard lock(state_->mutex);
  return state_->outcome;
}

std::pair<StopSender, StopReceiver> oneshot_stop() {
  auto state = std::make_shared<detail::StopState>();
  return {StopSender(state), StopReceiver(state)};
}

}  // namespace runtime
