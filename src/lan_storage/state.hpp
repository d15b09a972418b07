#pragma once
// The storage locker's one shared state. Every table sits behind its own lock and is reached through a
// shared handle, so background tasks keep just the parts they use. Lock order where locks nest: mounts before
// serverInfo and before eventListener; authorizedPeers before peerTokens; discoveredPeers before peerTokens;
// eventListener always last (the listener itself takes no locker lock).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "lan_storage/event_listener.hpp"
#include "lan_storage/records.hpp"
#include "lan_storage/schedule.hpp"
#include "platform/process_runner.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"
#include "util/clock.hpp"
#include "util/poison.hpp"

namespace app_lib::lan_storage {

using MountsTable = std::unordered_map<std::string, MountedFolder>;             // mount id ->
using DiscoveredPeers = std::unordered_map<std::string, DiscoveredPeer>;        // peer id ->
using PendingPairs = std::unordered_map<std::string, PendingPairRequest>;       // requesting peer id ->
using AuthorizedPeers = std::unordered_map<std::string, AuthorizedPeer>;        // token ->
using PeerTokens = std::unordered_map<std::string, std::string>;                // other host's peer id -> token

using MountsLock = util::PoisonableSharedMutex<MountsTable>;
using ServerInfoLock = util::PoisonableSharedMutex<ServerInfo>;
using StopSlot = util::PoisonableMutex<std::optional<runtime::StopSender>>;
using BroadcastStopSlot = util::PoisonableMutex<std::optional<runtime::BroadcastSender<std::monostate>>>;
using ListenerSlot = util::PoisonableMutex<SharedLanEventListener>;  // null: none installed
using SseSender = runtime::BroadcastSender<std::string>;

inline constexpr std::size_t kSseCapacity = 256;
inline constexpr std::uint64_t kDefaultWalkNodeLimit = 1'000'000;
inline constexpr std::string_view kUnknownDeviceName = "Windows PC";

struct FolderPickerSettings {
  std::string tool = "zenity";  // a path, or a name looked up in PATH
  std::shared_ptr<platform::ProcessRunner> runner{};  // null: the real one
};

// What start-up may leave at its default and tests replace.
struct LanLockerOptions {
  std::shared_ptr<const util::Clock> clock{};             // null: the system clock
  std::uint64_t walk_node_limit = kDefaultWalkNodeLimit;  // a walk past this many entries fails
  NotifierScheduleFactory notifier_schedule{};            // null: every 2.5 s on the steady clock
  FolderPickerSettings picker{};
};

class LanLockerState {
 public:
  // Reads COMPUTERNAME and the clock; builds every table empty. Opens nothing and starts nothing.
  LanLockerState();
  explicit LanLockerState(LanLockerOptions options);
  LanLockerState(const LanLockerState&) = delete;
  LanLockerState& operator=(const LanLockerState&) = delete;

  const std::string deviceName;
  const std::string peerId;
  const std::shared_ptr<MountsLock> mounts;
  const std::shared_ptr<ServerInfoLock> serverInfo;
  const std::shared_ptr<StopSlot> serverShutdown;
  const std::shared_ptr<runtime::AsyncMutex> startLock;
  const std::shared_ptr<util::PoisonableSharedMutex<DiscoveredPeers>> discoveredPeers;
  const std::shared_ptr<util::PoisonableSharedMutex<PendingPairs>> pendingPairs;
  const std::shared_ptr<util::PoisonableSharedMutex<AuthorizedPeers>> authorizedPeers;
  const std::shared_ptr<util::PoisonableSharedMutex<PeerTokens>> peerTokens;
  const std::shared_ptr<util::PoisonableSharedMutex<std::string>> authMode;
  const std::shared_ptr<BroadcastStopSlot> discoveryStop;
  const std::shared_ptr<StopSlot> watcherStop;
  const SseSender sseTx;
  const std::shared_ptr<ListenerSlot> eventListener;

  const LanLockerOptions& options() const { return options_; }
  const util::Clock& clock() const { return *clock_; }

  // "mount_" / "req_" + Unix milliseconds. Two made in one millisecond take the next free millisecond
  // instead of colliding.
  std::string next_mount_id();
  std::string next_request_id();

 private:
  class MillisIds {
   public:
    std::uint64_t next(std::uint64_t now);

   private:
    std::atomic<std::uint64_t> next_free_{0};
  };

  LanLockerOptions options_;
  std::shared_ptr<const util::Clock> clock_;
  MillisIds mount_ids_;
  MillisIds request_ids_;
};

// COMPUTERNAME's value, or "Windows PC" when it is missing or not valid UTF-8.
std::string device_name_from(const char* computer_name);

// Whole Unix seconds; whole milliseconds as decimal text. 0 before 1970.
using util::unix_now;
std::string now_millis_string(const util::Clock& clock = util::system_clock());

// The stream name of an event on the peers' event streams.
std::string lan_stream_name(std::string_view event);
// "event: <stream>\ndata: <payload>\n\n", the payload unchanged.
std::string sse_record(std::string_view stream, std::string_view payload);

// Calls the installed listener under its mutex; nothing when none is installed or the mutex is poisoned.
void invoke_event_listener(ListenerSlot& slot, std::string_view event, std::string_view payload);
void invoke_event_listener(const LanLockerState& state, std::string_view event, std::string_view payload);
// To the front end through the listener, then as an SSE record to every open event stream (dropped when none).
void emit_lan_event(const LanLockerState& state, std::string_view event, std::string_view payload);

// Detached: on the runtime whose worker calls, else on the shared one. Nobody keeps the task's handle.
void spawn_locker_task(asio::awaitable<void> task, std::string name);
void spawn_accept_loop(asio::awaitable<void> task);
void spawn_connection_task(asio::awaitable<void> task);

}  // namespace app_lib::lan_storage
