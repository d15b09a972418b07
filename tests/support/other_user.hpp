#pragma once
// Another local user, for tests of what a program lets the machine's other users do: a forked child that
// takes a uid no account uses and then acts as that user. Switching users needs root; unused_uid() says
// when it cannot be had, and the test skips saying why.
//
// The child is a copy of a process that has threads: it calls only plain system calls (no allocation, no
// locks) until it ends, so the helpers below build everything they need before the fork.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

// A uid that no account in the password database uses and that this process can switch to; nullopt, with
// why in `why`, when it cannot (not root).
std::optional<uid_t> unused_uid(std::string* why = nullptr);

class OtherUser {
 public:
  // Forks a child that drops its groups, its gid and its uid to `uid`, then runs `body` with the writing end
  // of a pipe the test reads (report()), and ends when body returns. Killed when the object goes.
  OtherUser(uid_t uid, std::function<void(int report_fd)> body);
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  bool started() const { return pid_ > 0; }
  // Everything the child reported so far, after waiting up to `limit` until `until` holds for it.
  std::string report(const std::function<bool(const std::string&)>& until,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));
  // How often `c` occurs in what the child reported so far.
  std::size_t count(char c);

 private:
  void read_available(std::chrono::milliseconds wait);
  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::string reported_;
};

// A child body: opens `count` TCP connections to 127.0.0.1:port one after another, sends `request` on each
// and holds them open. Reports 'o' per connection made, 'a' when one first receives bytes and 'x' when the
// server ends one (end of stream or reset).
std::function<void(int)> hold_tcp_connections(std::uint16_t port, std::size_t count, std::string request);

// A child body: listens on a unix socket at `path` (made by the child, so it is the child's, and its
// listener too) and reports 'l' once it listens; then, one connection at a time in the order they came, it
// reads the first byte and reports 'p' for a probe (below), 'a' for any other connection that sent something
// and 'e' for one that ended before sending a byte.
std::function<void(int)> listen_on_unix_socket(std::filesystem::path path);
inline constexpr char kUnixProbe = 'P';
// Connects to that listener as a probe and waits until the child reports it. Every connection that reached
// the listener before has been reported by then.
bool probe_unix_listener(OtherUser& listener, const std::filesystem::path& path);

}  // namespace testsupport
