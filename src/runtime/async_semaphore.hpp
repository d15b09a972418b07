#pragma once
// AsyncSemaphore: `count` permits for tasks. co_await acquire() parks the task instead of the thread until a
// permit is free and returns it as a move-only Permit. A Permit may be given back from any thread, so a task
// can hand its permit to a job of the blocking pool, which frees it when the job really ends (however long
// after the task stopped waiting for it). FIFO hand-over; a waiter that is cancelled or destroyed passes a
// permit handed to it on. AsyncMutex is the one-permit case.
#include <asio.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace runtime {

namespace detail {
struct PermitState;
}

class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    // Gives the permit back early; later calls (and the destructor) do nothing.
    void release() noexcept;
    bool held() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return held(); }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<detail::PermitState> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<detail::PermitState> state_;
  };

  explicit AsyncSemaphore(std::size_t count);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  ~AsyncSemaphore();

  // Cancellable (with_timeout, race): a cancelled acquire() fails with operation_aborted and holds nothing.
  // Permits and pending acquire()s keep the shared state alive, so the AsyncSemaphore may go first.
  [[nodiscard]] asio::awaitable<Permit> acquire();
  [[nodiscard]] std::optional<Permit> try_acquire();
  std::size_t available() const;
  std::size_t waiters() const;  // acquire() calls queued right now (diagnostics, tests)

 private:
  static asio::awaitable<Permit> acquire_shared(std::shared_ptr<detail::PermitState> state);
  std::shared_ptr<detail::PermitState> state_;
};

}  // namespace runtime
