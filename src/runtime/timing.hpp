#pragma once
// Time and selection for tasks: sleep_for, yield_now, with_timeout and race.
//
// The waits take a time source; without one they use current_time(), read when the wait starts (on the
// task's worker), so a task of a runtime on a manual source sleeps on that source.
//
// with_timeout and race start their operations on the calling task's executor and cancel the loser through
// its cancellation slot, then wait for it to finish. They need that executor to be a strand: tasks started
// with runtime::spawn/spawn_future/block_on each run on a strand of their own. The waits of this layer never
// take a value once cancelled, so a cancelled or losing receive loses nothing.
#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/time_source.hpp"
#include "runtime/waiter.hpp"

namespace runtime {

using Duration = std::chrono::steady_clock::duration;

asio::awaitable<void> sleep_for(Duration duration);
asio::awaitable<void> sleep_for(Duration duration, const TimeSource& time);
asio::awaitable<void> sleep_until(SteadyTime at, const TimeSource& time);

// Lets the other handlers queued on the executor run first.
asio::awaitable<void> yield_now();

namespace detail {

template <typename T>
using value_or_monostate_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The part of race() that does not depend on the value types: who won, the cancellation of the branches,
// and the wait for both to end.
class RaceCore {
 public:
  RaceCore() = default;
  RaceCore(const RaceCore&) = delete;
  RaceCore& operator=(const RaceCore&) = delete;

  // False once the race is decided: a branch that has not started yet then never starts.
  bool may_start();
  // A branch's operation ended (value or exception). The first one wins; the other branch is cancelled at
  // once, in the same step, so that it cannot take a value afterwards.
  void finish(std::size_t branch);
  // A branch's coroutine ended (its co_spawn completion).
  void branch_ended() noexcept;
  asio::cancellation_slot slot(std::size_t branch) { return signals_[branch].slot(); }
  int winner();

  // Waits until both branches have ended. A cancellation of the racing task is passed on to both branches,
  // and the wait goes on until they have ended.
  static asio::awaitable<void> wait_ended(std::shared_ptr<RaceCore> core);

 private:
  friend class RaceEndRegistration;
  void cancel_all();

  std::mutex mutex_;
  int winner_ = -1;
  int running_ = 2;
  Waiter* end_waiter_ = nullptr;
  asio::cancellation_signal signals_[2];  // emitted on the racing task's executor only
};

template <typename VA, typename VB>
struct RaceState : RaceCore {
  std::optional<VA> a;
  std::optional<VB> b;
  std::exception_ptr errors[2];

  template <std::size_t I, typename V>
  void set(V&& value) {
    if constexpr (I == 0) a.emplace(std::forward<V>(value));
    else b.emplace(std::forward<V>(value));
  }
};

template <std::size_t I, typename State, typename T>
asio::awaitable<void> race_branch(std::shared_ptr<State> state, asio::awaitable<T> operation) {
  if (!state->may_start()) co_return;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      state->template set<I>(std::monostate{});
    } else {
      state->template set<I>(co_await std::move(operation));
    }
  } catch (...) {
    state->errors[I] = std::current_exception();
  }
  state->finish(I);  // no suspension since the operation ended
}

template <std::size_t I, typename State, typename T>
void start_race_branch(const asio::any_io_executor& executor, const std::shared_ptr<State>& state,
                       asio::awaitable<T> operation) {
  asio::co_spawn(executor, race_branch<I>(state, std::move(operation)),
                 asio::bind_cancellation_slot(state->slot(I), [state](std::exception_ptr) { state->branch_ended(); }));
}

}  // namespace detail

// Runs both on the calling task's executor; the first to finish (value or exception) wins, the other is
// cancelled and awaited. Returns the winner's value (index 0: a, 1: b; void becomes std::monostate) or
// rethrows its exception. Ties go to `a`: if `a` finishes before `b` has started, `b` never starts. The
// waits of this layer never take a value after losing, so a losing recv() leaves its value for later.
template <typename A, typename B>
asio::awaitable<std::variant<detail::value_or_monostate_t<A>, detail::value_or_monostate_t<B>>> race(
    asio::awaitable<A> a, asio::awaitable<B> b) {
  using VA = detail::value_or_monostate_t<A>;
  using VB = detail::value_or_monostate_t<B>;
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::RaceState<VA, VB>>();
  detail::start_race_branch<0>(executor, state, std::move(a));
  detail::start_race_branch<1>(executor, state, std::move(b));
  co_await detail::RaceCore::wait_ended(state);
  const int winner = state->winner();
  if (state->errors[winner]) std::rethrow_exception(state->errors[winner]);
  if (winner == 0) co_return std::variant<VA, VB>(std::in_place_index<0>, std::move(*state->a));
  co_return std::variant<VA, VB>(std::in_place_index<1>, std::move(*state->b));
}

// The operation's value, or nullopt when `timeout` passed first. The decision is race()'s: it is taken in the
// step in which the first of the two ends, so once the time is up the operation is cancelled and awaited, and
// whatever it returns then (a value it made anyway, an error code it caught) is a time-out. An exception from
// the operation is rethrown unless it ends the operation after the time-out.
template <typename T>
requires(!std::is_void_v<T>) asio::awaitable<std::optional<T>> with_timeout(Duration timeout,
                                                                            asio::awaitable<T> operation) {
  auto first = co_await race(std::move(operation), sleep_for(timeout));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(first)));
}

// The same, the time-out measured on `time`.
template <typename T>
requires(!std::is_void_v<T>) asio::awaitable<std::optional<T>> with_timeout(Duration timeout,
                                                                            asio::awaitable<T> operation,
                                                                            const TimeSource& time) {
  auto first = co_await race(std::move(operation), sleep_for(timeout, time));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(first)));
}

// For a void operation: true when it finished in time.
asio::awaitable<bool> with_timeout(Duration timeout, asio::awaitable<void> operation);
asio::awaitable<bool> with_timeout(Duration timeout, asio::awaitable<void> operation, const TimeSource& time);

}  // namespace runtime
