#pragma once
// Time and selection for tasks: sleep_for, yield_now, with_timeout and race.
//
// with_timeout and race start their operations on the calling task's executor and cancel the loser through
// its cancellation slot, then wait for it to finish. Tasks started with runtime::spawn/block_on run on a
// strand of their own, so both sides and the cancellation are serialised; the waits of this layer never
// consume a value once they are cancelled, so a cancelled receive loses nothing.
#include <asio.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace runtime {

using Duration = std::chrono::steady_clock::duration;

asio::awaitable<void> sleep_for(Duration duration);

// Lets the other handlers queued on the executor run first.
asio::awaitable<void> yield_now();

namespace detail {

template <typename T>
using value_or_monostate_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Wraps the result in an optional so that co_spawn (which default-constructs on failure) takes any T.
template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}
asio::awaitable<std::optional<std::monostate>> as_optional(asio::awaitable<void> task);

}  // namespace detail

// The operation's value, or nullopt when `timeout` passed first (the operation is then cancelled and
// awaited). A value that the operation produced anyway is returned, never dropped. An exception from the
// operation is rethrown unless it is the cancellation caused by the time-out.
template <typename T>
  requires(!std::is_void_v<T>)
asio::awaitable<std::optional<T>> with_timeout(Duration timeout, asio::awaitable<T> operation) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout);
  auto [order, error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::as_optional(std::move(operation)), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!error) co_return std::move(value);
  if (order[0] == 1 && !timer_error) co_return std::nullopt;
  std::rethrow_exception(error);
}

// For a void operation: true when it finished in time.
asio::awaitable<bool> with_timeout(Duration timeout, asio::awaitable<void> operation);

// Runs both; the first to finish wins and the other is cancelled and awaited. Returns the winner's value
// (index 0: a, 1: b; void becomes std::monostate) or rethrows the winner's exception.
template <typename A, typename B>
asio::awaitable<std::variant<detail::value_or_monostate_t<A>, detail::value_or_monostate_t<B>>> race(
    asio::awaitable<A> a, asio::awaitable<B> b) {
  using Result = std::variant<detail::value_or_monostate_t<A>, detail::value_or_monostate_t<B>>;
  auto executor = co_await asio::this_coro::executor;
  auto [order, error_a, value_a, error_b, value_b] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::as_optional(std::move(a)), asio::experimental::deferred),
          asio::co_spawn(executor, detail::as_optional(std::move(b)), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (error_a) std::rethrow_exception(error_a);
    co_return Result(std::in_place_index<0>, std::move(*value_a));
  }
  if (error_b) std::rethrow_exception(error_b);
  co_return Result(std::in_place_index<1>, std::move(*value_b));
}

}  // namespace runtime
