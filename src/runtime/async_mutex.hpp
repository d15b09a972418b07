#pragma once
// AsyncMutex: a mutex for tasks, without data. co_await lock() parks the task instead of the thread and
// returns a RAII Guard. FIFO hand-over; a waiter that is cancelled or destroyed passes its turn on. It has no
// poisoning: a guard released by an exception simply unlocks. It is an AsyncSemaphore of one permit.
#include <asio.hpp>

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/async_semaphore.hpp"

namespace runtime {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() = default;

    // Releases early; later calls (and the destructor) do nothing.
    void unlock() noexcept { permit_.release(); }
    bool owns_lock() const noexcept { return permit_.held(); }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncSemaphore::Permit permit) noexcept : permit_(std::move(permit)) {}
    AsyncSemaphore::Permit permit_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Cancellable (with_timeout, race): a cancelled lock() fails with operation_aborted and holds nothing.
  // Guards and pending lock()s keep the shared state alive, so the AsyncMutex may go first.
  [[nodiscard]] asio::awaitable<Guard> lock();
  [[nodiscard]] std::optional<Guard> try_lock();
  bool is_locked() const { return permits_.available() == 0; }
  std::size_t waiters() const { return permits_.waiters(); }  // lock() calls queued right now (diagnostics, tests)

 private:
  static asio::awaitable<Guard> guard_of(asio::awaitable<AsyncSemaphore::Permit> acquiring);
  AsyncSemaphore permits_{1};
};

}  // namespace runtime
