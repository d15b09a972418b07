#pragma once
// Runs one job on a named thread with a stack of a chosen size and joins it at once. The job's value (or its
// failure) comes back through the join, so nothing is shared while it runs.
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "shell/types.hpp"

namespace shell {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;  // 8,388,608 bytes

// Errors: the thread could not be started ("unable to create thread with 8MiB stack: ..."), or the job threw.
enum class JoinFailure { NotStarted, JobFailed };
struct ThreadJoinError {
  JoinFailure kind;
  std::string message;
};

std::expected<void, ThreadJoinError> run_joined_thread(const std::string& name, std::size_t stack_bytes,
                                                       std::function<void()> job);

template <class T>
std::expected<T, ThreadJoinError> run_on_context_thread(const std::string& name, std::function<T()> job,
                                                        std::size_t stack_bytes = kContextThreadStack) {
  std::optional<T> value;
  auto r = run_joined_thread(name, stack_bytes, [&] { value.emplace(job()); });
  if (!r) return std::unexpected(r.error());
  return std::move(*value);
}

}  // namespace shell
