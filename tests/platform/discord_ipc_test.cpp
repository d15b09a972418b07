/*
 * Checks a client that speaks to a local IPC socket. Each frame is a little-endian 32-bit opcode,
 * a little-endian 32-bit length and a JSON body; a handshake with opcode 0 comes first, then
 * SET_ACTIVITY commands with opcode 1 that carry the pid and a version 4 UUID nonce. The fixture
 * gives every test a fresh temporary search folder and a counting random source, so the bytes sent
 * can be predicted, and FakeDiscordServer records each frame it receives. Further tests cover how
 * sockets are found across numbers and folders, refusing links and other users' listeners,
 * timeouts, malformed first replies, broken pipes, draining answers, random failures, and the
 * order of the search folders.
 */
#include "platform/discord_ipc.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "support/fake_discord_server.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeDiscordServer;

// Goes verbatim into the handshake's client_id.
constexpr const char* kAppId = "1234567890123456789";

// Bytes 0, 1, 2, ... so that the nonce is known.
class CountingRandom final : public util::Random {
 public:
  // next_ persists across calls, so a second fill goes on from where the first stopped rather than
  // starting again at 0.
  std::expected<void, std::string> fill(std::span<std::byte> out) override {
    for (auto& b : out) b = static_cast<std::byte>(next_++);
    return {};
  }

 private:
  // An unsigned char, so the sequence wraps to 0 after 255.
  unsigned char next_ = 0;
};

class FailingRandom final : public util::Random {
 public:
  std::expected<void, std::string> fill(std::span<std::byte>) override {
    // Every fill fails; the text "no entropy" appears later inside the write error.
    return std::unexpected(std::string("no entropy"));
  }
};

