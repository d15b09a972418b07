// The locker's command rows through the dispatcher (folders, server, pairing administration), and the setup
// hook's listener, on a headless app.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <fstream>

#include "lan_storage/host/path_safety.hpp"
#include "lan_storage/state.hpp"
#include "lib/dispatcher.hpp"
#include "lib/setup.hpp"
#include "shell/harness.hpp"
#include "support/platform/fake_process_runner.hpp"
#include "support/quiet_discovery.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace app_lib;
using lan_storage::LanLockerState;
using shell::Json;
namespace fs = std::filesystem;

shell::Invoke call(std::string name, Json args = Json::object()) {
  shell::Invoke i;
  i.name = std::move(name);
  i.body = std::move(args);
  i.window_label = "main";
  return i;
}

class LanEntriesTest : public testing::Test {
 protected:
  void start(bool poison_listener_slot = false) {
    fs::create_directories(share_ / "Sub");
    std::ofstream(share_ / "Sub" / "a.txt") << "abc";
    shell::Context c = shelltest::two_windows();
    c.default_window_icon = shell::Image{std::vector<std::uint8_t>(32 * 32 * 4, 200), 32, 32};
    shell::Builder b;
    b.manage<LanLockerState>(lan_storage::LanLockerOptions{
        .clock = nullptr,
        .walk_node_limit = lan_storage::kDefaultWalkNodeLimit,
        // Never due: the notifier these mounts start stays idle.
        .notifier_schedule = [] { return std::make_unique<NeverDue>(); },
        .picker = {.tool = "picker", .runner = picker_},
        .random = nullptr,
        .server = {.default_port = 0},  // mounting starts the server: never on the fixed port here
        .discovery = testsupport::quiet_discovery()});
    b.invoke_handler(invoke_handler);
    b.setup([this, poison_listener_slot](shell::App& app) {
      if (poison_listener_slot) {
        try {
          auto g = app.state<LanLockerState>().eventListener->lock();
          throw std::runtime_error("x");
        } catch (const std::runtime_error&) {
        }
      }
      SetupOptions o;
      o.sleep = [](std::chrono::nanoseconds) {};
      o.register_schemes = [](const shell::App&, const std::vector<std::string>&) {};
      return setup_hook(app, o);
    });
    h_.start(std::move(b), c);
    h_.sync();
  }
  shell::Reply send(shell::Invoke c) {
    auto f = h_.backend->invoke(std::move(c));
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("no reply");
    return f.get();
  }
  std::vector<shell::headless::RecordedEvent> events(std::size_t n) {
    testsupport::wait_until([&] { return h_.backend->events("main").size() >= n; });
    h_.sync();
    return h_.backend->events("main");
  }
  LanLockerState& state() { return h_.app->state<LanLockerState>(); }

  struct NeverDue final : lan_storage::NotifierSchedule {
    bool is_due(std::uint64_t tick) const override { return tick == 0; }
    asio::awaitable<void> until(std::uint64_t tick) override {
      if (tick == 0) co_return;
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
      co_await forever.async_wait(asio::use_awaitable);
    }
  };

  testsupport::TempDir tmp_;
  fs::path share_ = tmp_ / "Share";
  std::shared_ptr<testsupport::FakeProcessRunner> picker_ = std::make_shared<testsupport::FakeProcessRunner>();
  shelltest::Harness h_;
};

