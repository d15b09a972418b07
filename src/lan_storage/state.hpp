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
#include <vector>

#include "lan_storage/event_listener.hpp"
#include "lan_storage/host/share_jobs.hpp"
#include "lan_storage/peer_settings.hpp"
#include "lan_storage/records.hpp"
#include "lan_storage/schedule.hpp"
#include "lan_storage/server_settings.hpp"
#include "net/connection_cap.hpp"
#include "platform/process_runner.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"
#include "util/clock.hpp"
#include "util/poison.hpp"
#include "util/random.hpp"

namespace app_lib::lan_storage {

using MountsTable = std::unordered_map<std::string, MountedFolder>;       // mount id ->
using DiscoveredPeers = std::unordered_map<std::string, DiscoveredPeer>;  // peer id ->
// A pending request and the address it came from: only that address may verify its PIN. The record's times
// are the wall clock's, for display; the window is measured on the steady clock (`deadline`, the moment of
// expiresAt in util::steady_seconds), so a step of the wall clock neither voids nor stretches it.
struct PendingPair {
  PendingPairRequest request{};
  std::string address{};
  std::uint64_t deadline = 0;
};
// An issued token's record and, as for a pending request, its lifetime's end on the steady clock.
struct IssuedToken {
  AuthorizedPeer peer{};
  std::uint64_t deadline = 0;
};

using PendingPairs = std::unordered_map<std::string, PendingPair>;     // requesting peer id ->
using AuthorizedPeers = std::unordered_map<std::string, IssuedToken>;  // token ->
// A token another host issued to this device, and the address it was obtained from: it is sent to that
// address only, so a spoofed beacon cannot collect it.
struct PeerToken {
  std::string token{};
  std::string host{};  // as given to the verification, without brackets
};
using PeerTokens = std::unordered_map<std::string, PeerToken>;  // other host's peer id ->

using MountsLock = util::PoisonableSharedMutex<MountsTable>;
using ServerInfoLock = util::PoisonableSharedMutex<ServerInfo>;
using PendingPairsLock = util::PoisonableSharedMutex<PendingPairs>;
using AuthorizedPeersLock = util::PoisonableSharedMutex<AuthorizedPeers>;
using PeerTokensLock = util::PoisonableSharedMutex<PeerTokens>;
using AuthModeLock = util::PoisonableSharedMutex<std::string>;
using StopSlot = util::PoisonableMutex<std::optional<runtime::StopSender>>;
using BroadcastStopSlot = util::PoisonableMutex<std::optional<runtime::BroadcastSender<std::monostate>>>;
using ListenerSlot = util::PoisonableMutex<SharedLanEventListener>;  // null: none installed
using SseSender = runtime::BroadcastSender<std::string>;

inline constexpr std::size_t kSseCapacity = 256;
inline constexpr std::uint64_t kDefaultWalkNodeLimit = 1'000'000;
inline constexpr std::string_view kUnknownDeviceName = "Windows PC";

struct FolderPickerSettings {
  std::string tool = "zenity";                        // a path, or a name looked up in PATH
  std::shared_ptr<platform::ProcessRunner> runner{};  // null: the real one
};

// What start-up may leave at its default and tests replace.
struct LanLockerOptions {
  std::shared_ptr<const util::Clock> clock{};             // null: the real clocks (runtime::system_time())
  std::uint64_t walk_node_limit = kDefaultWalkNodeLimit;  // a walk past this many entries fails
  NotifierScheduleFactory notifier_schedule{};            // null: every 2.5 s on the steady clock
  FolderPickerSettings picker{};
  std::shared_ptr<util::Random> random{};  // PINs and tokens; null: getrandom
  LanServerSettings server{};
  DiscoverySettings discovery{};
  PeerClientOptions peer_client{};
};

// At most n holders at once; the others wait (as tasks) for a turn. Each turn is one of n async mutexes, so a
// waiter queues on one of them: bounded and never stuck, though not strictly first come first served.
class TaskTurns {
 public:
  explicit TaskTurns(std::size_t n);
  [[nodiscard]] asio::awaitable<runtime::AsyncMutex::Guard> take();
  std::size_t busy() const;

