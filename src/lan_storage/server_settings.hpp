#pragma once
// What the locker server takes from the build, and the few limits tests shorten.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/build_settings.hpp"
#include "lan_storage/records.hpp"
#include "lan_storage/schedule.hpp"

namespace app_lib::lan_storage {

// The webview's own origin, which the request gate trusts: its custom scheme and its host name, both in lower
// case. The one definition is the build's (config/build_settings.hpp); the desktop backend serves under it.
struct WebviewOrigin {
  std::string scheme{config::build::kWebviewScheme};
  std::string host{config::build::kWebviewHost};
};

inline constexpr std::chrono::milliseconds kRequestReadLimit{5000};
inline constexpr std::size_t kDefaultMaxConnections = 512;
inline constexpr std::chrono::milliseconds kStreamWriteLimit{30000};
inline constexpr std::chrono::milliseconds kKeepalivePeriod{15000};
inline constexpr std::size_t kDefaultMaxTreeWalks = 4;
inline constexpr std::chrono::milliseconds kFsWaitLimit{10000};
inline constexpr std::chrono::milliseconds kWalkTimeLimit{10000};
inline constexpr std::size_t kDefaultShareJobs = 8;
// What another copy reads of a tree: its reply bound (10 MiB) and its record bound.
inline constexpr std::uint64_t kMaxTreeReplyBytes = 10'485'760;
inline constexpr std::uint64_t kMaxTreeEntries = 131'072;

struct LanServerSettings {
  WebviewOrigin webview{};
  // The whole reading phase of one request, every read together.
  std::chrono::milliseconds read_time_limit = kRequestReadLimit;
  // Open connections at most (old servers' included); at the cap the accept loop waits for one to end.
  std::size_t max_connections = kDefaultMaxConnections;
  // The port a start without one tries first (0: one the system chooses).
  std::uint16_t default_port = kDefaultLanPort;
  // One write of a streaming route: a 64 KiB piece of a file, an event-stream record or keep-alive.
  std::chrono::milliseconds write_time_limit = kStreamWriteLimit;
  // The event streams' keep-alive ticks; null: every keepalive_period on the steady clock.
  NotifierScheduleFactory keepalive_schedule{};
  std::chrono::milliseconds keepalive_period = kKeepalivePeriod;
  // Trees of one share being built or sent at once (the route and the tree command); past it a request is
  // refused with 503. Each one holds a whole tree in memory, so this bounds what parallel calls can take.
  std::size_t max_tree_walks = kDefaultMaxTreeWalks;
  // The largest tree "/api/tree" sends: entries below the root, bytes of the reply. Larger ones are refused
  // (500, "too large to list") and their walk stops there.
  std::uint64_t max_tree_entries = kMaxTreeEntries;
  std::uint64_t max_tree_bytes = kMaxTreeReplyBytes;
  // Jobs of one file system on the blocking pool at once (file checks and bodies, walks, mount checks).
  std::size_t share_jobs = kDefaultShareJobs;
  // One wait for the file system: a file's checks and opening, one part of its body, the checks of a new
  // mount; its turn in the share's lane included. Past it: 504, or the command's error.
  std::chrono::milliseconds fs_wait_limit = kFsWaitLimit;
  // A tree or statistics walk (route, tree command, mount, notifier), its turn included.
  std::chrono::milliseconds walk_time_limit = kWalkTimeLimit;
  // File bodies through sendfile(2); false: 64 KiB reads and writes (the bytes sent are the same).
  bool zero_copy = true;
};

}  // namespace app_lib::lan_storage