TEST_F(LanEntriesTest, MountListTreeUnmountThroughTheDispatcher) {
  start();
  auto mounted = send(call("lan_mount_folder", {{"path", share_.string()}, {"label", nullptr}}));
  ASSERT_TRUE(mounted.ok) << mounted.value.dump();
  const std::string canonical = lan_storage::canonical_path(share_.string()).value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : mounted.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "path", "mountedAt", "fileCount", "totalSize", "lastMtime",
                                            "fingerprintHash"}));
  EXPECT_EQ(mounted.value["label"], "Share");
  EXPECT_EQ(mounted.value["path"], canonical);
  EXPECT_EQ(mounted.value["fileCount"], 1);
  const std::string id = mounted.value["id"];

  // The front end gets the record's JSON text as a string, through the listener the setup hook installed.
  auto seen = events(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "lan-mounts-changed");
  EXPECT_EQ(seen[0].payload, Json(mounted.value.dump()));

  auto listed = send(call("lan_list_mounted_folders", Json::array()));
  EXPECT_EQ(listed.value, Json::array({mounted.value}));

  auto tree = send(call("lan_get_folder_tree", {{"mountId", id}}));
  ASSERT_TRUE(tree.ok) << tree.value.dump();
  EXPECT_EQ(tree.value["mountId"], id);
  EXPECT_EQ(tree.value["label"], "Share");
  EXPECT_EQ(tree.value["root"]["children"][0]["path"], "Sub");
  EXPECT_EQ(tree.value["root"]["children"][0]["children"][0]["path"], "Sub/a.txt");

  auto notified = send(call("lan_notify_folder_change", {{"mountId", "anything"}}));
  EXPECT_TRUE(notified.ok);
  EXPECT_EQ(notified.value, Json(nullptr));

  EXPECT_EQ(send(call("lan_unmount_folder", {{"mountId", id}})).value, Json(true));
  EXPECT_EQ(send(call("lan_unmount_folder", {{"mountId", id}})).value, Json(false));
  EXPECT_EQ(send(call("lan_get_folder_tree", {{"mountId", id}})).value, Json("Mount not found"));
  EXPECT_EQ(send(call("lan_list_mounted_folders")).value, Json::array());

  seen = events(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].name, "lan-folder-updated");
  EXPECT_EQ(seen[1].payload, Json(R"({"action":"refresh","mountId":"anything"})"));
  EXPECT_EQ(seen[2].payload, Json(R"({"unmounted":")" + id + R"("})"));
}

TEST_F(LanEntriesTest, ArgumentAndCommandErrors) {
  start();
  struct Case {
    shell::Invoke in;
    std::string error;
  } cases[] = {
      {call("lan_mount_folder"),
       "invalid args `path` for command `lan_mount_folder`: command lan_mount_folder missing required key path"},
      {call("lan_mount_folder", {{"path", share_.string()}, {"label", 5}}),
       "invalid args `label` for command `lan_mount_folder`: invalid type: integer `5`, expected a string"},
      {call("lan_mount_folder", {{"path", (tmp_ / "nope").string()}}), "Selected folder does not exist on disk"},
      {call("lan_mount_folder", {{"path", "/"}}),
       "Security Error: Mounting raw drive roots (e.g. C:\\) is strictly prohibited"},
      {call("lan_unmount_folder", {{"mountId", 1}}),
       "invalid args `mountId` for command `lan_unmount_folder`: invalid type: integer `1`, expected a string"},
      {call("lan_get_folder_tree"),
       "invalid args `mountId` for command `lan_get_folder_tree`: command lan_get_folder_tree missing required key "
       "mountId"},
      {call("lan_get_folder_tree", {{"mountId", "mount_1"}}), "Mount not found"},
      {call("lan_notify_folder_change"),
       "invalid args `mountId` for command `lan_notify_folder_change`: command lan_notify_folder_change missing "
       "required key mountId"},
      {call("lan_start_server", {{"port", 70000}}),
       "invalid args `port` for command `lan_start_server`: invalid value: integer `70000`, expected u16"},
      {call("lan_start_server", {{"port", "42880"}}),
       "invalid args `port` for command `lan_start_server`: invalid type: string \"42880\", expected u16"},
      {call("lan_set_auth_mode"),
       "invalid args `mode` for command `lan_set_auth_mode`: command lan_set_auth_mode missing required key mode"},
      {call("lan_set_auth_mode", {{"mode", "Open"}}), "Auth mode must be 'pin' or 'open'"},
      {call("lan_set_auth_mode", {{"mode", "open"}}),
       "Security Error: Open mode is disabled for external LAN interfaces. PIN pairing is required."},
      {call("lan_reject_pair_request"),
       "invalid args `peerId` for command `lan_reject_pair_request`: command lan_reject_pair_request missing required "
       "key peerId"},
      {call("lan_revoke_peer", {{"peerId", 7}}),
       "invalid args `peerId` for command `lan_revoke_peer`: invalid type: integer `7`, expected a string"},
      {call("lan_request_pair", {{"hostIp", "127.0.0.1"}}),
       "invalid args `port` for command `lan_request_pair`: command lan_request_pair missing required key port"},
      {call("lan_verify_pair", {{"hostIp", "127.0.0.1"}, {"port", "42880"}, {"targetPeerId", "p"}, {"pin", "1"}}),
       "invalid args `port` for command `lan_verify_pair`: invalid type: string \"42880\", expected u16"},
      {call("lan_verify_pair", {{"hostIp", "127.0.0.1"}, {"port", 42880}, {"targetPeerId", "p"}}),
       "invalid args `pin` for command `lan_verify_pair`: command lan_verify_pair missing required key pin"},
      {call("lan_fetch_peer_tree", {{"hostIp", "127.0.0.1"}, {"port", 42880}, {"mountId", "m"}}),
       "invalid args `targetPeerId` for command `lan_fetch_peer_tree`: command lan_fetch_peer_tree missing required "
       "key targetPeerId"},
      {call("lan_fetch_peer_mounts", {{"hostIp", "127.0.0.1"}, {"port", 1023}, {"targetPeerId", nullptr}}),
       "Access denied: Connection to privileged port 1023 is blocked for security"},
  };
  for (auto& c : cases) {
    const std::string name = c.in.name;
    auto r = send(std::move(c.in));
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, Json(c.error)) << name;
  }
}

