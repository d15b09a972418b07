// The sign-in listener on loopback with a headless application: results, refusals, replacement, cancel,
// the time limit, slow and idle clients.
#include "oauth/listener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>

#include "oauth/callback.hpp"
#include "shell/harness.hpp"
#include "support/fixed_ports.hpp"
#include "support/manual_time.hpp"
#include "support/other_user.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace app_lib::oauth;
using namespace std::chrono_literals;
using shell::Json;
using testsupport::http_exchange;
using testsupport::RawClient;

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
}
Json payload(Json user_id, Json secret, Json error, Json state) {
  return {{"user_id", user_id}, {"secret", secret}, {"error", error}, {"state", state}};
}

// One request to a listener that may be gone by now: a refusal or an unfinished reply is no fault here.
void knock(std::uint16_t port, std::string_view request) {
  auto client = RawClient::unconnected();
  if (!client.connect(port)) return;
  client.send(request);
  (void)client.read_to_end();
}

const std::string kBadState =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nInvalid OAuth State Parameter";

// System-chosen ports, so these tests run beside anything else.
OAuthListenerOptions any_port() {
  OAuthListenerOptions o;
  o.port_count = 0;
  return o;
}

class OAuthListenerTest : public testing::Test {
 protected:
  void SetUp() override { start_app(shelltest::two_windows()); }
  void TearDown() override { cancel_oauth_listener(); }

  void start_app(shell::Context context) { h_.start(shell::Builder(), std::move(context)); }

  std::uint16_t start(std::string state, OAuthListenerOptions o = any_port()) {
    auto port = start_oauth_listener(*h_.app, std::move(state), o);
    if (!port) throw std::runtime_error(port.error());
    return *port;
  }
  std::vector<Json> events() {
    h_.sync();
    std::vector<Json> out;
    for (const auto& e : h_.backend->events("quick-dump"))  // every window hears it; this one always exists
      if (e.name == "oauth-callback") out.push_back(e.payload);
    return out;
  }
  std::vector<Json> wait_events(std::size_t n) {
    testsupport::wait_until([&] { return events().size() >= n; });
    return events();
  }
  static bool closes(std::uint16_t port) {
    return testsupport::wait_until([&] { return testsupport::loopback_port_refuses(port); });
  }
  // The listener has taken every connection made so far off its queue.
  static bool queue_taken(std::uint16_t port) {
    return testsupport::wait_until([&] { return testsupport::accept_queue_length(port) == 0u; });
  }
  std::vector<std::string> main_ops() { return h_.backend->window("main")->ops; }

  shelltest::Harness h_;
};

