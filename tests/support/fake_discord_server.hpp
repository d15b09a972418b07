#pragma once
// A stand-in for the Discord application's IPC socket, for tests: it listens on a unix socket, records every
// frame it receives byte for byte, answers a handshake with a configurable reply (or not at all), may answer
// every later frame too, and can drop its connections the way a Discord that quits would. It frames its
// replies itself, so the client's own encoder is not what checks the client.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class FakeDiscordServer {
 public:
  struct Frame {
    std::size_t connection = 0;  // 1 for the first accepted connection, and so on
    std::uint32_t opcode = 0;
    std::string payload;
    std::string bytes;  // the whole frame as it arrived
  };

  // Listens at once; listening() tells whether that worked.
  explicit FakeDiscordServer(std::filesystem::path socket_path);
  ~FakeDiscordServer();
  FakeDiscordServer(const FakeDiscordServer&) = delete;
  FakeDiscordServer& operator=(const FakeDiscordServer&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  // The bytes sent back after a handshake; nullopt: accept, read, never answer. Default: ready_reply().
  void set_handshake_reply(std::optional<std::string> bytes);
  // The bytes sent back after every other frame, the way Discord answers each command; default: none. The
  // reply is written with blocking sends, so a client that never reads stalls the server, as it would Discord.
  void set_frame_reply(std::optional<std::string> bytes);
  // How long the server waits before it answers a handshake; meanwhile it serves nobody (default: none).
  void set_handshake_delay(std::chrono::milliseconds delay);
  // After answering a handshake, read nothing more from that connection: a Discord that hangs, whose socket
  // fills until the client's writes wait.
  void set_hang_after_handshake(bool hang);
  static std::string ready_reply();
  // Opcode and length as little-endian 32-bit numbers, then the payload.
  static std::string frame_bytes(std::uint32_t opcode, std::string_view payload);

  std::vector<Frame> frames() const;
  std::size_t accepted() const;
  std::size_t open_connections() const;  // accepted and not closed by the client yet
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  bool wait_for_state(std::size_t accepted, std::size_t open,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  // Closes every accepted connection and keeps listening; returns once they are closed.
  void close_connections();
  // Stops listening and removes the socket file; returns once the server thread has ended.
  void stop();

 private:
  struct Client {
    int fd = -1;
    std::size_t id = 0;
    std::string pending;
    bool hung = false;
  };
  void run();
  void wake();
  void on_readable(Client& client, bool& closed);

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::string> reply_;
  std::optional<std::string> frame_reply_;
  std::chrono::milliseconds handshake_delay_{0};
  bool hang_after_handshake_ = false;
  std::vector<Frame> frames_;
  std::size_t accepted_ = 0;
  std::size_t open_ = 0;
  std::uint64_t close_requests_ = 0;
  std::uint64_t closes_done_ = 0;
  bool stopping_ = false;
};

}  // namespace testsupport