TEST_F(LanEntriesTest, PoisonedTableRejectsWithTheLockText) {
  start();
  try {
    auto g = state().mounts->write();
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  const Json poisoned("poisoned lock: another task failed inside");
  EXPECT_EQ(send(call("lan_list_mounted_folders")).value, poisoned);
  EXPECT_EQ(send(call("lan_unmount_folder", {{"mountId", "m"}})).value, poisoned);
  EXPECT_EQ(send(call("lan_mount_folder", {{"path", share_.string()}})).value, poisoned);
}

TEST_F(LanEntriesTest, PickFolderTakesAnyBody) {
  start();
  picker_->push_result(testsupport::FakeProcessRunner::exited(0, " /srv/chosen \n"));
  picker_->push_result(testsupport::FakeProcessRunner::exited(1));
  picker_->push_start_error("failed to start picker: No such file or directory");
  auto bytes = call("lan_pick_folder");
  bytes.body = std::vector<std::uint8_t>{1, 2, 3};
  EXPECT_EQ(send(std::move(bytes)).value, Json("/srv/chosen"));
  auto cancelled = send(call("lan_pick_folder", Json::array()));
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, Json(nullptr));
  auto failed = send(call("lan_pick_folder"));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, Json("Failed to open folder picker: No such file or directory"));
  ASSERT_EQ(picker_->calls().size(), 3u);
  EXPECT_EQ(picker_->calls()[0].program, "picker");
}

TEST_F(LanEntriesTest, SetupHookLeavesAPoisonedListenerSlotAlone) {
  start(/*poison_listener_slot=*/true);
  auto slot = state().eventListener->lock();
  ASSERT_FALSE(slot);
  EXPECT_FALSE(*slot.error().get());             // nothing stored
  EXPECT_TRUE(**state().discoveryStop->lock());  // discovery started all the same
}

