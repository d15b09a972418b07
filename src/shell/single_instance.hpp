#pragma once
// One running copy per user. The first start holds a lock and listens on a unix socket; a later start hands its
// command line and working folder to it and exits. Call single_instance_acquire before anything else starts
// (threads, child processes, windows): a second copy should do no work it would throw away.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace shell {

struct SecondInstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const SecondInstanceMessage&) const = default;
};

struct SingleInstanceOptions {
  // Names the lock and socket files: letters, digits, '.', '_', '-'; not starting with '.'.
  std::string identifier;
  // Default: $XDG_RUNTIME_DIR when it is a folder of ours closed to others, else /tmp/<identifier>-<euid>
  // (created 0700 and checked, see ensure_private_dir).
  std::optional<std::filesystem::path> runtime_dir;
  // Longest accepted message line, newline included. Both sides enforce it.
  std::size_t max_message_bytes = 64 * 1024;
  // Primary: a peer that has not sent its whole line by then is dropped. Second copy: how long it waits for
  // the acknowledgement after sending.
  std::chrono::milliseconds peer_timeout{5000};
  // How long a second copy keeps trying to reach a primary that holds the lock but is not listening yet.
  std::chrono::milliseconds connect_timeout{5000};
  // Only peers running as this user are heard. Default geteuid(): the kernel reports the peer's effective uid.
  std::optional<uid_t> allowed_uid;
};

struct HandedOver {};

class SingleInstanceServer;

// Primary: a listening server that does not accept until start(). Second copy: sends {args, cwd}, waits for
// the acknowledgement and returns HandedOver; the caller should then exit 0. An error means neither, and its
// text says why: "cannot check for a running copy: ...", "cannot become the running copy: ..." or "another
// copy ..." (it runs but did not take the command line). Nothing hangs.
std::expected<std::variant<SingleInstanceServer, HandedOver>, std::string> single_instance_acquire(
    const SingleInstanceOptions& options, const std::vector<std::string>& args, const std::string& cwd);

// The primary's listener. Holds the lock for as long as it lives; the destructor stops the thread, closes the
// socket, removes the socket file and only then lets go of the lock, so a successor never loses its socket.
class SingleInstanceServer {
 public:
  struct Impl;

  SingleInstanceServer(SingleInstanceServer&&) noexcept;
  SingleInstanceServer& operator=(SingleInstanceServer&&) noexcept;
  SingleInstanceServer(const SingleInstanceServer&) = delete;
  SingleInstanceServer& operator=(const SingleInstanceServer&) = delete;
  ~SingleInstanceServer();

  // Accepts on a thread of its own; on_message runs on that thread after the peer has been acknowledged. It
  // should only post the message to the main loop: the destructor waits for it to return. Once only. The
  // server may be destroyed from inside on_message (say it held the last handle to the application): the
  // listener then takes no further message and lets go of socket and lock as soon as on_message returns.
  std::expected<void, std::string> start(std::function<void(SecondInstanceMessage)> on_message);

  const std::filesystem::path& socket_path() const;
  const std::filesystem::path& lock_path() const;

 private:
  friend std::expected<std::variant<SingleInstanceServer, HandedOver>, std::string> single_instance_acquire(
      const SingleInstanceOptions&, const std::vector<std::string>&, const std::string&);
  explicit SingleInstanceServer(std::shared_ptr<Impl> impl);

  std::shared_ptr<Impl> impl_;  // shared with the listener thread
};

// Creates dir with mode 0700 when it is missing, then insists that it is a real folder (not a symlink), owned
// by our effective uid, with mode exactly 0700. Returns dir.
std::expected<std::filesystem::path, std::string> ensure_private_dir(const std::filesystem::path& dir);

// The folder that holds the lock and the socket, as described at SingleInstanceOptions::runtime_dir.
std::expected<std::filesystem::path, std::string> single_instance_runtime_dir(const SingleInstanceOptions& options);

}  // namespace shell
