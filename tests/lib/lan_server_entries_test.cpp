// The locker's server and pairing command rows through the dispatcher, on a headless app: their replies,
// argument errors, and which events reach the front end.
#include <gtest/gtest.h>

#include "lan_storage/state.hpp"
#include "lib/dispatcher.hpp"
#include "lib/setup.hpp"
#include "shell/harness.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace app_lib;
using lan_storage::LanLockerState;
using shell::Json;

// Builds a call as if sent from the "main" window, with an empty object as default arguments, so
// an argument-less call still carries a body and a missing key is reported by the dispatcher's
// argument check.
shell::Invoke call(std::string name, Json args = Json::object()) {
  shell::Invoke i;
  i.name = std::move(name);
  i.body = std::move(args);
  i.window_label = "main";
  return i;
}

class LanServerEntriesTest : public testing::Test {
 protected:
  // Each test gets a fresh app: two windows, a 32x32 RGBA icon (32*32*4 = 4096 bytes), and a
  // locker whose server's default port is 0. The nonzero port checked in StartInfoAuthModeAndStop
  // shows the system picks the port.
  void SetUp() override {
    shell::Context c = shelltest::two_windows();
    c.default_window_icon = shell::Image{std::vector<std::uint8_t>(32 * 32 * 4, 200), 32, 32};
    shell::Builder b;
    b.manage<LanLockerState>(lan_storage::LanLockerOptions{.server = {.default_port = 0}});
    b.invoke_handler(invoke_handler);
    b.setup([](shell::App& app) {
      SetupOptions o;
      // The setup hook is given a sleep that returns at once and a scheme registration that does
      // nothing.
      o.sleep = [](std::chrono::nanoseconds) {};
      o.register_scheme = [](const shell::App&, const std::string&) {};
      return setup_hook(app, o);
    });
    h_.start(std::move(b), c);
    h_.sync();
  }
  // Stops the server after every test, whether or not the test started it; the reply is discarded.
  void TearDown() override { (void)send(call("lan_stop_server")); }
  // Waits at most 20 seconds for the reply and throws "no reply" instead of blocking the test run.
  shell::Reply send(shell::Invoke c) {
    auto f = h_.backend->invoke(std::move(c));
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("no reply");
    return f.get();
  }
  // Waits until at least n events are recorded for "main", then returns the whole list; it is
  // cumulative, so event k of the test is at index k-1.
  std::vector<shell::headless::RecordedEvent> events(std::size_t n) {
    testsupport::wait_until([&] { return h_.backend->events("main").size() >= n; });
    h_.sync();
    return h_.backend->events("main");
  }
  LanLockerState& state() { return h_.app->state<LanLockerState>(); }

  shelltest::Harness h_;
};

// The reply's keys are compared as an ordered list, so their order is checked along with their
// values.
TEST_F(LanServerEntriesTest, StartInfoAuthModeAndStop) {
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
  // A raw GET /health answering 200 shows the reported port really accepts connections.
  EXPECT_TRUE(testsupport::http_exchange(port, "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK"));

  auto pin = send(call("lan_set_auth_mode", {{"mode", "pin"}}));
  EXPECT_TRUE(pin.ok);
  EXPECT_EQ(pin.value, Json(nullptr));
  auto seen = events(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "lan-auth-mode-changed");
  // The payload is the JSON text "{}" carried as a string, not an empty object.
  EXPECT_EQ(seen[0].payload, Json("{}"));

  auto stopped = send(call("lan_stop_server"));
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value, Json(nullptr));
  // Server info still answers once the server is stopped, with isRunning false.
  EXPECT_EQ(send(call("lan_get_server_info")).value["isRunning"], false);
}

// Every case must fail, with ok false and the error text as the reply's string value. 70000 is
// above the u16 maximum of 65535, and "Open" shows the mode check is case-sensitive.
TEST_F(LanServerEntriesTest, ArgumentAndCommandErrors) {
  const struct {
    shell::Invoke in;
    std::string error;
  } cases[] = {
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
  };
  for (auto& c : cases) {
    // The name is copied first because the call is moved into send.
    const std::string name = c.in.name;
    auto r = send(std::move(c.in));
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, Json(c.error)) << name;
  }
}

// A pairing over the wire: the PIN and the token reach this device's front end (as JSON text), never a stream.
TEST_F(LanServerEntriesTest, PairingEventsReachTheFrontEndAndTheAdministrationCommands) {
  // Subscribing before the server starts lets the drain at the end see every record sent during
  // the test.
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
  // The event payload is a string holding JSON, parsed here so it can be compared with the pending
  // list.
  const Json request = Json::parse(seen[0].payload.get<std::string>());
  const auto pending = send(call("lan_get_pending_pair_requests"));
  EXPECT_EQ(pending.value, Json::array({request}));

  // The PIN is taken from the front end's event, so the verify only passes if the event carries
  // the real PIN.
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

  // After approval the request is no longer pending, so rejecting it answers false, while revoking
  // the paired peer answers true.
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
}

}  // namespace
