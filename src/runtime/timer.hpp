#pragma once
// A timer on a time source, with asio::steady_timer's contract: expires_at/expires_after cancel the waits
// in progress, cancel() and the destructor end them with asio::error::operation_aborted, a wait completes
// on the handler's executor (by default the timer's), and honours per-operation cancellation. On the real
// clocks it is a steady_timer (no virtual call, no extra allocation); on another source each wait is an
// Alarm that the source fires when it reaches the expiry.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/time_source.hpp"

namespace runtime {

class Timer {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit Timer(const asio::any_io_executor& executor, const TimeSource& source = current_time());
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  const TimeSource& source() const noexcept { return *source_; }

  std::size_t expires_at(SteadyTime at);
  std::size_t expires_after(Duration d) {
    return real_ ? real_->expires_after(d) : expires_at(saturating_add(source_->steady_now(), d));
  }
  SteadyTime expiry() const { return real_ ? real_->expiry() : expiry_; }
  std::size_t cancel();

  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler) {
          if (real_) real_->async_wait(std::move(handler));
          else wait_on_source(std::move(handler));
        },
        token);
  }

 private:
  static SteadyTime saturating_add(SteadyTime t, Duration d) {
    return d > SteadyTime::max() - t ? SteadyTime::max() : t + d;
  }

  template <typename Handler>
  void wait_on_source(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Tracked, so that a bare io_context's run() does not return while a wait is armed.
    auto where =
        asio::prefer(asio::get_associated_executor(handler, executor_), asio::execution::outstanding_work.tracked);
    auto alarm = std::make_shared<TimeSource::Alarm>(
        expiry_, [handler = std::move(handler), where, slot](std::error_code ec) mutable {
          asio::post(where, [handler = std::move(handler), slot, ec]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(handler)(ec);
          });
        });
    if (slot.is_connected()) {
      // Emitted on the handler's executor, as the completion runs: clear() above cannot race it.
      slot.assign([weak = std::weak_ptr<TimeSource::Alarm>(alarm)](asio::cancellation_type) {
        if (auto a = weak.lock()) a->cancel();
      });
    }
    std::erase_if(waits_, [](const auto& a) { return a->done(); });
    waits_.push_back(alarm);
    source_->arm(std::move(alarm));
  }

  const TimeSource* source_;
  asio::any_io_executor executor_;
  std::optional<asio::steady_timer> real_;
  SteadyTime expiry_{};
  std::vector<std::shared_ptr<TimeSource::Alarm>> waits_;
};

}  // namespace runtime
