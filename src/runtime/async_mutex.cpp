#include "runtime/async_mutex.hpp"

namespace runtime {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { return guard_of(permits_.acquire()); }

// A static coroutine over the acquiring one: it holds nothing of this AsyncMutex, which may go first.
asio::awaitable<AsyncMutex::Guard> AsyncMutex::guard_of(asio::awaitable<AsyncSemaphore::Permit> acquiring) {
  co_return Guard(co_await std::move(acquiring));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  auto permit = permits_.try_acquire();
  if (!permit) return std::nullopt;
  return Guard(std::move(*permit));
}

}  // namespace runtime
