#include "commands/discord.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/fake_discord_server.hpp"
#include "support/temp_dir.hpp"

namespace app_lib::commands {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeDiscordServer;

constexpr const char* kAppId = "1234567890123456789";
const std::optional<std::string> kNone;

std::size_t held(DiscordState& state) {
  auto guard = state.client.lock();
  return guard && **guard ? 1 : 0;
}

class Discord : public ::testing::Test {
 protected:
  testsupport::TempDir runtime;  // stands for $XDG_RUNTIME_DIR
  std::filesystem::path socket() const { return runtime / "discord-ipc-0"; }
  platform::DiscordIpcSettings settings(std::chrono::milliseconds timeout = 2s) const {
    platform::DiscordIpcSettings s;
    s.search_dirs = {runtime.path()};
    s.timeout = timeout;
    return s;
  }
  DiscordState state{settings(), kAppId};

  static std::expected<void, std::string> presence(DiscordState& s, std::optional<std::string> details = {},
                                                   std::optional<std::string> state_str = {},
                                                   std::optional<std::string> large_key = {},
                                                   std::optional<std::string> large_text = {},
                                                   std::optional<std::string> small_key = {},
                                                   std::optional<std::string> small_text = {}) {
    return set_discord_presence(s, details, state_str, large_key, large_text, small_key, small_text);
  }
  static nlohmann::json activity_of(const FakeDiscordServer::Frame& frame) {
    auto payload = nlohmann::json::parse(frame.payload);
    EXPECT_EQ(payload["cmd"], "SET_ACTIVITY");
    EXPECT_EQ(payload["args"]["pid"], ::getpid());
    return payload["args"]["activity"];
  }
};

TEST_F(Discord, InitWithoutDiscordFailsAndKeepsNothing) {
  auto done = init_discord_rpc(state);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Failed to connect to discord: IPCConnectionFailed");
  EXPECT_EQ(held(state), 0u);
}

TEST_F(Discord, InitReplacesTheKeptConnectionAndAFailedInitLeavesItAlone) {
  FakeDiscordServer server(socket());
  ASSERT_TRUE(init_discord_rpc(state));
  ASSERT_TRUE(init_discord_rpc(state));
  EXPECT_TRUE(server.wait_for_state(2, 1));  // the first one's socket was closed
  EXPECT_EQ(held(state), 1u);

  server.set_handshake_reply(std::string("\x09\0\0\0\0\0\0\0", 8));  // a reply Discord would never send
  EXPECT_EQ(init_discord_rpc(state).error(), "Failed to connect to discord: DecodeOpcode");
  EXPECT_TRUE(server.wait_for_state(3, 1));
  ASSERT_TRUE(presence(state, "still here"));  // over the kept connection, not a new one
  ASSERT_TRUE(server.wait_for_frames(4));
  EXPECT_EQ(server.frames()[3].connection, 2u);
}

TEST_F(Discord, PresenceWithoutDiscordSucceedsQuietlyThenConnectsOnceItRuns) {
  EXPECT_TRUE(presence(state, "Deep work"));
  EXPECT_EQ(held(state), 0u);

  FakeDiscordServer server(socket());
  ASSERT_TRUE(presence(state, "Deep work", "25 min left"));
  EXPECT_EQ(held(state), 1u);
  ASSERT_TRUE(server.wait_for_frames(2));
  const auto frames = server.frames();
  EXPECT_EQ(frames[0].opcode, 0u);
  EXPECT_EQ(frames[1].opcode, 1u);
  EXPECT_EQ(activity_of(frames[1]).dump(), R"({"assets":{},"details":"Deep work","state":"25 min left"})");
  EXPECT_EQ(nlohmann::ordered_json::parse(frames[1].payload)["args"]["activity"].dump(),
            R"({"details":"Deep work","state":"25 min left","assets":{}})");
}

TEST_F(Discord, TheActivityHoldsOnlyWhatWasGiven) {
  FakeDiscordServer server(socket());
  ASSERT_TRUE(presence(state));
  ASSERT_TRUE(presence(state, kNone, kNone, "timer"));
  ASSERT_TRUE(presence(state, "", ""));
  ASSERT_TRUE(presence(state, "d", "s", "lk", "lt", "sk", "st"));
  ASSERT_TRUE(server.wait_for_frames(5));
  const auto frames = server.frames();
  const auto text = [&](std::size_t i) {
    return nlohmann::ordered_json::parse(frames[i].payload)["args"]["activity"].dump();
  };
  EXPECT_EQ(text(1), R"({"assets":{}})");
  EXPECT_EQ(text(2), R"({"assets":{"large_image":"timer"}})");
  EXPECT_EQ(text(3), R"({"details":"","state":"","assets":{}})");
  EXPECT_EQ(
      text(4),
      R"({"details":"d","state":"s","assets":{"large_image":"lk","large_text":"lt","small_image":"sk","small_text":"st"}})");
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].connection, 1u);  // one connection kept
}