 private:
  std::vector<std::unique_ptr<runtime::AsyncMutex>> turns_;
  std::atomic<std::size_t> next_{0};
};

// "<prefix>" + Unix milliseconds; two asked for in one millisecond (or after the clock stepped back) take the
// next free millisecond instead of colliding.
class MillisIdSource {
 public:
  std::string next(std::string_view prefix, const util::Clock& clock);

 private:
  std::atomic<std::uint64_t> next_free_{0};
};

// What the server's tasks need besides the tables: shared, so the accept loop and every connection task hold
// it without holding the state.
struct ServerEnv {
  std::shared_ptr<const util::Clock> clock;
  std::shared_ptr<util::Random> random;
  LanServerSettings settings;
  std::uint64_t walk_node_limit = kDefaultWalkNodeLimit;
  MillisIdSource request_ids{};
  std::shared_ptr<net::ConnectionCap> connections = net::ConnectionCap::make();
  // Tree walks of each share being built or sent (the route's and the command's).
  ShareTurns tree_walks;
  // The file-system jobs of each file system.
  ShareLanes lanes;
  // Counts the starts; read and written under serverInfo's write lock, so an accept loop that ends after a
  // newer start can tell that the record is no longer its own.
  std::uint64_t start_generation = 0;
};

class LanLockerState {
 public:
  // Reads COMPUTERNAME (else the host name), the clock and the settings of the environment
  // (lan_storage/environment.hpp); builds every table empty. Opens nothing and starts nothing.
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
  const std::shared_ptr<PendingPairsLock> pendingPairs;
  const std::shared_ptr<AuthorizedPeersLock> authorizedPeers;
  const std::shared_ptr<PeerTokensLock> peerTokens;
  const std::shared_ptr<AuthModeLock> authMode;
  const std::shared_ptr<BroadcastStopSlot> discoveryStop;
  const std::shared_ptr<StopSlot> watcherStop;
  const SseSender sseTx;
  const std::shared_ptr<ListenerSlot> eventListener;

  const LanLockerOptions& options() const { return options_; }
  const util::Clock& clock() const { return *clock_; }
  const std::shared_ptr<ServerEnv>& server_env() const { return server_env_; }
  // The turns of the peer fetch commands (PeerClientOptions::max_parallel_fetches).
  const std::shared_ptr<TaskTurns>& peer_fetches() const { return peer_fetches_; }

  // "mount_" / "req_" + Unix milliseconds, never twice the same.
  std::string next_mount_id();
  std::string next_request_id();

 private:
  LanLockerOptions options_;
  std::shared_ptr<const util::Clock> clock_;
  MillisIdSource mount_ids_;
  std::shared_ptr<ServerEnv> server_env_;
  std::shared_ptr<TaskTurns> peer_fetches_;
};

// COMPUTERNAME's value, else the host name, else "Windows PC" (each taken only when present and valid UTF-8).
// Linux sets no COMPUTERNAME, so the host name stands in for the computer's name there.
std::string device_name_from(const char* computer_name, const char* host_name = nullptr);

// Whole Unix seconds; whole milliseconds as decimal text. 0 before 1970.
using util::steady_seconds;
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
// The same, with what paired peers may see of it on their streams.
void emit_lan_event(const LanLockerState& state, std::string_view event, std::string_view payload,
                    std::string_view stream_payload);

// Detached: on the runtime whose worker calls, else on the shared one. Nobody keeps the task's handle.
void spawn_locker_task(asio::awaitable<void> task, std::string name);
// On the executor of the loop's listener, so that it runs on the worker whose context the listener is on.
void spawn_accept_loop(asio::awaitable<void> task, const asio::any_io_executor& listener_executor);
void spawn_connection_task(asio::awaitable<void> task);

}  // namespace app_lib::lan_storage
