#pragma once
// AsyncMutex: a mutex for tasks, without data. co_await lock() parks the task instead of the thread and
// returns a RAII Guard. FIFO hand-over; a waiter that is cancelled or destroyed passes its turn on. It has no
// poisoning: a guard released by an exception simply unlocks.
#include <asio.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace runtime {

namespace detail {
struct MutexState;
}

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Releases early; later calls (and the destructor) do nothing.
    void unlock() noexcept;
    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexState> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Cancellable (with_timeout, race): a cancelled lock() fails with operation_aborted and holds nothing.
  // Guards and pending lock()s keep the shared state alive, so the AsyncMutex may go first.
  [[nodiscard]] asio::awaitable<Guard> lock();
  [[nodiscard]] std::optional<Guard> try_lock();
  bool is_locked() const;
  std::size_t waiters() const;  // lock() calls queued right now (diagnostics, tests)

 private:
  static asio::awaitable<Guard> lock_shared(std::shared_ptr<detail::MutexState> state);
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace runtime
