#pragma once
// Broadcast channel: `auto [tx, rx] = runtime::broadcast<T>(capacity);`
//
// - Senders are copyable handles. send() never waits: it fails (dropping the value) when no receiver exists.
// - Every receiver gets every value sent while it exists, in send order. tx.subscribe() and
//   rx.resubscribe() make receivers that see only values sent afterwards.
// - At most `capacity` values are kept. A receiver that falls further behind loses the oldest ones; its next
//   receive reports Lagged{missed} once, then continues with the oldest value still kept.
// - A value is released as soon as every receiver that will see it has taken it or been destroyed.
// - When the last sender is gone, receivers drain what is kept and then get Closed (every time after).
// Thread-safe. A pending recv() is cancellable (with_timeout, race) and takes nothing once cancelled.
// T must be copy-constructible (receivers get copies; the last one gets the value moved).
// A stop channel: broadcast<std::monostate>(1), where dropping the sender ends every receiver with Closed.
#include <asio.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/waiter.hpp"

namespace runtime {

struct RecvError {
  enum class Kind { Lagged, Closed, Empty };
  Kind kind;
  std::uint64_t missed = 0;  // Lagged: how many values this receiver lost

  static constexpr RecvError lagged(std::uint64_t missed) { return {Kind::Lagged, missed}; }
  static constexpr RecvError closed() { return {Kind::Closed, 0}; }
  static constexpr RecvError empty() { return {Kind::Empty, 0}; }  // try_recv only
  friend constexpr bool operator==(const RecvError&, const RecvError&) = default;
};

enum class SendError { NoReceivers };

template <typename T>
class BroadcastSender;
template <typename T>
class BroadcastReceiver;

namespace detail {

template <typename T>
struct BroadcastState {
  struct Entry {
    T value;
    std::size_t remaining;  // receivers that will still take this value
  };

  explicit BroadcastState(std::size_t capacity) : capacity(capacity) {}

  std::uint64_t tail() const noexcept { return head + entries.size(); }

  // Values every receiver is done with form a prefix of `entries`.
  void drop_taken(std::vector<T>& graveyard) {
    while (!entries.empty() && entries.front().remaining == 0) {
      graveyard.push_back(std::move(entries.front().value));
      entries.pop_front();
      ++head;
    }
  }

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<Entry> entries;
  std::uint64_t head = 0;  // sequence number of entries.front()
  std::size_t senders = 1;
  std::size_t receivers = 1;
  WaitList waiters;
};

// A receiver's position; shared with its pending recv() so that neither outlives the other's needs.
// Releases the receiver's share of the kept values when the last holder goes.
template <typename T>
struct BroadcastCursor {
  BroadcastCursor(std::shared_ptr<BroadcastState<T>> state, std::uint64_t next) : state(std::move(state)), next(next) {}
  BroadcastCursor(const BroadcastCursor&) = delete;
  BroadcastCursor& operator=(const BroadcastCursor&) = delete;

  ~BroadcastCursor() {
    std::vector<T> graveyard;  // values are destroyed after the lock is released
    std::lock_guard lock(state->mutex);
    --state->receivers;
    const std::uint64_t from = next > state->head ? next : state->head;
    for (std::uint64_t seq = from; seq < state->tail(); ++seq) --state->entries[seq - state->head].remaining;
    state->drop_taken(graveyard);
  }

  // Caller holds state->mutex.
  std::expected<T, RecvError> take() {
    BroadcastState<T>& s = *state;
    if (next < s.head) {
      const std::uint64_t missed = s.head - next;
      next = s.head;
      return std::unexpected(RecvError::lagged(missed));
    }
    if (next == s.tail()) {
      return std::unexpected(s.senders == 0 ? RecvError::closed() : RecvError::empty());
    }
    auto& entry = s.entries[next - s.head];
    if (entry.remaining == 1 && next == s.head) {
      T value = std::move(entry.value);
      s.entries.pop_front();
      ++s.head;
      ++next;
      return value;
    }
    T value = entry.value;  // may throw; nothing has changed yet
    --entry.remaining;
    ++next;
    return value;
  }

