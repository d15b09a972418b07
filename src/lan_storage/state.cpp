/*
 * Builds the locker's shared state and the small helpers around it. The constructor takes options
 * (read from the process environment when none are given) and names the device and this peer. It
 * puts each lock behind a shared_ptr so tasks can hold handles, and gathers the clock, random
 * source, settings and id counters into the server environment the routes use. The event helpers
 * hand one event to the host listener and, as a server-sent-events record, to the broadcast
 * channel. Spawn helpers put tasks on the current runtime, else the shared one.
 */
#include "lan_storage/state.hpp"

#include <unistd.h>
#include <algorithm>

#include <array>
#include <cstdlib>

#include "lan_storage/environment.hpp"
#include "runtime/runtime.hpp"
#include "util/diag.hpp"
#include "util/utf8.hpp"

namespace app_lib::lan_storage {

namespace {

std::shared_ptr<const util::Clock> clock_or_system(const LanLockerOptions& options) {
  if (options.clock) return options.clock;
  // Aliasing constructor with an empty owner: a non-owning pointer to the process-wide clock that
  // is never deleted.
  return std::shared_ptr<const util::Clock>(std::shared_ptr<void>(), &runtime::system_time());
}

std::shared_ptr<util::Random> random_or_system(const LanLockerOptions& options) {
  if (options.random) return options.random;
  return std::shared_ptr<util::Random>(std::shared_ptr<void>(), &util::system_random());
}

std::shared_ptr<ServerEnv> make_server_env(const LanLockerOptions& options) {
  auto env = std::make_shared<ServerEnv>();
  env->clock = clock_or_system(options);
  env->random = random_or_system(options);
  env->settings = options.server;
  env->walk_node_limit = options.walk_node_limit;
  env->lanes.set_jobs_per_lane(options.server.share_jobs);
  return env;
}

ServerInfo initial_server_info(const std::string& peer_id, const std::string& device_name) {
  ServerInfo info;
  info.peerId = peer_id;
  info.deviceName = device_name;
  return info;
}

std::string system_host_name() {
  std::array<char, 256> name{};
  // Passing size - 1 keeps the last byte zero, so the name is terminated even if truncated. On
  // failure the name is empty.
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

std::string own_device_name() {
  const std::string host = system_host_name();
  // An empty host name is passed as null so that device_name_from falls through to its default.
  return device_name_from(std::getenv("COMPUTERNAME"), host.empty() ? nullptr : host.c_str());
}

LanLockerOptions process_options() {
  std::vector<std::string> problems;
  LanLockerOptions options = locker_options_from_environment(std::getenv, &problems);
  // Each problem is printed on its own line, and the options are still used.
  for (const auto& line : problems) util::eprint_line(line);
  return options;
}

}  // namespace

std::string device_name_from(const char* computer_name, const char* host_name) {
  // Order of choice: COMPUTERNAME, then the host name, then kUnknownDeviceName. A value that is
  // not valid UTF-8 is skipped.
  if (computer_name != nullptr && util::is_valid_utf8(computer_name)) return computer_name;
  if (host_name != nullptr && util::is_valid_utf8(host_name)) return host_name;
  return std::string(kUnknownDeviceName);
}

std::string now_millis_string(const util::Clock& clock) { return std::to_string(util::unix_millis(clock)); }

LanLockerState::LanLockerState() : LanLockerState(process_options()) {}

// serverInfo copies peerId and deviceName, so both must be declared before it. peerId reads the
// `options` parameter, while the members after options_ read the moved copy.
LanLockerState::LanLockerState(LanLockerOptions options)
    : deviceName(own_device_name()),
      peerId("vorna-" + now_millis_string(*clock_or_system(options))),
      mounts(std::make_shared<MountsLock>()),
      serverInfo(std::make_shared<ServerInfoLock>(initial_server_info(peerId, deviceName))),
      serverShutdown(std::make_shared<StopSlot>()),
      startLock(std::make_shared<runtime::AsyncMutex>()),
      discoveredPeers(std::make_shared<util::PoisonableSharedMutex<DiscoveredPeers>>()),
      pendingPairs(std::make_shared<PendingPairsLock>()),
      authorizedPeers(std::make_shared<AuthorizedPeersLock>()),
      peerTokens(std::make_shared<PeerTokensLock>()),
      authMode(std::make_shared<AuthModeLock>(std::string("pin"))),
      discoveryStop(std::make_shared<BroadcastStopSlot>()),
      watcherStop(std::make_shared<StopSlot>()),
      // The receiver made with the channel goes at once: until an event stream subscribes, sends are dropped.
      sseTx(runtime::broadcast<std::string>(kSseCapacity).first),
      eventListener(std::make_shared<ListenerSlot>()),
      options_(std::move(options)),
      clock_(clock_or_system(options_)),
      server_env_(make_server_env(options_)),
      peer_fetches_(std::make_shared<TaskTurns>(options_.peer_client.max_parallel_fetches)) {}

TaskTurns::TaskTurns(std::size_t n) {
  // n = 0 still yields one turn.
  for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i)
    turns_.push_back(std::make_unique<runtime::AsyncMutex>());
}

asio::awaitable<runtime::AsyncMutex::Guard> TaskTurns::take() {
  // A free turn is taken at once. Otherwise the counter picks a queue in rotation, e.g. three
  // turns and counter 7 wait on turn 1, however busy it is.
  for (auto& turn : turns_)
    if (auto free = turn->try_lock()) co_return std::move(*free);
  const std::size_t k = next_.fetch_add(1) % turns_.size();
  co_return co_await turns_[k]->lock();
}

std::size_t TaskTurns::busy() const {
  std::size_t n = 0;
  // A snapshot only; turns may be taken or freed right after.
  for (const auto& turn : turns_) n += turn->is_locked() ? 1 : 0;
  return n;
}

std::string MillisIdSource::next(std::string_view prefix, const util::Clock& clock) {
  const std::uint64_t now = util::unix_millis(clock);
  std::uint64_t free = next_free_.load(std::memory_order_relaxed);
  for (;;) {
    // Ids only increase. If a call at 1000 ms returns 1000, a second call in the same millisecond
    // sees free = 1001 and returns 1001, and a clock that goes back gets the same treatment. When
    // the exchange fails, `free` holds the current value and the loop retries.
    const std::uint64_t id = now > free ? now : free;
    if (next_free_.compare_exchange_weak(free, id + 1, std::memory_order_relaxed))
      return std::string(prefix) + std::to_string(id);
  }
}

std::string LanLockerState::next_mount_id() { return mount_ids_.next("mount_", clock()); }

std::string LanLockerState::next_request_id() { return server_env_->request_ids.next("req_", clock()); }

std::string lan_stream_name(std::string_view event) {
  // Both spellings map to one stream name. Other "lan-" names lose the prefix, e.g.
  // "lan-peer-paired" becomes "peer-paired".
  if (event == "lan-folder-updated" || event == "folder_updated") return "folder_updated";
  if (event == "lan-mounts-changed" || event == "mounts_changed") return "mounts_changed";
  if (event.starts_with("lan-")) return std::string(event.substr(4));
  return std::string(event);
}

std::string sse_record(std::string_view stream, std::string_view payload) {
  std::string record;
  // 16 covers the fixed text: "event: " (7) + "\ndata: " (7) + "\n\n" (2).
  record.reserve(stream.size() + payload.size() + 16);
  record += "event: ";
  record += stream;
  record += "\ndata: ";
  record += payload;
  record += "\n\n";
  return record;
}

void invoke_event_listener(ListenerSlot& slot, std::string_view event, std::string_view payload) {
  auto guard = slot.lock();
  // A failed lock drops the event without notice; otherwise the listener runs while the slot stays
  // locked.
  if (!guard) return;
  // An empty slot means no listener, and the event goes nowhere.
  if (const SharedLanEventListener& listener = **guard) (*listener)(event, payload);
}

void invoke_event_listener(const LanLockerState& state, std::string_view event, std::string_view payload) {
  invoke_event_listener(*state.eventListener, event, payload);
}

void emit_lan_event(const LanLockerState& state, std::string_view event, std::string_view payload) {
  emit_lan_event(state, event, payload, payload);
}

void emit_lan_event(const LanLockerState& state, std::string_view event, std::string_view payload,
                    std::string_view stream_payload) {
  // The listener gets `payload` and the stream gets `stream_payload`. The send's result is
  // ignored, so with no subscriber the record is dropped.
  invoke_event_listener(state, event, payload);
  (void)state.sseTx.send(sse_record(lan_stream_name(event), stream_payload));
}

void spawn_locker_task(asio::awaitable<void> task, std::string name) {
  runtime::Runtime* current = runtime::Runtime::current();
  // Outside any runtime the task goes to the shared one.
  runtime::spawn(current != nullptr ? *current : runtime::shared(), std::move(task), std::move(name));
}

// The loop is spawned on the listener's executor, where its acceptor lives.
void spawn_accept_loop(asio::awaitable<void> task, const asio::any_io_executor& listener_executor) {
  runtime::Runtime* current = runtime::Runtime::current();
  (current != nullptr ? *current : runtime::shared()).spawn_on(listener_executor, std::move(task), "lan accept loop");
}

void spawn_connection_task(asio::awaitable<void> task) { spawn_locker_task(std::move(task), "lan connection"); }

}  // namespace app_lib::lan_storage
