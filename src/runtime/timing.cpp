#include "runtime/timing.hpp"

namespace runtime {

asio::awaitable<void> sleep_for(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

namespace detail {
asio::awaitable<std::optional<std::monostate>> as_optional(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return std::monostate{};
}
}  // namespace detail

asio::awaitable<bool> with_timeout(Duration timeout, asio::awaitable<void> operation) {
  auto result = co_await with_timeout(timeout, detail::as_optional(std::move(operation)));
  co_return result.has_value();
}

}  // namespace runtime
