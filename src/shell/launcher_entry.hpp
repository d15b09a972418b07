#pragma once
// The program's count and progress on a Linux dock, as the session bus's launcher-entry convention carries
// them (com.canonical.Unity.LauncherEntry, read by Plank, Latte, KDE Plasma's task manager and Ubuntu's dock).
// What to send and when, apart from the bus; shell/gtk sends it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/types.hpp"

namespace shell {

// What the windows asked for last, whichever window asked: a dock shows one entry per program.
struct DockState {
  std::optional<std::uint32_t> count;  // none: no number
  ProgressState progress_state = ProgressState::None;
  std::uint64_t progress = 0;  // a percentage, as given
  bool operator==(const DockState&) const = default;
};

// The properties of an Update signal.
struct LauncherEntryProperties {
  std::int64_t count = 0;
  bool count_visible = false;
  double progress = 0;  // 0 to 1
  bool progress_visible = false;
  bool urgent = false;
  bool operator==(const LauncherEntryProperties&) const = default;
};

// Every state but none shows the bar at min(progress, 100) / 100: the convention has no moving bar for
// indeterminate nor a colour for paused; error also asks for the user's attention (urgent).
LauncherEntryProperties launcher_entry_properties(const DockState& state);

// "application://<desktop entry>", the name docks know the program by.
std::string launcher_entry_uri(std::string_view desktop_entry);
// The object path the signals come from: one per entry, as the convention's libraries make it.
std::string launcher_entry_path(std::string_view app_uri);

// Coalesces bursts: a change goes out at once unless one went out less than `gap` ago; then the latest
// state goes out once the gap has passed, however many changes came meanwhile.
class SendPacer {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Step { SendNow, ArmTimer, Wait };
  struct Decision {
    Step step;
    Clock::duration delay{};  // ArmTimer: how long until the send
  };
  explicit SendPacer(Clock::duration gap) : gap_(gap) {}
  Decision changed(Clock::time_point now);
  // A send went out (at once, or when the armed timer fired).
  void sent(Clock::time_point now);
  // The armed timer fired or was dropped.
  void disarmed() { armed_ = false; }

 private:
  Clock::duration gap_;
  std::optional<Clock::time_point> last_sent_;
  bool armed_ = false;
};

// Docks skip an entry that updates more often than about 30 times a second (Plank); a few are plenty.
inline constexpr auto kLauncherEntryGap = std::chrono::milliseconds(250);

}  // namespace shell