TEST_F(OAuthListenerTest, ValidCallbackDeliversTheResultBringsMainForwardAndEnds) {
  h_.hooks().set_window_state("main", [](shell::headless::WindowState& w) {
    w.visible = false;
    w.minimized = true;
    w.focused = false;
  });
  const auto port = start("S-1");
  std::string reply;
  ASSERT_NO_THROW(reply = http_exchange(port, get("/callback?state=S-1&userId=U&secret=K")));
  EXPECT_EQ(reply, oauth_page_reply(OAuthPage::Success));

  auto got = wait_events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dump(), payload("U", "K", nullptr, "S-1").dump());  // keys in this order
  EXPECT_EQ(h_.backend->events("main").back().payload, got[0]);
  EXPECT_EQ(main_ops(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  auto main = h_.backend->window("main");
  EXPECT_TRUE(main->visible && !main->minimized && main->focused);
  EXPECT_TRUE(closes(port));  // one result per listener
}

TEST_F(OAuthListenerTest, WindowFailuresAreIgnoredAndEveryStepIsTried) {
  h_.hooks().fail("main:show", "no");
  h_.hooks().fail("main:unminimize", "no");
  const auto port = start("S");
  ASSERT_NO_THROW(http_exchange(port, get("/callback?state=S&error=access_denied")));
  EXPECT_EQ(wait_events(1).size(), 1u);
  EXPECT_TRUE(testsupport::wait_until([&] { return main_ops() == std::vector<std::string>{"set_focus"}; }));
}

TEST(OAuthListenerNoMain, WithoutMainTheResultStillArrives) {
  shelltest::Harness h;
  shell::Context c = shelltest::two_windows();
  c.windows.erase(c.windows.begin());
  h.start(shell::Builder(), c);
  auto port = start_oauth_listener(*h.app, "S", any_port());
  ASSERT_TRUE(port);
  EXPECT_EQ(http_exchange(*port, get("/callback?state=S&userId=U")), oauth_page_reply(OAuthPage::Success));
  EXPECT_TRUE(testsupport::wait_until([&] { return h.backend->events("quick-dump").size() == 1; }));
  cancel_oauth_listener();
}

TEST_F(OAuthListenerTest, RefusedRequestsKeepTheListenerAndTouchNothing) {
  const auto port = start("Secret-State");
  const std::pair<std::string, std::string> cases[] = {
      {get("/callback?userId=U&secret=K"), kBadState},
      {get("/callback?state=secret-state&userId=U"), kBadState},
      {get("/callback?st%61te=Secret-State&userId=U"), kBadState},
      {get("/favicon.ico"), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {get("/"), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"GET\r\n\r\n", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(http_exchange(port, request), reply) << request;
  // A client that closes without sending, and one that sends half a line and then closes, get nothing.
  { RawClient silent(port); }
  RawClient unended(port);
  unended.send("GET /callback?state=Secret-State&userId=U");
  unended.shutdown_write();  // the end of the client's side ends the line
  EXPECT_EQ(unended.read_to_end(), oauth_page_reply(OAuthPage::Success));
  auto got = wait_events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], payload("U", nullptr, nullptr, "Secret-State"));
  EXPECT_EQ(main_ops(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));  // once, for the result
}

TEST_F(OAuthListenerTest, StateOnlyGivesTheIncompletePageAndNullValues) {
  const auto port = start("S");
  EXPECT_EQ(http_exchange(port, get("/callback/?state=S")), oauth_page_reply(OAuthPage::Incomplete));
  auto got = wait_events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], payload(nullptr, nullptr, nullptr, "S"));
  EXPECT_TRUE(closes(port));
}

TEST_F(OAuthListenerTest, ANewStartReplacesTheRunningListenerQuietly) {
  const auto first = start("A");
  const auto second = start("B");
  EXPECT_TRUE(closes(first));
  EXPECT_EQ(http_exchange(second, get("/callback?state=A&userId=U")), kBadState);  // the old state is gone
  EXPECT_EQ(http_exchange(second, get("/callback?state=B&userId=U")), oauth_page_reply(OAuthPage::Success));
  auto got = wait_events(1);
  ASSERT_EQ(got.size(), 1u);  // nothing from the replaced listener
  EXPECT_EQ(got[0]["state"], "B");
}

TEST_F(OAuthListenerTest, CancelEndsTheListenerAndAClientWaitingOnItWithoutAWord) {
  cancel_oauth_listener();  // nothing runs: nothing happens, twice
  cancel_oauth_listener();
  auto o = any_port();
  o.read_limit = 60s;  // only the cancel can end this client's wait
  const auto port = start("S", o);
  RawClient idle(port);
  idle.send("GET /callback?state=S&us");
  ASSERT_TRUE(queue_taken(port));
  cancel_oauth_listener();
  EXPECT_EQ(idle.read_to_end(), "");  // closed unanswered
  EXPECT_TRUE(closes(port));
  cancel_oauth_listener();
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(main_ops().empty());
}

TEST_F(OAuthListenerTest, EmptyStateIsRefusedAfterTheRunningListenerWasStopped) {
  const auto port = start("S");
  auto refused = start_oauth_listener(*h_.app, "", any_port());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "OAuth state must not be empty");
  EXPECT_TRUE(closes(port));
  EXPECT_TRUE(events().empty());
}

TEST_F(OAuthListenerTest, TheTimeLimitIsFiveMinutesUnlessSetAndNoneWithoutAListener) {
  EXPECT_EQ(OAuthListenerOptions{}.time_limit, std::chrono::seconds(300));
  EXPECT_EQ(OAuthListenerOptions{}.max_connections, 128u);
  EXPECT_FALSE(oauth_listener_deadline());
  auto o = any_port();
  o.time_limit = 7s;
  auto time = std::make_shared<testsupport::ManualTimeSource>();
  time->advance(1h);
  o.time = time;
  (void)start("S", o);
  const auto deadline = oauth_listener_deadline();
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline, time->steady_now() + 7s);
  cancel_oauth_listener();
  EXPECT_FALSE(oauth_listener_deadline());
}