TEST_F(LanEntriesTest, DiscoveryStartsOnceAndItsListStartsEmpty) {
  start();
  auto receivers = [this] { return (**state().discoveryStop->lock())->receiver_count(); };
  EXPECT_EQ(receivers(), 2u);  // the setup hook started the listener and the sender
  auto again = send(call("lan_init_discovery"));
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.value, Json(nullptr));
  EXPECT_EQ(receivers(), 2u);
  EXPECT_EQ(send(call("lan_get_discovered_peers")).value, Json::array());
}

TEST_F(LanEntriesTest, StartInfoAuthModeAndStop) {
  start();
  auto started = send(call("lan_start_server", {{"port", 0}}));
  ASSERT_TRUE(started.ok) << started.value.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : started.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"isRunning", "port", "boundAddress", "peerId", "deviceName", "mountsCount",
                                            "authMode"}));
  EXPECT_EQ(started.value["isRunning"], true);
  const std::uint16_t port = started.value["port"];
  EXPECT_NE(port, 0);
  EXPECT_EQ(send(call("lan_get_server_info")).value, started.value);
  EXPECT_TRUE(testsupport::http_exchange(port, "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK"));

  auto pin = send(call("lan_set_auth_mode", {{"mode", "pin"}}));
  EXPECT_TRUE(pin.ok);
  EXPECT_EQ(pin.value, Json(nullptr));
  auto seen = events(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "lan-auth-mode-changed");
  EXPECT_EQ(seen[0].payload, Json("{}"));

  auto stopped = send(call("lan_stop_server"));
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value, Json(nullptr));
  EXPECT_EQ(send(call("lan_get_server_info")).value["isRunning"], false);
}

// A pairing over the wire: the PIN and the token reach this device's front end (as JSON text), never a stream.
TEST_F(LanEntriesTest, PairingEventsReachTheFrontEndAndTheAdministrationCommands) {
  start();
  auto stream = state().sseTx.subscribe();
  const std::uint16_t port = send(call("lan_start_server", {{"port", nullptr}})).value["port"];
  const std::string body = R"({"peerId":"vorna-42","deviceName":"Tablet"})";
  const std::string asked = testsupport::http_exchange(
      port, "POST /api/pair/request HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
  ASSERT_TRUE(asked.starts_with("HTTP/1.1 200 OK")) << asked;

  auto seen = events(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "lan-pairing-requested");
  ASSERT_TRUE(seen[0].payload.is_string());
  const Json request = Json::parse(seen[0].payload.get<std::string>());
  const auto pending = send(call("lan_get_pending_pair_requests"));
  EXPECT_EQ(pending.value, Json::array({request}));

  const std::string verify = R"({"peerId":"vorna-42","pin":")" + request["pin"].get<std::string>() + R"("})";
  const std::string approved = testsupport::http_exchange(
      port, "POST /api/pair/verify HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(verify.size()) +
                "\r\n\r\n" + verify);
  ASSERT_TRUE(approved.starts_with("HTTP/1.1 200 OK")) << approved;
  seen = events(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].name, "lan-peer-paired");
  const Json peer = Json::parse(seen[1].payload.get<std::string>());
  EXPECT_EQ(send(call("lan_get_authorized_peers")).value, Json::array({peer}));
  EXPECT_EQ(send(call("lan_get_pending_pair_requests")).value, Json::array());

  EXPECT_EQ(send(call("lan_reject_pair_request", {{"peerId", "vorna-42"}})).value, Json(false));
  EXPECT_EQ(send(call("lan_revoke_peer", {{"peerId", "vorna-42"}})).value, Json(true));
  EXPECT_EQ(send(call("lan_get_authorized_peers")).value, Json::array());
  seen = events(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].name, "lan-revocation-check");

  // The stream got the revocation check only.
  std::vector<std::string> records;
  while (auto r = stream.try_recv()) records.push_back(*r);
  EXPECT_EQ(records, std::vector<std::string>{"event: revocation-check\ndata: {}\n\n"});
  EXPECT_EQ(send(call("lan_stop_server")).value, Json(nullptr));
}

}  // namespace
