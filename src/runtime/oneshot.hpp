#pragma once
// One-shot stop signal: `auto [tx, rx] = runtime::oneshot_stop();`. tx.send() fires it; destroying the
// sender without sending completes it as Closed. The outcome is final and seen by every receiver copy.
#include <asio.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace runtime {

enum class StopOutcome { Signalled, Closed };

namespace detail {
struct StopState;
}

class StopReceiver;

// Move-only. May be used and destroyed on any thread.
class StopSender {
 public:
  StopSender(StopSender&& other) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender();

  // Fires the signal (Signalled). Only the first outcome counts; later sends do nothing.
  void send() noexcept;

 private:
  friend std::pair<StopSender, StopReceiver> oneshot_stop();
  explicit StopSender(std::shared_ptr<detail::StopState> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

// Copyable; every copy observes the same outcome. A default-constructed receiver is Closed.
class StopReceiver {
 public:
  StopReceiver() = default;

  // Completes with the outcome once there is one. Cancellable (with_timeout, race): it then fails with
  // operation_aborted and the signal is untouched. The awaitable does not refer to *this.
  asio::awaitable<StopOutcome> wait() const;

  bool is_done() const noexcept { return try_wait().has_value(); }
  std::optional<StopOutcome> try_wait() const noexcept;

 private:
  friend std::pair<StopSender, StopReceiver> oneshot_stop();
  explicit StopReceiver(std::shared_ptr<detail::StopState> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

std::pair<StopSender, StopReceiver> oneshot_stop();

}  // namespace runtime
