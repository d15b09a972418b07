// The pairing routes as functions of a body, a caller address, a fake clock and a fake random source.
#include "lan_storage/server/pairing.hpp"

#include "lan_storage/server/gate.hpp"
#include "lan_storage/server/pair_admin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../locker_support.hpp"
#include "support/fake_random.hpp"
#include "support/manual_time.hpp"

namespace {

using namespace app_lib::lan_storage;
using lantest::Event;

constexpr std::string_view kHere = "127.0.0.1";

// Thread-safe bytes 0, 1, 2... across fills, so every PIN and token differs and is known in advance.
class SequenceRandom final : public util::Random {
 public:
  std::expected<void, std::string> fill(std::span<std::byte> out) override {
    if (fail) return std::unexpected(std::string("no entropy"));
    for (auto& b : out) b = static_cast<std::byte>(next.fetch_add(1) & 0xff);
    return {};
  }
  std::atomic<unsigned> next{0};
  std::atomic<bool> fail{false};
};

class PairingTest : public testing::Test {
 protected:
  PairingTest() { log_.install(state_); }

  PairingParts parts() {
    return PairingParts{*state_.pendingPairs, *state_.authorizedPeers, *state_.eventListener, *state_.server_env()};
  }
  JsonReply request(std::string_view peer, std::string_view name, std::string_view from = kHere) {
    Json body = Json::object();
    body["peerId"] = peer;
    body["deviceName"] = name;
    return pair_request_route(parts(), json_text(body), from);
  }
  JsonReply verify(std::string_view peer, std::string_view pin, std::string_view from = kHere) {
    Json body = Json::object();
    body["peerId"] = peer;
    body["pin"] = pin;
    return pair_verify_route(parts(), json_text(body), from);
  }
  PendingPairRequest pending(const std::string& peer) { return (*state_.pendingPairs->read())->at(peer).request; }
  void advance(std::int64_t seconds) { clock_->advance(std::chrono::seconds(seconds)); }

  std::shared_ptr<testsupport::ManualTimeSource> clock_ =
      std::make_shared<testsupport::ManualTimeSource>(lantest::at_millis(1'700'000'000'000));
  std::shared_ptr<SequenceRandom> random_ = std::make_shared<SequenceRandom>();
  LanLockerState state_{LanLockerOptions{.clock = clock_, .random = random_}};
  lantest::EventLog log_;
};

const JsonReply kNew{
    200,
    R"({"status":"pending","message":"Pairing requested. Please enter the 6-digit PIN displayed on the host device."})"};
const JsonReply kActive{
    200,
    R"({"status":"pending","message":"Pairing request active. Please enter the PIN already displayed on the host device."})"};
const JsonReply kBadPin{401, R"({"error":"Invalid or expired PIN code"})"};

TEST(PairingSecrets, PinAndTokenForms) {
  // Little-endian 4 bytes modulo 900000 plus 100000: bytes 1 0 0 0 give 100001; ff ff ff ff give 267295.
  struct Fixed final : util::Random {
    std::expected<void, std::string> fill(std::span<std::byte> out) override {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes[i % bytes.size()];
      return {};
    }
    std::vector<std::byte> bytes;
  } fixed;
  fixed.bytes = {std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0}};
  EXPECT_EQ(generate_pin(fixed), "100001");
  fixed.bytes = {std::byte{0xff}};
  EXPECT_EQ(generate_pin(fixed), "267295");
  fixed.bytes = {std::byte{0xAB}, std::byte{0x0C}};
  const std::string token = generate_peer_token(fixed).value();
  std::string hex;
  for (int i = 0; i < 12; ++i) hex += "ab0c";
  EXPECT_EQ(token, "vorna_tok_" + hex);
  EXPECT_EQ(token.size(), 58u);

  testsupport::FailingRandom failing;
  EXPECT_FALSE(generate_pin(failing));
  EXPECT_FALSE(generate_peer_token(failing));
}