TEST_F(OAuthListenerTest, TimeLimitCountsFromTheStartAndEndsWithOneEvent) {
  auto o = any_port();
  o.time_limit = 1s;
  auto time = std::make_shared<testsupport::ManualTimeSource>();
  o.time = time;
  const auto port = start("S", o);
  // Requests keep coming until the limit; none of them moves it.
  for (int i = 0; i < 10; ++i) {
    knock(port, get("/favicon.ico"));
    ASSERT_TRUE(events().empty()) << "after " << i * 100 << " ms";
    time->advance(100ms);
  }
  auto got = wait_events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dump(), payload(nullptr, nullptr, "Sign in timed out after 5 minutes.", "S").dump());
  EXPECT_TRUE(closes(port));
  EXPECT_EQ(events().size(), 1u);
  EXPECT_TRUE(main_ops().empty());
}

TEST_F(OAuthListenerTest, TimeLimitEndsAClientThatSendsNothing) {
  auto o = any_port();
  o.time_limit = 300ms;
  o.read_limit = 60s;
  auto time = std::make_shared<testsupport::ManualTimeSource>();
  o.time = time;
  const auto port = start("S", o);
  RawClient idle(port);
  ASSERT_TRUE(time->wait_armed(2));  // the time limit and the client's read limit
  time->advance(300ms);
  EXPECT_EQ(idle.read_to_end(), "");
  EXPECT_EQ(wait_events(1).size(), 1u);
  EXPECT_EQ(events()[0]["error"], "Sign in timed out after 5 minutes.");
}

TEST_F(OAuthListenerTest, AnIdleClientCannotHoldBackTheRealCallback) {
  auto o = any_port();
  o.read_limit = 300ms;
  auto time = std::make_shared<testsupport::ManualTimeSource>();
  o.time = time;
  const auto port = start("S", o);
  RawClient idle(port);
  ASSERT_TRUE(queue_taken(port));  // the listener is busy with the idle client now
  EXPECT_EQ(http_exchange(port, get("/callback?state=S&userId=U&secret=K")), oauth_page_reply(OAuthPage::Success));
  time->advance(300ms);
  EXPECT_EQ(idle.read_to_end(), "");  // closed at its read limit, unanswered
  EXPECT_EQ(wait_events(1).size(), 1u);
}

// A callback line with the right state that never ends is not a result: at the read limit (5 s unless set)
// the client is closed without a reply and nothing reaches the front end; the real callback still counts.
TEST_F(OAuthListenerTest, AnUnendedCallbackLineIsDroppedAtTheReadLimit) {
  EXPECT_EQ(OAuthListenerOptions{}.read_limit, std::chrono::seconds(5));
  auto o = any_port();
  o.read_limit = 300ms;
  auto time = std::make_shared<testsupport::ManualTimeSource>();
  o.time = time;
  const auto port = start("S", o);
  RawClient unended(port);
  ASSERT_TRUE(unended.send("GET /callback?code=x&state=S&userId=Early&secret=E"));
  ASSERT_TRUE(time->wait_armed(2));  // the time limit and the client's read limit
  time->advance(300ms);
  EXPECT_EQ(unended.read_to_end(), "");  // closed, not answered
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(main_ops().empty());
  EXPECT_EQ(http_exchange(port, get("/callback?state=S&userId=U&secret=K")), oauth_page_reply(OAuthPage::Success));
  auto got = wait_events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], payload("U", "K", nullptr, "S"));
}

// Connections are served side by side: 61 clients that connect and say nothing (each allowed the full 5 s
// read limit) do not hold back the browser's callback, which is answered within 1 s. When the result ends the
// listener, they are closed unanswered.
TEST_F(OAuthListenerTest, SilentClientsDoNotHoldBackTheCallback) {
  const auto port = start("S");
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 61; ++i) silent.push_back(std::make_unique<RawClient>(port));
  ASSERT_TRUE(queue_taken(port));
  RawClient browser(port);
  ASSERT_TRUE(browser.send(get("/callback?state=S&userId=U&secret=K")));
  EXPECT_EQ(browser.read_to_end(1s), oauth_page_reply(OAuthPage::Success)) << "not served within 1 s";
  auto got = wait_events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], payload("U", "K", nullptr, "S"));
  for (auto& client : silent) EXPECT_EQ(client->read_to_end(), "");
  EXPECT_TRUE(closes(port));
}