// Least significant byte first; le32(1) is the byte 1 followed by three zero bytes.
std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx in lower-case hex. (Not std::regex: g++ 12 warns inside it in
// sanitizer builds.)
bool is_uuid_v4(std::string_view text) {
  // 32 hex digits plus 4 dashes.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Position 14 holds the version nibble and position 19 the variant nibble.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// A new fixture is built for each test, so every test's counting random starts again at byte 0.
class DiscordIpc : public ::testing::Test {
 protected:
  testsupport::TempDir runtime;
  CountingRandom random;

  // Search only this test's folder, and hand the client the address of the fixture's generator,
  // which outlives every client made in the test body.
  DiscordIpcSettings settings(std::chrono::milliseconds timeout = 2s) {
    DiscordIpcSettings s;
    s.search_dirs = {runtime.path()};
    s.timeout = timeout;
    s.random = &random;
    return s;
  }
  std::filesystem::path socket(int n = 0) const { return runtime / ("discord-ipc-" + std::to_string(n)); }
};

TEST_F(DiscordIpc, HandshakeAndActivityFramesAreByteExact) {
  FakeDiscordServer server(socket());
  ASSERT_TRUE(server.listening());
  DiscordIpcClient client(kAppId, settings());
  ASSERT_TRUE(client.connect());
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.socket_path(), socket());

  nlohmann::ordered_json activity;
  activity["details"] = "Deep work";
  activity["assets"] = nlohmann::ordered_json::object();
  ASSERT_TRUE(client.set_activity(activity));
  ASSERT_TRUE(server.wait_for_frames(2));

  const auto frames = server.frames();
  const std::string handshake = R"({"v":1,"client_id":"1234567890123456789"})";
  EXPECT_EQ(frames[0].bytes, le32(0) + le32(static_cast<std::uint32_t>(handshake.size())) + handshake);
  // ordered_json keeps cmd, args and nonce, and the activity's own keys, in insertion order. The
  // handshake draws no random bytes, so the nonce is made from bytes 0 to 15, with byte 6 becoming
  // 0x46 and byte 8 becoming 0x88 for the version and variant bits.
  const std::string command = R"({"cmd":"SET_ACTIVITY","args":{"pid":)" + std::to_string(::getpid()) +
                              R"(,"activity":{"details":"Deep work","assets":{}}},)" +
                              R"("nonce":"00010203-0405-4607-8809-0a0b0c0d0e0f"})";
  EXPECT_EQ(frames[1].bytes, le32(1) + le32(static_cast<std::uint32_t>(command.size())) + command);
  EXPECT_EQ(frames[1].connection, 1u);
}

TEST_F(DiscordIpc, NoncesAreFreshVersion4Uuids) {
  FakeDiscordServer server(socket());
  DiscordIpcSettings s = settings();
  // Real randomness here, so that two nonces in a row can be checked for being different.
  s.random = &util::system_random();
  DiscordIpcClient client(kAppId, s);
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.set_activity(nlohmann::ordered_json::object()));
  ASSERT_TRUE(client.set_activity(nlohmann::ordered_json::object()));
  ASSERT_TRUE(server.wait_for_frames(3));
  const auto frames = server.frames();
  const auto a = nlohmann::json::parse(frames[1].payload)["nonce"].get<std::string>();
  const auto b = nlohmann::json::parse(frames[2].payload)["nonce"].get<std::string>();
  EXPECT_TRUE(is_uuid_v4(a)) << a;
  EXPECT_TRUE(is_uuid_v4(b)) << b;
  EXPECT_NE(a, b);
  // All bits set shows which bits are forced: the version nibble reads 4, and the variant's top
  // two bits 10 turn f into b.
  EXPECT_EQ(
      uuid_v4_text({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
      "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST_F(DiscordIpc, WithoutAServerTheConnectionFails) {
  DiscordIpcClient client(kAppId, settings());
  auto connected = client.connect();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text(), "IPCConnectionFailed");
  EXPECT_FALSE(client.connected());

  // A plain file or a socket nobody listens on is no better.
  std::ofstream(socket(0)) << "not a socket";
  {
    // Made and stopped at once, leaving discord-ipc-1 with nobody listening.
    FakeDiscordServer gone(socket(1));
    gone.stop();
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket(2).c_str());
  // A socket that is bound but not listening leaves a path that refuses connections.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // bound, never listening
  // All three candidates, the file, the stopped server and the unlistened socket, fail, and the
  // error is the same as with no socket at all.
  EXPECT_EQ(client.connect().error().text(), "IPCConnectionFailed");
  ::close(fd);
}

TEST_F(DiscordIpc, TakesTheFirstSocketThatAnswersAcrossNumbersAndFolders) {
  testsupport::TempDir second;
  FakeDiscordServer server(second / "discord-ipc-3");
  DiscordIpcSettings s = settings();
  s.search_dirs = {runtime.path(), second.path()};
  DiscordIpcClient client(kAppId, s);
  ASSERT_TRUE(client.connect());
  // Numbers 0 to 2 and the whole first folder are passed over before discord-ipc-3 in the second
  // folder answers.
  EXPECT_EQ(client.socket_path(), second / "discord-ipc-3");
}

TEST_F(DiscordIpc, SkipsASocketOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a socket to another user";
  FakeDiscordServer foreign(socket(0));
  // Gives the socket to uid and gid 65534, so its owner is no longer the caller.
  ASSERT_EQ(::chown(socket(0).c_str(), 65534, 65534), 0);
  DiscordIpcClient client(kAppId, settings());
  EXPECT_EQ(client.connect().error().text(), "IPCConnectionFailed");
  FakeDiscordServer own(socket(1));
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(client.socket_path(), socket(1));
  // The owner check comes before any connect, so the foreign server never accepted.
  EXPECT_EQ(foreign.accepted(), 0u);
}

// A link in the searched folder may point anywhere, also at another of the user's own sockets: never taken.
TEST_F(DiscordIpc, ALinkIsNeverTaken) {
  testsupport::TempDir elsewhere;
  FakeDiscordServer target(elsewhere / "socket");
  std::filesystem::create_symlink(target.path(), socket(0));
  FakeDiscordServer real(socket(1));
  DiscordIpcClient client(kAppId, settings());
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(client.socket_path(), socket(1));
  // After the real server stops, the only live candidate is the link to a working server, and it
  // is still refused.
  real.stop();
  auto again = client.connect();
  ASSERT_FALSE(again) << "connected to " << client.socket_path();
  EXPECT_EQ(again.error().text(), "IPCConnectionFailed");
  EXPECT_EQ(target.accepted(), 0u);
}

// Another user's listener behind a socket file that is ours (root gave it to us): the peer is checked too.
TEST_F(DiscordIpc, AListenerOfAnotherUserIsRefusedWhoeverOwnsTheFile) {
  std::string why;
  const auto uid = testsupport::unused_uid(&why);
  if (!uid) GTEST_SKIP() << why;
  testsupport::TempDir shared;
  // Open to everyone, so the other user can create their socket in it.
  std::filesystem::permissions(shared.path(), std::filesystem::perms::all);
  testsupport::OtherUser other(*uid, testsupport::listen_on_unix_socket(shared / "discord-ipc-0"));
  ASSERT_TRUE(other.started());
  ASSERT_EQ(other.report([](const std::string& r) { return r.find('l') != std::string::npos; }), "l");
  // With the file now ours, only a check on the peer at the far end can tell the listener is not.
  ASSERT_EQ(::chown((shared / "discord-ipc-0").c_str(), ::geteuid(), ::getegid()), 0);
  DiscordIpcSettings s = settings();
  s.search_dirs = {shared.path()};
  DiscordIpcClient client(kAppId, s);
  auto connected = client.connect();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text(), "IPCConnectionFailed");
  ASSERT_TRUE(testsupport::probe_unix_listener(other, shared / "discord-ipc-0"));
  EXPECT_EQ(other.count('a'), 0u);  // the connection was dropped before the handshake went out on it
}

// Another user who may rename in a shared temporary folder flips discord-ipc-0 between our real socket and
// a link to a listener of theirs, while we connect again and again: never once do they get the connection.
TEST_F(DiscordIpc, AFlippedLinkNeverHandsTheConnectionToAnotherUser) {
  std::string why;
  const auto uid = testsupport::unused_uid(&why);
  if (!uid) GTEST_SKIP() << why;
  testsupport::TempDir theirs;
  std::filesystem::permissions(theirs.path(), std::filesystem::perms::all);
  const auto foreign = theirs / "listener";
  testsupport::OtherUser other(*uid, testsupport::listen_on_unix_socket(foreign));
  ASSERT_TRUE(other.started());
  ASSERT_EQ(other.report([](const std::string& r) { return r.find('l') != std::string::npos; }), "l");

  FakeDiscordServer ours(runtime / "genuine");
  ASSERT_TRUE(ours.listening());
  std::atomic<bool> stop{false};
  // Each rename swaps discord-ipc-0 atomically, so the path always exists as either a hard link to
  // our socket or a symbolic link to theirs.
  std::thread flipper([&] {
    const auto real = runtime / "next-real", link = runtime / "next-link";
    while (!stop) {
      std::error_code ec;
      std::filesystem::create_hard_link(ours.path(), real, ec);
      std::filesystem::rename(real, socket(0), ec);
      std::filesystem::create_symlink(foreign, link, ec);
      std::filesystem::rename(link, socket(0), ec);
    }
  });
  DiscordIpcClient client(kAppId, settings());
  int connected = 0;
  // close() after each attempt makes every connect search the folder afresh, giving the race many
  // chances.
  for (int i = 0; i < 5000; ++i) {
    if (client.connect()) ++connected;
    client.close();
  }
  stop = true;
  flipper.join();
  EXPECT_GT(connected, 0);  // the race was run: our socket was there at times
  ASSERT_TRUE(testsupport::probe_unix_listener(other, foreign));
  // The probe first confirms their listener still works, so zero here means it was never reached.
  EXPECT_EQ(other.count('a') + other.count('e'), 0u);
}

TEST_F(DiscordIpc, AServerThatNeverAnswersTimesOut) {
  FakeDiscordServer server(socket());
  // The fake server sends no handshake reply, so only the 150 ms timeout can end the connect; the
  // 5 s bound leaves room for slow machines.
  server.set_handshake_reply(std::nullopt);
  DiscordIpcClient client(kAppId, settings(150ms));
  const auto start = std::chrono::steady_clock::now();
  auto connected = client.connect();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text(), "ReadError(Kind(TimedOut))");
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(client.connected());
  EXPECT_TRUE(server.wait_for_state(1, 0));  // the socket was closed
}

