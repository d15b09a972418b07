// The locker state's construction, its ids and clocks, and how a locker event reaches the front end and the
// event streams.
#include "lan_storage/state.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "locker_support.hpp"
#include "runtime/runtime.hpp"
#include "support/manual_time.hpp"

namespace {

using namespace app_lib::lan_storage;
using lantest::Event;

// The reading is in milliseconds since 1970; a negative value lies before it.
std::shared_ptr<testsupport::ManualTimeSource> clock_at(std::int64_t ms) {
  return std::make_shared<testsupport::ManualTimeSource>(lantest::at_millis(ms));
}

// The first argument is the computer name and the second the host name. A null or invalid UTF-8
// value falls through to the next one, but an empty first name is kept as it is.
TEST(LockerState, DeviceNameIsComputerNameElseHostNameElseWindowsPc) {
  EXPECT_EQ(device_name_from(nullptr), "Windows PC");
  EXPECT_EQ(device_name_from("bad\xff"), "Windows PC");
  EXPECT_EQ(device_name_from("ANN-PC"), "ANN-PC");
  EXPECT_EQ(device_name_from(""), "");
  EXPECT_EQ(device_name_from("ANN-PC", "annbox"), "ANN-PC");
  EXPECT_EQ(device_name_from(nullptr, "annbox"), "annbox");
  EXPECT_EQ(device_name_from("bad\xff", "annbox"), "annbox");
  EXPECT_EQ(device_name_from(nullptr, "bad\xff"), "Windows PC");

  // The value is saved so it can be restored; if it was unset beforehand, it stays unset
  // afterwards.
  const char* saved = std::getenv("COMPUTERNAME");
  const std::string before = saved ? saved : "";
  ::setenv("COMPUTERNAME", "Studio \"7\"", 1);
  EXPECT_EQ(LanLockerState().deviceName, "Studio \"7\"");
  ::unsetenv("COMPUTERNAME");
  char host[256] = {};
  // Passing one byte less than the buffer keeps a terminating zero, even if gethostname truncates
  // without writing one.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // An empty host name falls back to "Windows PC".
  EXPECT_EQ(LanLockerState().deviceName, host[0] ? std::string(host) : std::string("Windows PC"));
  if (saved) ::setenv("COMPUTERNAME", before.c_str(), 1);
}

TEST(LockerState, ConstructionReadsTheClockOnceAndStartsEmpty) {
  LanLockerState state(LanLockerOptions{.clock = clock_at(1'700'000'000'123)});
  // The peer id is "vorna-" followed by the single clock reading, in milliseconds.
  EXPECT_EQ(state.peerId, "vorna-1700000000123");
  auto info = state.serverInfo->read();
  ASSERT_TRUE(info);
  EXPECT_EQ(**info, (ServerInfo{.isRunning = false,
                                .port = 42880,
                                .boundAddress = "0.0.0.0",
                                .peerId = state.peerId,
                                .deviceName = state.deviceName,
                                .mountsCount = 0,
                                .authMode = "pin"}));
  EXPECT_EQ(**state.authMode->read(), "pin");
  EXPECT_TRUE((*state.mounts->read())->empty());
  EXPECT_TRUE((*state.pendingPairs->read())->empty());
  EXPECT_TRUE((*state.authorizedPeers->read())->empty());
  EXPECT_TRUE((*state.peerTokens->read())->empty());
  EXPECT_TRUE((*state.discoveredPeers->read())->empty());
  // Each stop, shutdown and listener slot starts cleared, and no start is in progress.
  EXPECT_FALSE(**state.watcherStop->lock());
  EXPECT_FALSE(**state.serverShutdown->lock());
  EXPECT_FALSE(**state.discoveryStop->lock());
  EXPECT_FALSE(**state.eventListener->lock());
  EXPECT_EQ(state.sseTx.receiver_count(), 0u);
  EXPECT_FALSE(state.startLock->is_locked());
}

// A reading of -5000 ms clamps to 0 for the peer id, the text, the seconds and the first mount id.
// A reading of 1234567 ms gives 1234 seconds, so the fraction is dropped.
TEST(LockerState, ClockReadingsBefore1970AreZero) {
  LanLockerState state(LanLockerOptions{.clock = clock_at(-5'000)});
  EXPECT_EQ(state.peerId, "vorna-0");
  EXPECT_EQ(now_millis_string(state.clock()), "0");
  EXPECT_EQ(unix_now(state.clock()), 0u);
  EXPECT_EQ(state.next_mount_id(), "mount_0");
  testsupport::ManualTimeSource later(lantest::at_millis(1'234'567));
  EXPECT_EQ(now_millis_string(later), "1234567");
  EXPECT_EQ(unix_now(later), 1234u);
}

// Within one millisecond the next free number is taken: 5000, then 5001. Request ids keep a count
// of their own, so one starts at 5000 again. After a 10 ms advance the next id is 5010; after a
// step back to 4000 it is 5011, one past the last id issued.
TEST(LockerState, IdsOfOneMillisecondTakeTheNextFreeOne) {
  auto clock = clock_at(5'000);
  LanLockerState state(LanLockerOptions{.clock = clock});
  EXPECT_EQ(state.next_mount_id(), "mount_5000");
  EXPECT_EQ(state.next_mount_id(), "mount_5001");
  EXPECT_EQ(state.next_request_id(), "req_5000");  // a kind of its own
  clock->advance(std::chrono::milliseconds(10));
  EXPECT_EQ(state.next_mount_id(), "mount_5010");
  clock->set_system(lantest::at_millis(4'000));  // the clock stepping back never repeats an id
  EXPECT_EQ(state.next_mount_id(), "mount_5011");

  // Four threads each take 500 ids; 2000 distinct results show that no id repeats under concurrent
  // calls.
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> made(4);
  for (auto& ids : made)
    threads.emplace_back([&state, &ids] {
      for (int i = 0; i < 500; ++i) ids.push_back(state.next_request_id());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (const auto& ids : made) distinct.insert(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 2000u);
}

// "lan-" is stripped with case sensitivity, and two events also get underscores. Names without the
// full prefix pass through unchanged, and "lan-" alone becomes empty.
TEST(LockerEvents, StreamNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"lan-mounts-changed", "mounts_changed"},
      {"lan-folder-updated", "folder_updated"},
      {"mounts_changed", "mounts_changed"},
      {"folder_updated", "folder_updated"},
      {"lan-auth-mode-changed", "auth-mode-changed"},
      {"lan-revocation-check", "revocation-check"},
      {"lan-pair-request-rejected", "pair-request-rejected"},
      {"lan-", ""},
      {"lan", "lan"},
      {"la", "la"},
      {"other-event", "other-event"},
      {"LAN-x", "LAN-x"},
  };
  for (const auto& [event, stream] : cases) EXPECT_EQ(lan_stream_name(event), stream) << event;
}

// A record has the form "event: <stream>\ndata: <payload>\n\n". A subscriber that joined before
// the listener was installed still gets every later record.
TEST(LockerEvents, EmitReachesTheListenerAndEveryStream) {
  LanLockerState state;
  auto before_listener = state.sseTx.subscribe();
  emit_lan_event(state, "lan-auth-mode-changed", "{}");  // before the setup hook: no listener, still sent
  EXPECT_EQ(lantest::drain(before_listener), std::vector<std::string>{"event: auth-mode-changed\ndata: {}\n\n"});

  lantest::EventLog log;
  log.install(state);
  auto second = state.sseTx.subscribe();
  emit_lan_event(state, "lan-mounts-changed", R"({"unmounted":"mount_1"})");
  emit_lan_event(state, "lan-revocation-check", "");
  EXPECT_EQ(log.events(),
            (std::vector<Event>{{"lan-mounts-changed", R"({"unmounted":"mount_1"})"}, {"lan-revocation-check", ""}}));
  const std::vector<std::string> records{"event: mounts_changed\ndata: {\"unmounted\":\"mount_1\"}\n\n",
                                         "event: revocation-check\ndata: \n\n"};
  EXPECT_EQ(lantest::drain(before_listener), records);
  EXPECT_EQ(lantest::drain(second), records);
}

// After the listener slot is poisoned, emit skips the listener but still broadcasts, and
// invoke_event_listener on its own returns quietly.
TEST(LockerEvents, NoStreamOrAPoisonedListenerSlotNeverFails) {
  LanLockerState state;
  lantest::EventLog log;
  log.install(state);
  emit_lan_event(state, "lan-auth-mode-changed", "{}");  // nobody subscribed: the record is dropped
  EXPECT_EQ(log.size(), 1u);

  lantest::poison(*state.eventListener);
  auto rx = state.sseTx.subscribe();
  emit_lan_event(state, "lan-auth-mode-changed", "{}");
  invoke_event_listener(state, "lan-peers-changed", "");
  EXPECT_EQ(log.size(), 1u);                 // the listener is skipped...
  EXPECT_EQ(lantest::drain(rx).size(), 1u);  // ...but the stream still gets its record
}

// Outside any runtime the task lands on runtime::shared(); inside block_on it lands on the
// caller's runtime rt.
TEST(LockerTasks, SpawnOnTheCallersRuntimeElseTheSharedOne) {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2});
  auto where = [](std::promise<runtime::Runtime*>* p) -> asio::awaitable<void> {
    p->set_value(runtime::Runtime::current());
    co_return;
  };
  std::promise<runtime::Runtime*> from_outside;
  spawn_locker_task(where(&from_outside), "test");
  EXPECT_EQ(from_outside.get_future().get(), &runtime::shared());

  std::promise<runtime::Runtime*> from_inside;
  // The coroutine lambda captures nothing and takes w and p as parameters, because parameters are
  // copied into the coroutine frame, while captures would dangle once the temporary lambda object
  // is gone.
  runtime::block_on(rt, [](decltype(where) w, std::promise<runtime::Runtime*>* p) -> asio::awaitable<void> {
    spawn_connection_task(w(p));
    co_return;
  }(where, &from_inside));
  EXPECT_EQ(from_inside.get_future().get(), &rt);
}

}  // namespace
