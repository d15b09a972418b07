#pragma once
// The pacing of the folder-update notifier, injectable so tests can fire ticks instead of waiting 2.5 s.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace app_lib::lan_storage {

inline constexpr std::chrono::milliseconds kFolderNotifierPeriod{2500};

// Tick k falls due k periods after the schedule was made (tick 0 at once). Ticks are never dropped: a tick
// whose time has passed is due at once.
class NotifierSchedule {
 public:
  virtual ~NotifierSchedule() = default;
  virtual bool is_due(std::uint64_t tick) const = 0;
  // Completes once the tick is due. Cancellable (runtime::race).
  virtual asio::awaitable<void> until(std::uint64_t tick) = 0;
};

// Called by each notifier as it starts.
using NotifierScheduleFactory = std::function<std::unique_ptr<NotifierSchedule>()>;

// A fair coin, for two waits that are both ready at once: neither of them is always taken first.
bool coin_flip();

// On the steady clock, starting now.
std::unique_ptr<NotifierSchedule> steady_schedule(std::chrono::nanoseconds period = kFolderNotifierPeriod);

}  // namespace app_lib::lan_storage