  std::shared_ptr<BroadcastState<T>> state;
  std::uint64_t next;  // sequence number of the next value for this receiver; guarded by state->mutex
};

template <typename T>
asio::awaitable<std::expected<T, RecvError>> broadcast_recv(std::shared_ptr<BroadcastCursor<T>> cursor) {
  if (!cursor) co_return std::unexpected(RecvError::closed());
  BroadcastState<T>& state = *cursor->state;
  for (;;) {
    // Once cancelled (the other side of a race won, or a time-out fired) take nothing.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      throw std::system_error(asio::error::operation_aborted);
    }
    Waiter waiter;
    WaitRegistration registration(state.mutex, state.waiters, waiter);
    std::optional<std::expected<T, RecvError>> result;
    {
      std::lock_guard lock(state.mutex);
      auto taken = cursor->take();
      if (taken || taken.error().kind != RecvError::Kind::Empty) {
        result.emplace(std::move(taken));
      } else {
        registration.enlist();
      }
    }
    if (result) co_return std::move(*result);
    co_await waiter.async_wait(asio::use_awaitable);
  }
}

}  // namespace detail

template <typename T>
class BroadcastReceiver {
 public:
  // An empty receiver: always Closed.
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

  // The next value, Lagged{missed} or Closed. The awaitable keeps what it needs alive by itself.
  asio::awaitable<std::expected<T, RecvError>> recv() { return detail::broadcast_recv<T>(cursor_); }

  // As recv() without waiting; Empty when nothing is there yet.
  std::expected<T, RecvError> try_recv() {
    if (!cursor_) return std::unexpected(RecvError::closed());
    std::lock_guard lock(cursor_->state->mutex);
    return cursor_->take();
  }

  // A new receiver on the same channel that sees only values sent from now on.
  BroadcastReceiver resubscribe() const {
    if (!cursor_) return {};
    return BroadcastReceiver(cursor_->state);
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(const std::shared_ptr<detail::BroadcastState<T>>& state) {
    std::lock_guard lock(state->mutex);
    cursor_ = std::make_shared<detail::BroadcastCursor<T>>(state, state->tail());
    ++state->receivers;
  }
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCursor<T>> cursor) : cursor_(std::move(cursor)) {}

  template <typename U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);

  std::shared_ptr<detail::BroadcastCursor<T>> cursor_;
};

template <typename T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.notify_all();
  }

  // Never waits. Returns how many receivers will see the value, or NoReceivers (the value is dropped).
  std::expected<std::size_t, SendError> send(T value) const {
    if (!state_) return std::unexpected(SendError::NoReceivers);
    std::optional<T> evicted;  // destroyed after the lock is released
    std::lock_guard lock(state_->mutex);
    detail::BroadcastState<T>& s = *state_;
    if (s.receivers == 0) return std::unexpected(SendError::NoReceivers);
    if (s.entries.size() == s.capacity) {
      evicted.emplace(std::move(s.entries.front().value));
      s.entries.pop_front();
      ++s.head;
    }
    s.entries.push_back({std::move(value), s.receivers});
    s.waiters.notify_all();
    return s.receivers;
  }

  BroadcastReceiver<T> subscribe() const {
    if (!state_) return {};
    return BroadcastReceiver<T>(state_);
  }

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) noexcept : state_(std::move(state)) {}

  template <typename U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// capacity >= 1 (std::invalid_argument otherwise).
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  static_assert(std::copy_constructible<T>, "broadcast values are copied to each receiver");
  if (capacity == 0) throw std::invalid_argument("runtime::broadcast: capacity must be at least 1");
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  auto cursor = std::make_shared<detail::BroadcastCursor<T>>(state, 0);
  return {BroadcastSender<T>(std::move(state)), BroadcastReceiver<T>(std::move(cursor))};
}

}  // namespace runtime