TEST_F(Discord, AFailedSendDropsTheClientAndTheNextCallConnectsAnew) {
  auto server = std::make_unique<FakeDiscordServer>(socket());
  ASSERT_TRUE(init_discord_rpc(state));
  server->close_connections();  // Discord quit while we held the connection

  auto sent = presence(state, "x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(),
            "Failed to set activity: WriteError(Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" })");
  EXPECT_EQ(held(state), 0u);

  // Discord stays closed: quiet success, nothing kept.
  server.reset();
  EXPECT_TRUE(presence(state, "x"));
  EXPECT_EQ(held(state), 0u);

  // And once it is back, the next call connects and sends.
  FakeDiscordServer again(socket());
  ASSERT_TRUE(presence(state, "back"));
  ASSERT_TRUE(again.wait_for_frames(2));
  EXPECT_EQ(activity_of(again.frames()[1])["details"], "back");
}

TEST_F(Discord, ADiscordThatNeverAnswersDoesNotHang) {
  FakeDiscordServer server(socket());
  server.set_handshake_reply(std::nullopt);
  DiscordState slow(settings(100ms), kAppId);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(init_discord_rpc(slow).error(), "Failed to connect to discord: ReadError(Kind(TimedOut))");
  EXPECT_TRUE(presence(slow, "x"));  // connection failures are not reported here
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(held(slow), 0u);
}

// A slow handshake and then a send that waits for room: the main loop waits for both, so the command's one
// limit must cover them together. Without that each wait had a limit of its own (0.6 + 1 s here).
TEST_F(Discord, AHungDiscordHoldsACallNoLongerThanItsLimit) {
  FakeDiscordServer server(socket());
  server.set_handshake_delay(600ms);
  server.set_hang_after_handshake(true);
  DiscordState hung(settings(1s), kAppId);
  const std::string details(1 << 20, 'x');  // more than the socket's buffers take while nobody reads
  const auto start = std::chrono::steady_clock::now();
  auto sent = presence(hung, details);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1300ms);
  EXPECT_GE(took, 950ms);  // it did wait for the hung Discord
  // Whether the handshake's answer came within the limit or not, nothing is kept.
  if (!sent) {
    EXPECT_EQ(sent.error(), "Failed to set activity: WriteError(Kind(TimedOut))");
  }
  EXPECT_EQ(held(hung), 0u);
  EXPECT_EQ(server.frames().size(), 1u);  // the handshake; the activity never arrived whole
}

TEST_F(Discord, APoisonedLockIsUsedAllTheSame) {
  FakeDiscordServer server(socket());
  try {
    auto guard = state.client.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state.client.is_poisoned());
  ASSERT_TRUE(init_discord_rpc(state));
  ASSERT_TRUE(presence(state, "x"));
  ASSERT_TRUE(server.wait_for_frames(2));
}

TEST(DiscordAppId, IsTheBuildSetting) {
  EXPECT_EQ(DISCORD_APP_ID.size(), 19u);
  EXPECT_EQ(DiscordState().new_client().app_id(), DISCORD_APP_ID);
}

}  // namespace
}  // namespace app_lib::commands