// Two valid callbacks whose request lines end at the same moment are both answered as they come, but only one
// result is taken: one event, round after round, whichever of the two is served first.
TEST_F(OAuthListenerTest, TwoValidCallbacksAtOnceGiveOneEvent) {
  constexpr std::size_t kRounds = 20;
  for (std::size_t round = 1; round <= kRounds; ++round) {
    const std::string state = "S-" + std::to_string(round);
    const auto port = start(state);
    const std::string request = get("/callback?state=" + state + "&userId=U&secret=K");
    const auto line_end = request.find('\n');
    RawClient a(port), b(port);
    ASSERT_TRUE(a.send(request.substr(0, line_end)) && b.send(request.substr(0, line_end)));
    ASSERT_TRUE(queue_taken(port));
    ASSERT_TRUE(a.send(request.substr(line_end)) && b.send(request.substr(line_end)));
    // Each ends once its connection is through, a result taken or not.
    (void)a.read_to_end();
    (void)b.read_to_end();
    ASSERT_EQ(wait_events(round).size(), round) << "round " << round;
    ASSERT_TRUE(closes(port));
  }
  EXPECT_EQ(events().size(), kRounds);
}

// The connections served at once are bounded: past the cap the next waits in the queue until one ends.
TEST_F(OAuthListenerTest, OpenConnectionsAreCapped) {
  auto o = any_port();
  o.max_connections = 2;
  o.read_limit = 60s;
  const auto port = start("S", o);
  RawClient first(port);
  RawClient second(port);
  ASSERT_TRUE(queue_taken(port));
  RawClient third(port);
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::accept_queue_length(port) == 1u; }));
  EXPECT_TRUE(third.quiet_for(200ms));
  EXPECT_EQ(testsupport::accept_queue_length(port), 1u);  // still waiting
  first.send(get("/favicon.ico"));
  EXPECT_EQ(first.read_to_end(), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(queue_taken(port));  // one ended: the third is taken
  third.send(get("/callback?state=S&userId=U"));
  EXPECT_EQ(third.read_to_end(), oauth_page_reply(OAuthPage::Success));
  EXPECT_EQ(second.read_to_end(), "");
}

// Any user of the machine can connect to the listener. Another user holding every connection it may, silent
// for the whole read limit, leaves the places of the user's own browser: its callback is answered at once.
TEST_F(OAuthListenerTest, AnotherUserCannotHoldEveryPlace) {
  std::string why;
  const auto uid = testsupport::unused_uid(&why);
  if (!uid) GTEST_SKIP() << why;
  auto o = any_port();
  o.max_connections = 32;  // another user's share: 2
  o.read_limit = 60s;
  const auto port = start("S", o);
  testsupport::OtherUser other(*uid, testsupport::hold_tcp_connections(port, 40, ""));
  ASSERT_TRUE(other.started());
  // All made; past the share each is closed unanswered.
  const auto report = other.report([](const std::string& r) { return std::count(r.begin(), r.end(), 'x') >= 38; });
  EXPECT_EQ(std::count(report.begin(), report.end(), 'o'), 40) << report;
  EXPECT_EQ(std::count(report.begin(), report.end(), 'x'), 38) << report;
  RawClient browser(port);
  ASSERT_TRUE(browser.send(get("/callback?state=S&userId=U&secret=K")));
  EXPECT_EQ(browser.read_to_end(1s), oauth_page_reply(OAuthPage::Success)) << "not served within 1 s";
  // The result ended the listener, and the two it held with it.
  const auto ended = other.report([](const std::string& r) { return std::count(r.begin(), r.end(), 'x') >= 40; });
  EXPECT_EQ(std::count(ended.begin(), ended.end(), 'x'), 40) << ended;
}

TEST_F(OAuthListenerTest, ARequestInSeveralPiecesIsJudgedWhole) {
  const auto port = start("S");
  const std::string secret = "K" + std::string(3000, 's') + "-end";
  const std::string request = get("/callback?state=S&userId=U&secret=" + secret);
  RawClient client(port);
  client.send(request.substr(0, 40));
  EXPECT_TRUE(client.quiet_for(300ms));  // waits for the rest instead of judging the first piece
  client.send(request.substr(40, 2000));
  client.send(request.substr(2040));
  EXPECT_EQ(client.read_to_end(), oauth_page_reply(OAuthPage::Success));
  auto got = wait_events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["secret"], secret);  // never a shortened one
}