TEST_F(DiscordIpc, BadFirstRepliesGiveTheirErrorKinds) {
  const struct {
    const char* name;
    std::string reply;
    const char* text;
  } cases[] = {
      {"opcode", le32(9) + le32(2) + "{}", "DecodeOpcode"},
      {"length", le32(1) + le32(kDiscordMaxReply + 1), "DecodeHeader"},
      {"utf8", le32(1) + le32(4) + "\"\xff\xfe\"", "RecvUtf8Response"},
      {"json", le32(1) + le32(5) + "{nope", "JsonParseResponse"},
      {"empty", le32(1) + le32(0), "JsonParseResponse"},
      {"eof", le32(1), "ReadError(Kind(UnexpectedEof))"},
  };
  for (const auto& c : cases) {
    FakeDiscordServer server(socket());
    server.set_handshake_reply(c.reply);
    DiscordIpcClient client(kAppId, settings());
    // The closer thread waits until the handshake frame has arrived and then hangs up, so the
    // client reads half a header and then meets the end of the stream.
    if (std::string(c.name) == "eof") {
      // Half a header, then the server hangs up.
      std::thread closer([&] {
        server.wait_for_frames(1);
        server.close_connections();
      });
      auto connected = client.connect();
      closer.join();
      ASSERT_FALSE(connected) << c.name;
      EXPECT_EQ(connected.error().text(), c.text) << c.name;
      continue;
    }
    auto connected = client.connect();
    ASSERT_FALSE(connected) << c.name;
    EXPECT_EQ(connected.error().text(), c.text) << c.name;
    EXPECT_FALSE(client.connected()) << c.name;
  }
}

