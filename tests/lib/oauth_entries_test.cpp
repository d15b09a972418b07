// The sign-in listener's rows through the dispatcher on a headless app. The real start binds the fixed range,
// so these tests hold the lock "ports_14251_14260" and need a port of it.
#include <gtest/gtest.h>

#include "lib/dispatcher.hpp"
#include "oauth/listener.hpp"
#include "shell/harness.hpp"
#include "support/fixed_ports.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace app_lib;
using shell::Json;

using shelltest::call_from_main;

// SetUp skips the test when every port from 14251 to 14260 is taken, and TearDown cancels the
// listener so the next test can bind again.
class OAuthEntriesTest : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_WHEN_PORTS_TAKEN(testsupport::all_taken(testsupport::port_range(14251, 14260)));
    shell::Builder b;
    b.invoke_handler(invoke_handler);
    h_.start(std::move(b), shelltest::two_windows());
  }
  void TearDown() override { oauth::cancel_oauth_listener(); }
  shell::Reply send(shell::Invoke c) { return h_.invoke(std::move(c)); }
  shelltest::Harness h_;
};

// A successful start replies with the bound port as an unsigned number inside the fixed range.
TEST_F(OAuthEntriesTest, SignInThroughTheCommandRows) {
  auto started = send(call_from_main("start_oauth_listener", Json{{"state", "S"}}));
  ASSERT_TRUE(started.ok) << started.value;
  ASSERT_TRUE(started.value.is_number_unsigned());
  const auto port = started.value.get<std::uint16_t>();
  EXPECT_GE(port, 14251);
  EXPECT_LE(port, 14260);
  // The command gives the listener five minutes, counted from its start.
  const auto deadline = oauth::oauth_listener_deadline();
  ASSERT_TRUE(deadline);
  const auto left = *deadline - std::chrono::steady_clock::now();
  // The 290-second lower bound leaves ten seconds for the time between the start and this check.
  EXPECT_GT(left, std::chrono::seconds(290));
  EXPECT_LE(left, std::chrono::seconds(300));

  // A call the bridge refuses leaves the running listener alone.
  struct Case {
    shell::Invoke in;
    std::string error;
  } refused[] = {
      {call_from_main("start_oauth_listener"),
       "invalid args `state` for command `start_oauth_listener`: command start_oauth_listener missing required key "
       "state"},
      {call_from_main("start_oauth_listener", Json{{"state", 5}}),
       "invalid args `state` for command `start_oauth_listener`: invalid type: integer `5`, expected a string"},
      {call_from_main("start_oauth_listener", Json{{"state", nullptr}}),
       "invalid args `state` for command `start_oauth_listener`: invalid type: null, expected a string"},
      {call_from_main("start_oauth_listener", Json{{"state", ""}}), "OAuth state must not be empty"},
  };
  // The last case is left out here: the empty state stops the listener, so it is sent only at the
  // end.
  for (std::size_t i = 0; i + 1 < std::size(refused); ++i) {
    auto r = send(std::move(refused[i].in));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(refused[i].error));
  }
  std::string reply;
  ASSERT_NO_THROW(reply = testsupport::http_exchange(port, "GET /callback?state=S&userId=U HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(testsupport::wait_until([&] { return !h_.backend->events("main").empty(); }));
  h_.sync();
  // Comparing the dumped text also checks the key order of the payload and that secret and error
  // are null.
  EXPECT_EQ(h_.backend->events("main")[0].payload.dump(), R"({"user_id":"U","secret":null,"error":null,"state":"S"})");

  // The empty state stops the running listener first.
  started = send(call_from_main("start_oauth_listener", Json{{"state", "T"}}));
  ASSERT_TRUE(started.ok);
  auto empty = send(std::move(refused[3].in));
  EXPECT_EQ(empty.value, Json(refused[3].error));
  // The empty state is refused, yet the listener started with "T" stops, shown by its port
  // refusing connections.
  EXPECT_TRUE(
      testsupport::wait_until([&] { return testsupport::loopback_port_refuses(started.value.get<std::uint16_t>()); }));
}

// Cancel accepts an empty object, an object with a key, an array and raw bytes, and replies null
// each time, also after the listener is already gone.
TEST_F(OAuthEntriesTest, SignInCancelTakesAnyArgumentsAndRepliesNull) {
  auto started = send(call_from_main("start_oauth_listener", Json{{"state", "S"}}));
  ASSERT_TRUE(started.ok);
  for (auto body : std::vector<std::variant<Json, std::vector<std::uint8_t>>>{
           Json::object(), Json{{"x", 1}}, Json::array(), std::vector<std::uint8_t>{1, 2}}) {
    auto r = send(call_from_main("cancel_oauth_listener", std::move(body)));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, Json(nullptr));
  }
  EXPECT_TRUE(
      testsupport::wait_until([&] { return testsupport::loopback_port_refuses(started.value.get<std::uint16_t>()); }));
  h_.sync();
  // Cancelling sends no event to the main window.
  EXPECT_TRUE(h_.backend->events("main").empty());
}

}  // namespace
