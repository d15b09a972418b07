#include "runtime/timer.hpp"

namespace runtime {

Timer::Timer(const asio::any_io_executor& executor, const TimeSource& source) : source_(&source), executor_(executor) {
  if (source.is_system()) real_.emplace(executor);
}

std::size_t Timer::expires_at(SteadyTime at) {
  if (real_) return real_->expires_at(at);
  const std::size_t cancelled = cancel();
  expiry_ = at;
  return cancelled;
}

std::size_t Timer::cancel() {
  if (real_) return real_->cancel();
  std::size_t cancelled = 0;
  for (const auto& alarm : waits_) cancelled += alarm->cancel() ? 1 : 0;
  waits_.clear();
  return cancelled;
}

}  // namespace runtime
