#pragma once
// The program's count and progress on a dock: Update signals of com.canonical.Unity.LauncherEntry
// (shell/launcher_entry.hpp) on a session-bus connection of the program's own, which lives as long as the
// backend (docks drop an entry whose sender leaves the bus). Main thread only; nothing here waits on the bus.
#include <memory>
#include <optional>
#include <string>

#include "shell/launcher_entry.hpp"

namespace shell::gtk {

class LauncherEntry {
 public:
  // `bus_address` empty: the session bus. Nothing is connected before there is something to show.
  explicit LauncherEntry(std::string app_uri, std::string bus_address = {});
  ~LauncherEntry();
  LauncherEntry(const LauncherEntry&) = delete;
  LauncherEntry& operator=(const LauncherEntry&) = delete;

  void set_count(std::optional<std::uint32_t> count);
  void set_progress(ProgressState state, std::optional<std::uint64_t> progress);
  const DockState& state() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace shell::gtk
