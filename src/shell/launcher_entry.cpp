#include "shell/launcher_entry.hpp"

#include <algorithm>

namespace shell {

LauncherEntryProperties launcher_entry_properties(const DockState& state) {
  LauncherEntryProperties p;
  if (state.count && *state.count > 0) {
    p.count = *state.count;
    p.count_visible = true;
  }
  if (state.progress_state != ProgressState::None) {
    p.progress = static_cast<double>(std::min<std::uint64_t>(state.progress, 100)) / 100.0;
    p.progress_visible = true;
  }
  p.urgent = state.progress_state == ProgressState::Error;
  return p;
}

std::string launcher_entry_uri(std::string_view desktop_entry) { return "application://" + std::string(desktop_entry); }

std::string launcher_entry_path(std::string_view app_uri) {
  std::uint32_t h = 2166136261u;  // FNV-1a: a path of its own for each entry, from letters D-Bus allows
  for (unsigned char c : app_uri) h = (h ^ c) * 16777619u;
  return "/com/canonical/unity/launcherentry/" + std::to_string(h);
}

SendPacer::Decision SendPacer::changed(Clock::time_point now) {
  if (armed_) return {Step::Wait};
  if (!last_sent_ || now - *last_sent_ >= gap_) return {Step::SendNow};
  armed_ = true;
  return {Step::ArmTimer, *last_sent_ + gap_ - now};
}

void SendPacer::sent(Clock::time_point now) { last_sent_ = now; }

}  // namespace shell