TEST_F(OAuthListenerTest, ARequestLineBeyondTheBoundIsRefusedAndTheListenerGoesOn) {
  const auto port = start("S");
  const std::string too_long = get("/callback?state=S&userId=U&secret=" + std::string(kRequestLineLimit, 'k'));
  EXPECT_EQ(http_exchange(port, too_long),
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The longest line that fits, with a head well past the bound behind it.
  std::string line = "GET /callback?state=S&userId=U&secret=";
  line += std::string(kRequestLineLimit - line.size() - std::string(" HTTP/1.1\r\n").size(), 'k');
  line += " HTTP/1.1\r\n";
  ASSERT_EQ(line.size(), kRequestLineLimit);
  const std::string head = line + "Cookie: " + std::string(20000, 'c') + "\r\n\r\n";
  EXPECT_EQ(http_exchange(port, head), oauth_page_reply(OAuthPage::Success));
  auto got = wait_events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["secret"], line.substr(38, line.size() - 38 - 11));
}

// File descriptors run out: a start fails with the system's words (after stopping the running listener), and
// accepting fails until they are back, without ending the listener.
class NoNewDescriptors {
 public:
  // Descriptor 0 stays in use, so a limit of one leaves no number free and still lets poll() watch one socket.
  NoNewDescriptors() {
    if (::fcntl(0, F_GETFD) == -1) (void)::open("/dev/null", O_RDONLY);
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit none = saved_;
    none.rlim_cur = 1;
    setrlimit(RLIMIT_NOFILE, &none);
  }
  ~NoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(OAuthListenerTest, RunningOutOfDescriptors) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers read memory through a pipe of their own when they check a type; without descriptors those
  // checks fail and are reported as faults.
  GTEST_SKIP() << "descriptor exhaustion and the sanitizers do not mix";
#endif
  const auto first = start("S");
  {
    NoNewDescriptors none;
    auto failed = start_oauth_listener(*h_.app, "T", any_port());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to bind local OAuth listener: Too many open files");
  }
  EXPECT_TRUE(closes(first));

  const auto port = start("S");
  auto client = RawClient::unconnected();
  {
    NoNewDescriptors none;
    ASSERT_TRUE(client.connect(port));
    client.send(get("/callback?state=S&userId=U"));
    EXPECT_TRUE(client.quiet_for(200ms));  // accept fails meanwhile; the listener waits and tries again
  }
  EXPECT_EQ(client.read_to_end(), oauth_page_reply(OAuthPage::Success));
  EXPECT_EQ(wait_events(1).size(), 1u);
}

// The fixed port range; these tests hold the lock "ports_14251_14260" and need every port of it.
class OAuthFixedPorts : public OAuthListenerTest {
 protected:
  void SetUp() override {
    SKIP_WHEN_PORTS_TAKEN(testsupport::taken_port(testsupport::port_range(14251, 14260)));
    OAuthListenerTest::SetUp();
  }
};

TEST_F(OAuthFixedPorts, FirstFreePortOfTheRangeElseOneTheSystemChooses) {
  const auto first = start("S", {});
  EXPECT_EQ(first, 14251);
  const auto second = start("S", {});  // the first may still hold 14251
  EXPECT_GE(second, 14251);
  EXPECT_LE(second, 14252);
  EXPECT_EQ(http_exchange(second, get("/callback?state=S&userId=U")), oauth_page_reply(OAuthPage::Success));
  EXPECT_TRUE(closes(first));
  EXPECT_TRUE(closes(second));

  // Every port of the range taken by someone else.
  asio::io_context io;
  std::vector<asio::ip::tcp::acceptor> taken;
  for (std::uint16_t p = 14251; p <= 14260; ++p) {
    taken.emplace_back(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), p));
  }
  const auto other = start("S", {});
  EXPECT_TRUE(other < 14251 || other > 14260) << other;
  EXPECT_EQ(http_exchange(other, get("/callback?state=S&userId=U")), oauth_page_reply(OAuthPage::Success));
  EXPECT_EQ(wait_events(2).size(), 2u);
}

}  // namespace