TEST_F(DiscordIpc, SendingWithoutAConnectionOrAfterTheServerLeftFails) {
  DiscordIpcClient client(kAppId, settings());
  EXPECT_EQ(client.set_activity(nlohmann::ordered_json::object()).error().text(), "NotConnected");

  FakeDiscordServer server(socket());
  ASSERT_TRUE(client.connect());
  // Once the server closes, the next write fails with EPIPE, code 32, and the client marks itself
  // as disconnected.
  server.close_connections();
  auto sent = client.set_activity(nlohmann::ordered_json::object());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "WriteError(Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" })");
  EXPECT_FALSE(client.connected());

  // No SIGPIPE either: we are still here. The next connect works again.
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.set_activity(nlohmann::ordered_json::object()));
}

TEST_F(DiscordIpc, AnswersToUpdatesAreReadAndDroppedSoWritesNeverStall) {
  // Discord answers every update. Left unread, the answers fill our receive buffer, Discord blocks writing
  // them and stops reading, and our writes time out.
  FakeDiscordServer server(socket());
  // About 16 KiB for each answer, and the fake server sends one for every frame it gets.
  const std::string answer =
      R"({"cmd":"SET_ACTIVITY","data":{"padding":")" + std::string(16 * 1024, 'x') + R"("},"evt":null,"nonce":"n"})";
  server.set_frame_reply(FakeDiscordServer::frame_bytes(1, answer));
  DiscordIpcClient client(kAppId, settings(5s));
  ASSERT_TRUE(client.connect());
  constexpr int kUpdates = 1000;  // 16 MB of answers: far beyond any socket buffer
  for (int i = 0; i < kUpdates; ++i) {
    auto sent = client.set_activity(nlohmann::ordered_json::object());
    ASSERT_TRUE(sent) << "update " << i << ": " << sent.error().text();
  }
  EXPECT_TRUE(client.connected());
  client.close();  // the fake stops waiting to answer and reads what is left
  // The handshake plus one frame for each update.
  EXPECT_TRUE(server.wait_for_frames(1 + kUpdates));
}

TEST_F(DiscordIpc, ARandomGeneratorFailureIsASendError) {
  FakeDiscordServer server(socket());
  FailingRandom failing;
  DiscordIpcSettings s = settings();
  s.random = &failing;
  DiscordIpcClient client(kAppId, s);
  ASSERT_TRUE(client.connect());
  // The generator's text is wrapped in the write error, because the nonce is made while the frame
  // is being sent.
  EXPECT_EQ(client.set_activity(nlohmann::ordered_json::object()).error().text(),
            "WriteError(Custom { kind: Other, error: \"no entropy\" })");
}

TEST(DiscordSearchDirs, SetVariablesInOrderThenTmpEachOnce) {
  const auto dirs_for = [](std::map<std::string, std::string> env) {
    return discord_search_dirs([&](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
  };
  using Dirs = std::vector<std::filesystem::path>;
  // With no variables set only /tmp is searched. Set variables come in the order XDG_RUNTIME_DIR,
  // TMPDIR, TEMP, then /tmp; an empty value adds nothing, and /tmp appears once even when a
  // variable names it too.
  EXPECT_EQ(dirs_for({}), (Dirs{"/tmp"}));
  EXPECT_EQ(dirs_for({{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"TMPDIR", "/var/tmp"}, {"TEMP", "/t"}}),
            (Dirs{"/run/user/1000", "/var/tmp", "/t", "/tmp"}));
  EXPECT_EQ(dirs_for({{"XDG_RUNTIME_DIR", ""}, {"TMP", "/tmp"}}), (Dirs{"/tmp"}));
}

TEST(DiscordError, DebugFormsOfSystemErrors) {
  // The Linux errno value 104 is shown with its kind and message.
  EXPECT_EQ(os_error_debug(ECONNRESET),
            "Os { code: 104, kind: ConnectionReset, message: \"Connection reset by peer\" }");
  // text() prints the kind followed by the detail in brackets, or the bare kind when the detail is
  // empty.
  EXPECT_EQ((DiscordError{DiscordErrorKind::FlushError, "Kind(Other)"}.text()), "FlushError(Kind(Other))");
  EXPECT_EQ((DiscordError{DiscordErrorKind::IPCNotFound, {}}.text()), "IPCNotFound");
}

}  // namespace
}  // namespace platform
