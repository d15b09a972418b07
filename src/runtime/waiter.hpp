#pragma once
// The one parking primitive under StopReceiver, BroadcastReceiver and AsyncMutex (internal).
//
// A Waiter parks one coroutine until notify() (from any thread, before or after the wait began) or until the
// wait is cancelled through its cancellation slot (it then fails with operation_aborted). Completions are
// always posted to the waiting coroutine's executor, never run inline.
//
// A parked coroutine is owned by its completion handler, and the handler by the Waiter, which lives in the
// coroutine's own frame. To break that cycle at shutdown, every Waiter is known to a WaiterService of the
// waiting executor's execution context; when the context shuts down the service destroys the parked handlers,
// which destroys the coroutines (and with them the Waiters).
#include <asio.hpp>

#include <functional>
#include <mutex>
#include <vector>

namespace runtime::detail {

class WaiterService;

class Waiter {
 public:
  Waiter() noexcept = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  // Wakes the wait. Thread-safe; if no wait is parked yet, the next wait completes at once.
  void notify() noexcept;

  // Completion signature void(asio::error_code). One wait per Waiter.
  template <typename CompletionToken>
  auto async_wait(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(asio::error_code)>(
        [this](auto handler) { this->initiate(std::move(handler)); }, token);
  }

 private:
  friend class WaiterService;
  using Completion = std::move_only_function<void(asio::error_code)>;

  struct CancelHandler {
    Waiter* waiter;
    void operator()(asio::cancellation_type_t type) const {
      if (type != asio::cancellation_type::none) waiter->cancel();
    }
  };

  template <typename Handler>
  void initiate(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    // Installed before the wait is published, so a completion can never race with the installation.
    if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{this});
    park(context, [handler = std::move(handler), executor](asio::error_code ec) mutable {
      asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
    });
  }

  void park(asio::execution_context& context, Completion completion);
  void cancel() noexcept;

  std::mutex mutex_;
  Completion pending_;  // the parked wait's completion
  WaiterService* service_ = nullptr;
  bool notified_ = false;
  bool cancelled_ = false;
  // Intrusive list of the service, guarded by the service's mutex.
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  bool linked_ = false;
};

class WaiterService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit WaiterService(asio::execution_context& context);

  void add(Waiter& waiter);
  void remove(Waiter& waiter) noexcept;

 private:
  void shutdown() override;

  std::mutex mutex_;
  Waiter* head_ = nullptr;
};

// The Waiters of one primitive; guarded by that primitive's mutex.
class WaitList {
 public:
  void add(Waiter& waiter) { waiters_.push_back(&waiter); }
  void remove(Waiter& waiter) noexcept;
  void notify_all() noexcept;

 private:
  std::vector<Waiter*> waiters_;
};

// Keeps a Waiter on a WaitList for one wait and takes it off again (under the list's mutex) however the wait
// ends: woken, cancelled, or the waiting coroutine destroyed. Declare it after the Waiter.
class WaitRegistration {
 public:
  WaitRegistration(std::mutex& mutex, WaitList& list, Waiter& waiter) noexcept
      : mutex_(mutex), list_(list), waiter_(waiter) {}
  WaitRegistration(const WaitRegistration&) = delete;
  WaitRegistration& operator=(const WaitRegistration&) = delete;
  ~WaitRegistration();

  // Caller holds the mutex.
  void enlist() {
    list_.add(waiter_);
    enlisted_ = true;
  }

 private:
  std::mutex& mutex_;
  WaitList& list_;
  Waiter& waiter_;
  bool enlisted_ = false;
};

}  // namespace runtime::detail
