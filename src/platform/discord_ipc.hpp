#pragma once
// A Discord rich-presence client over the Discord application's local IPC socket
// (<runtime dir>/discord-ipc-<0..9>). A message is a frame: opcode and payload length as little-endian
// 32-bit numbers, then the JSON payload. The client sends the handshake, reads Discord's first reply, and
// then only sends SET_ACTIVITY commands. Discord's answers to those are not awaited; whatever of them has
// arrived is read and dropped, so they never fill the socket's receive buffer.
//
// Every wait has a deadline: a Discord that accepts but never answers must not freeze the main thread. A
// caller that connects and sends in one go passes one deadline to both, so the two waits never add up.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/random.hpp"

namespace platform {

enum class DiscordOpcode : std::uint32_t { Handshake = 0, Frame = 1, Close = 2, Ping = 3, Pong = 4 };

enum class DiscordErrorKind {
  IPCConnectionFailed,  // none of the sockets could be opened: Discord is not running
  IPCNotFound,
  NotConnected,       // a client without a socket was used
  DecodeOpcode,       // a reply with an unknown opcode
  DecodeHeader,       // a reply whose length cannot be right
  RecvUtf8Response,   // a reply that is not UTF-8
  JsonParseResponse,  // a reply that is not JSON
  ReadError,
  WriteError,
  FlushError,
};

struct DiscordError {
  DiscordErrorKind kind;
  std::string detail;  // for ReadError / WriteError / FlushError: the system error's debug form
  // The kind's name, with the detail in parentheses when there is one: "WriteError(Os { code: 32, kind:
  // BrokenPipe, message: \"Broken pipe\" })".
  std::string text() const;
};

std::string_view discord_error_kind_name(DiscordErrorKind kind);

// The debug form of a system error: Os { code: <errno>, kind: <Kind>, message: "<text>" }.
std::string os_error_debug(int error);

// Where the socket is looked for: $XDG_RUNTIME_DIR, $TMPDIR, $TMP, $TEMP (those set and not empty), then
// /tmp; each folder once, in that order.
std::vector<std::filesystem::path> discord_search_dirs(const std::function<const char*(const char*)>& getenv);
std::vector<std::filesystem::path> default_discord_search_dirs();

inline constexpr int kDiscordSocketCount = 10;
// A first reply larger than this is not Discord's.
inline constexpr std::uint32_t kDiscordMaxReply = 1024 * 1024;
// At most this much of Discord's answers is dropped before each update (more only while a write waits).
inline constexpr std::size_t kDiscordDropBudget = 1024 * 1024;

struct DiscordIpcSettings {
  std::vector<std::filesystem::path> search_dirs = default_discord_search_dirs();
  // How long a connect (handshake and reply included) or a send may take; a command that does both gives them
  // this together.
  std::chrono::milliseconds timeout = std::chrono::seconds(2);
  util::Random* random = &util::system_random();  // the nonces; not owned
};

std::string encode_discord_frame(DiscordOpcode opcode, std::string_view payload);

// A version-4 UUID in its hyphenated lower-case form, from 16 random bytes.
std::string uuid_v4_text(const std::array<std::uint8_t, 16>& bytes);

class DiscordIpcClient {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  explicit DiscordIpcClient(std::string app_id, DiscordIpcSettings settings = {});
  ~DiscordIpcClient();
  DiscordIpcClient(DiscordIpcClient&& other) noexcept;
  DiscordIpcClient& operator=(DiscordIpcClient&& other) noexcept;
  DiscordIpcClient(const DiscordIpcClient&) = delete;
  DiscordIpcClient& operator=(const DiscordIpcClient&) = delete;

  // Opens the first socket that is there and ours (a link, or a socket owned or listened on by another user,
  // is skipped), sends the handshake {"v":1,"client_id":<app id>} and reads one reply, all before the
  // deadline (default: the timeout from now). On failure no socket is kept.
  std::expected<void, DiscordError> connect();
  std::expected<void, DiscordError> connect(Deadline deadline);
  // {"cmd":"SET_ACTIVITY","args":{"pid":<our pid>,"activity":<activity>},"nonce":<fresh UUIDv4>}.
  std::expected<void, DiscordError> set_activity(const nlohmann::ordered_json& activity);
  std::expected<void, DiscordError> set_activity(const nlohmann::ordered_json& activity, Deadline deadline);
  // The timeout from now.
  Deadline deadline_from_now() const;
  bool connected() const { return fd_ >= 0; }
  const std::string& app_id() const { return app_id_; }
  // The socket it is connected to; empty when it is not.
  const std::filesystem::path& socket_path() const { return socket_path_; }
  void close();

 private:
  // With `dropping`, answers that arrive while the write waits for room are read and dropped as well.
  std::expected<void, DiscordError> write_all(std::string_view bytes, bool dropping, Deadline deadline);
  // Reads and drops what has arrived, up to kDiscordDropBudget, never waiting. False once the socket is at
  // its end or failed (the next write reports that).
  bool drop_answers();
  std::expected<void, DiscordError> read_exact(char* out, std::size_t n, Deadline deadline);
  std::expected<void, DiscordError> read_first_reply(Deadline deadline);

  std::string app_id_;
  DiscordIpcSettings settings_;
  int fd_ = -1;
  std::filesystem::path socket_path_;
};

}  // namespace platform
