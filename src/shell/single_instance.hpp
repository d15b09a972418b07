#pragma once
// One running copy per user. The first start binds an abstract unix socket named for the user and the
// identifier, and listens on it; a later start hands its command line and working folder to it and exits.
// The name does not depend on any folder or environment, so copies started with different runtime folders
// still find each other, and the kernel frees it when the holder ends, however it ends: nothing is left on
// disk. Call single_instance_acquire before anything else starts (threads, child processes, windows): a
// second copy should do no work it would throw away.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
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
  // Names the socket: letters, digits, '.', '_', '-'; not starting with '.'; at most 64 bytes.
  std::string identifier;
  // Takes the identifier's place in the socket's name (same rules): copies that must not meet, such as
  // tests running side by side, each get a name of their own.
  std::optional<std::string> name;
  // Longest accepted message line, newline included. Both sides enforce it.
  std::size_t max_message_bytes = 64 * 1024;
  // Primary: a peer that has not sent its whole line by then is dropped. Second copy: how long it waits for
  // the acknowledgement after sending.
  std::chrono::milliseconds peer_timeout{5000};
  // How long a second copy keeps trying to reach a primary that holds the name but is not listening yet.
  std::chrono::milliseconds connect_timeout{5000};
  // Only peers running as this user are heard. Default geteuid(): the kernel reports the peer's effective uid.
  std::optional<uid_t> allowed_uid;
};

// The abstract socket's name, without its leading NUL: "<name or identifier>-<euid>".
std::expected<std::string, std::string> single_instance_address(const SingleInstanceOptions& options);

struct HandedOver {};

class SingleInstanceServer;

// Primary: a listening server that does not accept until start(). Second copy: sends {args, cwd} to a
// primary of the same user, waits for the acknowledgement and returns HandedOver; the caller should then
// exit 0. An error means neither, and its text says why: "cannot check for a running copy: ...", "cannot
// become the running copy: ..." or "another copy ..." (it runs but did not take the command line). Nothing
// hangs.
std::expected<std::variant<SingleInstanceServer, HandedOver>, std::string> single_instance_acquire(
    const SingleInstanceOptions& options, const std::vector<std::string>& args, const std::string& cwd);

// The primary's listener. Holds the name for as long as it lives; the destructor stops the thread and closes
// the socket, which frees the name.
class SingleInstanceServer {
 public:
  struct Impl;

  // Takes over a listening socket that single_instance_acquire bound for these options (and release() gave
  // up), in this process: the program's executable decides, its module serves.
  static std::expected<SingleInstanceServer, std::string> adopt(int listen_fd, const SingleInstanceOptions& options);

  SingleInstanceServer(SingleInstanceServer&&) noexcept;
  SingleInstanceServer& operator=(SingleInstanceServer&&) noexcept;
  SingleInstanceServer(const SingleInstanceServer&) = delete;
  SingleInstanceServer& operator=(const SingleInstanceServer&) = delete;
  ~SingleInstanceServer();

  // Accepts on a thread of its own; on_message runs on that thread after the peer has been acknowledged. It
  // should only post the message to the main loop: the destructor waits for it to return. Once only. The
  // server may be destroyed from inside on_message (say it held the last handle to the application): the
  // listener then takes no further message and lets go of the socket as soon as on_message returns.
  std::expected<void, std::string> start(std::function<void(SecondInstanceMessage)> on_message);

  // Gives up the listening socket, still open and still holding the name, before start(); the server is
  // empty afterwards. -1 when there is none.
  int release();

  // The abstract name it holds, without the leading NUL.
  const std::string& address() const;

 private:
  friend std::expected<std::variant<SingleInstanceServer, HandedOver>, std::string> single_instance_acquire(
      const SingleInstanceOptions&, const std::vector<std::string>&, const std::string&);
  explicit SingleInstanceServer(std::shared_ptr<Impl> impl);

  std::shared_ptr<Impl> impl_;  // shared with the listener thread
};

}  // namespace shell
