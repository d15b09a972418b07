#pragma once
// spawn_blocking: runs a callable on a runtime's blocking pool and resumes the awaiting task on its own
// executor with the outcome. Never block a worker thread; this is where blocking work goes.
#include <asio.hpp>

#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "runtime/failure.hpp"
#include "runtime/runtime.hpp"

namespace runtime {

// The job's value, or a description of why there is none: "blocking job failed: <what>" when it threw,
// "blocking pool is shut down" when it could not be started.
template <typename R>
using BlockingResult = std::expected<R, std::string>;

namespace detail {

template <typename R, typename Fn>
BlockingResult<R> run_blocking_job(Fn& fn) noexcept {
  try {
    if constexpr (std::is_void_v<R>) {
      std::invoke(fn);
      return {};
    } else {
      return BlockingResult<R>(std::in_place, std::invoke(fn));
    }
  } catch (...) {
    return std::unexpected("blocking job failed: " + describe_exception(std::current_exception()));
  }
}

// Shared by the job and the waiting task; whichever of completion and cancellation comes first resumes
// the task.
template <typename R, typename Handler>
class BlockingOp {
 public:
  explicit BlockingOp(Handler handler)
      : work_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void complete(asio::error_code ec, BlockingResult<R> result) {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
    }
    asio::post(work_, [handler = std::move(*handler), ec, result = std::move(result)]() mutable {
      std::move(handler)(ec, std::move(result));
    });
  }

 private:
  using Work = std::decay_t<typename asio::prefer_result<asio::associated_executor_t<Handler>,
                                                         asio::execution::outstanding_work_t::tracked_t>::type>;
  Work work_;
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

// Cancelling the wait resumes the task with operation_aborted at once; the job itself runs on, and its
// result is dropped. Holds the op weakly: a dropped job must be able to destroy the waiting task.
template <typename Op>
struct BlockingCancel {
  std::weak_ptr<Op> op;
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto alive = op.lock()) alive->complete(asio::error::operation_aborted, std::unexpected("cancelled"));
  }
};

template <typename R>
struct InitiateBlocking {
  Runtime* rt;

  template <typename Handler, typename Fn>
  void operator()(Handler handler, Fn fn) const {
    using Op = BlockingOp<R, Handler>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto op = std::make_shared<Op>(std::move(handler));
    if (slot.is_connected()) slot.template emplace<BlockingCancel<Op>>(BlockingCancel<Op>{op});
    const bool accepted = rt->submit_blocking(
        [op, fn = std::move(fn)]() mutable { op->complete(asio::error_code{}, run_blocking_job<R>(fn)); });
    if (!accepted) op->complete(asio::error_code{}, std::unexpected("blocking pool is shut down"));
  }
};

}  // namespace detail

// co_await spawn_blocking(rt, f, args...) -> BlockingResult<R>, R the decayed result of f(args...) (void
// allowed). f and args are decay-copied here, outside the awaiting coroutine, and moved to the pool; they may
// be move-only. Cancellable (with_timeout, race): the task then resumes at once with operation_aborted while
// the job runs to its end on the pool and its result is dropped.
//
// g++ 12: never write a lambda that captures by value (or any braced aggregate) as a temporary inside a
// co_await expression; the compiler hands the callee a garbage copy and destroys the captures twice. Pass
// values as args (`co_await spawn_blocking(walk, path)`), or name the lambda first. See docs/runtime.md.
template <typename F, typename... Args>
requires std::invocable<std::decay_t<F>, std::decay_t<Args>...>
auto spawn_blocking(Runtime& rt, F&& f, Args&&... args) {
  using R = std::remove_cvref_t<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>>;
  auto job = [fn = std::decay_t<F>(std::forward<F>(f)),
              bound = std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...)]() mutable -> decltype(auto) {
    return std::apply(std::move(fn), std::move(bound));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(asio::error_code, BlockingResult<R>)>(
      detail::InitiateBlocking<R>{&rt}, asio::use_awaitable, std::move(job));
}

// The same for a job that takes nothing, completed through the caller's token (one bound to a cancellation
// slot of its own, say) with (asio::error_code, BlockingResult<R>), on the pool of the calling worker's
// runtime, else shared()'s.
template <typename Token, typename F>
requires std::invocable<std::add_lvalue_reference_t<std::decay_t<F>>>
auto spawn_blocking_with(Token&& token, F&& f) {
  using R = std::remove_cvref_t<std::invoke_result_t<std::add_lvalue_reference_t<std::decay_t<F>>>>;
  Runtime* rt = Runtime::current();
  return asio::async_initiate<Token, void(asio::error_code, BlockingResult<R>)>(
      detail::InitiateBlocking<R>{rt != nullptr ? rt : &shared()}, token, std::decay_t<F>(std::forward<F>(f)));
}

// On the pool of the runtime whose worker calls this (the awaiting task's runtime), else shared()'s.
template <typename F, typename... Args>
requires std::invocable<std::decay_t<F>, std::decay_t<Args>...>
auto spawn_blocking(F&& f, Args&&... args) {
  Runtime* rt = Runtime::current();
  return spawn_blocking(rt != nullptr ? *rt : shared(), std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace runtime