TEST(PairingSecrets, PinComparisonAndTexts) {
  EXPECT_TRUE(pins_match("123456", "123456"));
  EXPECT_FALSE(pins_match("123457", "123456"));
  EXPECT_FALSE(pins_match("0123456", "123456"));
  EXPECT_FALSE(pins_match("", "123456"));
  EXPECT_TRUE(is_valid_pair_text(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_pair_text(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_pair_text(""));
}

TEST_F(PairingTest, PinFlowIssuesATokenAndRaisesBothEventsToTheListenerOnly) {
  auto stream = state_.sseTx.subscribe();  // an event stream open during the whole pairing
  EXPECT_EQ(request("  vorna-1  ", " Laptop "), kNew);
  const PendingPairRequest open = pending("vorna-1");  // stored trimmed
  EXPECT_EQ(open.peerId, "vorna-1");
  EXPECT_EQ(open.deviceName, "Laptop");
  EXPECT_EQ(open.requestId, "req_1700000000000");
  EXPECT_EQ(open.pin, "162976");  // bytes 00 01 02 03
  EXPECT_EQ(open.createdAt, 1'700'000'000u);
  EXPECT_EQ(open.expiresAt, 1'700'000'300u);
  EXPECT_EQ(open.failedAttempts, 0u);

  advance(10);
  EXPECT_EQ(verify("  vorna-1  ", open.pin), kBadPin);                   // the verification does not trim the id
  const JsonReply approved = verify("vorna-1", "  " + open.pin + "\t");  // the PIN is trimmed
  ASSERT_EQ(approved.status, 200) << approved.body;
  // Each verification draws its token first (bytes 04 to 1b went to the refused one).
  const std::string token = "vorna_tok_1c1d1e1f202122232425262728292a2b2c2d2e2f30313233";
  EXPECT_EQ(approved.body, R"({"status":"approved","token":")" + token + R"(","expiresIn":86400})");
  const AuthorizedPeer peer{.token = token,
                            .peerId = "vorna-1",
                            .deviceName = "Laptop",
                            .createdAt = 1'700'000'010,
                            .expiresAt = 1'700'086'410};
  EXPECT_EQ((*state_.authorizedPeers->read())->at(token).peer, peer);
  EXPECT_TRUE((*state_.pendingPairs->read())->empty());
  EXPECT_EQ(verify("vorna-1", open.pin), kBadPin);  // used up

  EXPECT_EQ(log_.events(), (std::vector<Event>{{"lan-pairing-requested", to_json_text(open)},
                                               {"lan-peer-paired", to_json_text(peer)}}));
  EXPECT_TRUE(lantest::drain(stream).empty()) << "a PIN or token reached an event stream";
}

TEST_F(PairingTest, ASecondRequestReusesTheOpenOneAndTakesTheNewName) {
  ASSERT_EQ(request("p", "Old"), kNew);
  const PendingPairRequest first = pending("p");
  advance(100);
  EXPECT_EQ(request("p", "New"), kActive);
  PendingPairRequest expected = first;
  expected.deviceName = "New";
  EXPECT_EQ(pending("p"), expected);  // same id, PIN and times
  EXPECT_EQ(log_.size(), 1u);         // the PIN is not shown again

  // The same peer id from another machine gets the same answer and changes nothing.
  EXPECT_EQ(request("p", "Intruder", "127.0.0.9"), kActive);
  EXPECT_EQ(pending("p"), expected);
}

TEST_F(PairingTest, FiveWrongPinsStartACooldownUntilTheRequestExpires) {
  ASSERT_EQ(request("p", "D"), kNew);
  const std::string pin = pending("p").pin;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(verify("p", "000000"), kBadPin) << i;
  EXPECT_EQ(pending("p").failedAttempts, 5u);
  const JsonReply tries{429, R"({"error":"Too many failed attempts. Please request a new PIN."})"};
  EXPECT_EQ(verify("p", pin), tries);  // even the right PIN, without comparing
  EXPECT_EQ(pending("p").failedAttempts, 5u);
  const JsonReply cooldown{
      429,
      R"({"error":"Too many failed attempts. Pairing cooldown in effect. Please wait before requesting a new PIN."})"};
  EXPECT_EQ(request("p", "D"), cooldown);
  advance(299);
  EXPECT_EQ(request("p", "D"), cooldown);
  advance(1);  // 300 s after the request: pruned, and a new one is made
  EXPECT_EQ(request("p", "D"), kNew);
  EXPECT_EQ(pending("p").failedAttempts, 0u);
  EXPECT_NE(pending("p").pin, pin);
}

TEST_F(PairingTest, AtMostTenOpenRequests) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(request("p" + std::to_string(i), "D"), kNew) << i;
  const JsonReply full{429, R"({"error":"Too many pending pairing requests. Please wait or try again later."})"};
  EXPECT_EQ(request("eleventh", "D"), full);
  EXPECT_EQ(request("p3", "D"), kActive);  // an open one is still reused
  advance(150);
  (*state_.pendingPairs->write())->at("p0").deadline = util::steady_seconds(*clock_);  // this one runs out now
  EXPECT_EQ(request("eleventh", "D"), kNew);
  EXPECT_FALSE((*state_.pendingPairs->read())->contains("p0"));
}

TEST_F(PairingTest, ExpiryOnTheFakeClock) {
  ASSERT_EQ(request("p", "D"), kNew);
  const std::string pin = pending("p").pin;
  advance(300);  // now == expiresAt: a verification still succeeds
  EXPECT_EQ(verify("p", pin).status, 200);

  ASSERT_EQ(request("q", "D"), kNew);
  advance(300);  // a pairing request in that second already replaces it
  const std::string old_pin = pending("q").pin;
  EXPECT_EQ(request("q", "D"), kNew);
  EXPECT_NE(pending("q").pin, old_pin);

  advance(301);  // past expiresAt: removed by the verification, 401
  EXPECT_EQ(verify("q", pending("q").pin), kBadPin);
  EXPECT_FALSE((*state_.pendingPairs->read())->contains("q"));
}

// NTP, a resume or the user may step the wall clock. The PIN's 300 s and the token's day are measured on the
// steady clock; the records keep the wall clock's times, for display.
TEST_F(PairingTest, WallClockStepsChangeNoWindow) {
  const auto step = [&](std::chrono::seconds by) { clock_->set_system(clock_->system_now() + by); };
  const auto tokens_live = [&] { return lan_get_authorized_peers(state_).value().size(); };
  const auto pair = [&](const std::string& peer) {
    EXPECT_EQ(request(peer, "D"), kNew);
    const JsonReply approved = verify(peer, pending(peer).pin);
    EXPECT_EQ(approved.status, 200) << approved.body;
    return nlohmann::json::parse(approved.body)["token"].get<std::string>();
  };
  const auto valid = [&](const std::string& token) {
    return is_token_valid(**state_.authorizedPeers->read(), token, util::steady_seconds(*clock_));
  };

  // A day ahead: a fresh PIN and a fresh token both still work.
  const std::string token = pair("t");
  ASSERT_EQ(request("p", "D"), kNew);
  const std::string pin = pending("p").pin;
  step(std::chrono::hours(24));
  EXPECT_EQ(lan_get_pending_pair_requests(state_).value().size(), 1u);
  EXPECT_EQ(verify("p", pin).status, 200);
  EXPECT_TRUE(valid(token));
  EXPECT_EQ(tokens_live(), 2u);
  EXPECT_EQ((*state_.authorizedPeers->read())->at(token).peer.createdAt, 1'700'000'000u);  // as it was issued

  // An hour back: 300 s after its request a PIN is void, a day after its issue a token too.
  ASSERT_EQ(request("q", "D"), kNew);
  const std::string late_pin = pending("q").pin;
  step(-std::chrono::hours(1));
  advance(299);
  EXPECT_EQ(lan_get_pending_pair_requests(state_).value().size(), 1u);
  advance(2);
  EXPECT_TRUE(lan_get_pending_pair_requests(state_).value().empty());
  EXPECT_EQ(verify("q", late_pin), kBadPin);
  advance(86'400 - 301 - 1);
  EXPECT_TRUE(valid(token));
  advance(1);
  EXPECT_FALSE(valid(token));
  EXPECT_EQ(tokens_live(), 0u);
}

TEST_F(PairingTest, OnlyTheRequestingAddressMayVerify) {
  ASSERT_EQ(request("p", "D", "192.168.1.7"), kNew);
  const std::string pin = pending("p").pin;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(verify("p", pin, "192.168.1.8"), kBadPin);
  EXPECT_EQ(pending("p").failedAttempts, 0u);  // a stranger's guesses use up nothing
  EXPECT_EQ(verify("p", pin, "192.168.1.7").status, 200);
}

TEST_F(PairingTest, BodiesAndNamesThatAreRefused) {
  const JsonReply bad_body{400, R"({"error":"Invalid JSON body"})"};
  const JsonReply bad_text{400, R"x({"error":"Invalid peerId or deviceName (1-64 printable chars required)"})x"};
  const struct {
    std::string body;
    JsonReply reply;
  } cases[] = {
      {"", bad_body},
      {R"({"peerId":"p"})", bad_body},
      {R"({"peerId":"p","deviceName":null})", bad_body},
      {R"({"peerId":"p","peerId":"q","deviceName":"d"})", bad_body},
      {R"({"peerId":"p","deviceName":"d"} {})", bad_body},
      {R"(["p","d"])", kNew},
      {R"({"version":[1,{"x":2}],"deviceName":"d","peerId":"q"})", kNew},
      {R"({"peerId":"   ","deviceName":"d"})", bad_text},
      {R"({"peerId":"p2","deviceName":"a\tb"})", bad_text},
      {R"({"peerId":"p2","deviceName":"a\u0085b"})", bad_text},
      {R"({"peerId":")" + std::string(65, 'x') + R"(","deviceName":"d"})", bad_text},
      {R"({"peerId":")" + std::string(64, 'x') + R"(","deviceName":"d"})", kNew},
      // 64 two-byte characters are 128 bytes.
      {R"({"peerId":"p3","deviceName":")" +
           [] {
             std::string s;
             for (int i = 0; i < 64; ++i) s += "\xC3\xA9";
             return s;
           }() +
           R"("})",
       bad_text},
      {R"({"peerId":"p4","deviceName":"Caf\u00e9 \ud83d\ude00"})", kNew},
  };
  for (const auto& c : cases) EXPECT_EQ(pair_request_route(parts(), c.body, kHere), c.reply) << c.body;
  EXPECT_EQ(pair_verify_route(parts(), R"({"peerId":"p"})", kHere), bad_body);
}

TEST_F(PairingTest, AFailingGeneratorAnswers500AndStoresNothing) {
  random_->fail = true;
  EXPECT_EQ(request("p", "D"), (JsonReply{500, R"({"error":"Failed to generate a pairing PIN"})"}));
  EXPECT_TRUE((*state_.pendingPairs->read())->empty());

  random_->fail = false;
  ASSERT_EQ(request("p", "D"), kNew);
  const PendingPairRequest open = pending("p");
  random_->fail = true;
  EXPECT_EQ(verify("p", open.pin), (JsonReply{500, R"({"error":"Failed to generate an access token"})"}));
  EXPECT_EQ(pending("p"), open);  // untouched: the right PIN still works once the generator is back
  EXPECT_TRUE((*state_.authorizedPeers->read())->empty());
  random_->fail = false;
  EXPECT_EQ(verify("p", open.pin).status, 200);
  EXPECT_EQ(log_.size(), 2u);
}

TEST_F(PairingTest, PoisonedTables) {
  ASSERT_EQ(request("p", "D"), kNew);
  const std::string pin = pending("p").pin;
  lantest::poison(*state_.authorizedPeers);
  // The token could not be stored, so none is handed out.
  EXPECT_EQ(verify("p", pin), (JsonReply{500, R"({"error":"State lock failed"})"}));
  EXPECT_EQ(log_.size(), 1u);

  lantest::poison(*state_.pendingPairs);
  EXPECT_EQ(request("q", "D"), (JsonReply{500, R"({"error":"State lock failed"})"}));
  EXPECT_EQ(verify("q", "123456"), kBadPin);
}

TEST_F(PairingTest, PruningKeepsOnlyLaterDeadlines) {
  // The records' wall-clock times say the opposite, and do not count.
  PendingPairs pending{{"a", {.request = {.expiresAt = 99}, .deadline = 10}},
                       {"b", {.request = {.expiresAt = 1}, .deadline = 11}}};
  prune_expired_pair_requests(pending, 10);
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending.contains("b"));
  AuthorizedPeers peers{{"t1", {.peer = {.expiresAt = 99}, .deadline = 5}},
                        {"t2", {.peer = {.expiresAt = 1}, .deadline = 6}}};
  prune_expired_authorized_peers(peers, 5);
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers.contains("t2"));
}

TEST_F(PairingTest, TwoCorrectVerificationsRacingGetOneToken) {
  for (int round = 0; round < 20; ++round) {
    const std::string peer = "race" + std::to_string(round);
    ASSERT_EQ(request(peer, "D"), kNew);
    const std::string pin = pending(peer).pin;
    std::atomic<int> approved{0}, refused{0};
    std::thread a([&] { (verify(peer, pin).status == 200 ? approved : refused)++; });
    std::thread b([&] { (verify(peer, pin).status == 200 ? approved : refused)++; });
    a.join();
    b.join();
    EXPECT_EQ(approved.load(), 1);
    EXPECT_EQ(refused.load(), 1);
  }
}

}  // namespace
