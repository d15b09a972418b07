#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "util/diag.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

#include "util/unique_fd.hpp"

namespace shell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAck = "ok\n";
constexpr std::string_view kRefused = "another copy is running and refused the hand-over";
// Connections read at the same time; more wait in the listen backlog.
constexpr std::size_t kMaxPending = 32;
constexpr int kBacklog = 64;

std::string os_error(std::string_view what, int err) {
  std::string s(what);
  s += ": ";
  s += std::system_category().message(err);
  return s;
}

using Fd = util::UniqueFd;

int poll_timeout_ms(Clock::time_point now, Clock::time_point deadline) {
  if (deadline <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

std::expected<void, std::string> check_identifier(std::string_view id) {
  auto ok_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  };
  if (id.empty() || id.size() > 64 || id.front() == '.' || !std::all_of(id.begin(), id.end(), ok_char))
    return std::unexpected("unusable single-instance identifier \"" + util::from_utf8_lossy(id) + "\"");
  return {};
}

// An abstract address: the name after a NUL, the length exactly that far (no padding NULs in the name).
struct AbstractAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};

AbstractAddress abstract_address(const std::string& name) {
  AbstractAddress a;
  a.addr.sun_family = AF_UNIX;
  // check_identifier bounds the name well below sun_path's 108 bytes.
  std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

std::string shown(const std::string& name) { return "@" + name; }

// Strict on what we use, tolerant of keys we do not know (a newer second copy may talk to an older primary).
// The error says why the line was dropped.
std::expected<SecondInstanceMessage, std::string> parse_message(std::string_view line) {
  const std::unexpected<std::string> not_a_message(std::string("not an {args, cwd} message"));
  if (util::json_text_too_deep(line)) return std::unexpected(std::string(util::kJsonTooDeep));
  try {
    auto j = nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return not_a_message;
    auto args = j.find("args");
    auto cwd = j.find("cwd");
    if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) return not_a_message;
    SecondInstanceMessage msg;
    msg.args.reserve(args->size());
    for (auto& a : *args) {
      if (!a.is_string()) return not_a_message;
      msg.args.push_back(std::move(a.get_ref<std::string&>()));
    }
    msg.cwd = std::move(cwd->get_ref<std::string&>());
    return msg;
  } catch (const std::exception&) {
    return not_a_message;
  }
}

std::string encode_message(const std::vector<std::string>& args, const std::string& cwd) {
  nlohmann::ordered_json j;
  auto& a = j["args"] = nlohmann::ordered_json::array();
  for (const auto& s : args) a.push_back(util::from_utf8_lossy(s));
  j["cwd"] = util::from_utf8_lossy(cwd);
  std::string line = util::dump_json(j);
  line.push_back('\n');
  return line;
}

// Waits for events on one descriptor until the deadline. False on time-out or a poll failure (err set).
bool wait_fd(int fd, short events, Clock::time_point deadline, int& err) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, poll_timeout_ms(util::system_clock().steady_now(), deadline));
    if (n > 0) return true;
    if (n == 0) {
      err = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) {
      err = errno;
      return false;
    }
  }
}

// Why a hand-over failed; `hung_up` when the other end closed or reset the connection.
struct HandOverFailure {
  std::string text;
  bool hung_up = false;
};

std::expected<HandedOver, HandOverFailure> hand_over(int fd, std::string_view line, const SingleInstanceOptions& opts) {
  auto failed = [](std::string text, bool hung_up = false) {
    return std::unexpected(HandOverFailure{std::move(text), hung_up});
  };
  const auto deadline = util::system_clock().steady_now() + opts.peer_timeout;
  const std::string timeout_text =
      "another copy is running and did not answer within " + std::to_string(opts.peer_timeout.count()) + " ms";
  while (!line.empty()) {
    ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (const int e = errno; e != EAGAIN && e != EWOULDBLOCK)
      return failed(os_error(kRefused, e), e == ECONNRESET || e == EPIPE);
    int err = 0;
    if (!wait_fd(fd, POLLOUT, deadline, err))
      return failed(err == ETIMEDOUT ? timeout_text : os_error("waiting to send", err));
  }
  std::string answer;
  char buf[8];
  while (answer.size() < kAck.size()) {
    ssize_t n = ::recv(fd, buf, kAck.size() - answer.size(), MSG_DONTWAIT);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return failed(std::string(kRefused), true);
    if (errno == EINTR) continue;
    if (const int e = errno; e != EAGAIN && e != EWOULDBLOCK)
      return failed(os_error(kRefused, e), e == ECONNRESET || e == EPIPE);
    int err = 0;
    if (!wait_fd(fd, POLLIN, deadline, err))
      return failed(err == ETIMEDOUT ? timeout_text : os_error("waiting for the answer", err));
  }
  if (answer != kAck)
    return failed("another copy is running and gave an unexpected answer: " + util::dump_json(nlohmann::json(answer)));
  return HandedOver{};
}

// One attempt. A name bound but not listened on yet (ECONNREFUSED) and a full backlog (EAGAIN) are worth
// another try while the deadline lasts.
std::expected<Fd, int> try_connect(const AbstractAddress& a, Clock::time_point deadline) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(errno);
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return fd;
  if (errno != EINPROGRESS) return std::unexpected(errno);
  int err = 0;
  if (!wait_fd(fd.get(), POLLOUT, deadline, err)) return std::unexpected(err);
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(errno);
  if (err != 0) return std::unexpected(err);
  return fd;
}

// The user the listener at the other end runs as (the kernel records it at listen()).
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

std::expected<Fd, std::string> make_wake_fd() {
  Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return std::unexpected(os_error("cannot make an eventfd", errno));
  return fd;
}

}  // namespace

struct SingleInstanceServer::Impl {
  std::string address;
  std::size_t max_message_bytes = 0;
  std::chrono::milliseconds peer_timeout{};
  uid_t allowed_uid = 0;
  Fd listen_fd;
  Fd wake_fd;
  std::function<void(SecondInstanceMessage)> on_message;
  std::thread thread;
  std::atomic<bool> stopping{false};

  struct Peer {
    Fd fd;
    std::string buf;
    Clock::time_point deadline;
  };

  // The last owner is the server, or the listener thread when the server was destroyed from on_message.
  // Closing the listener frees the name for a successor.
  ~Impl() = default;

  void stop() {
    if (!thread.joinable()) return;
    stopping = true;
    const std::uint64_t one = 1;
    while (::write(wake_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    // From inside on_message (it may have dropped the last handle to whatever owns us) the thread cannot
    // wait for itself; it ends after on_message returns and lets go of this Impl then.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
  }

  void run() {
    try {
      loop();
    } catch (const std::exception& e) {
      util::eprint_line(std::string("single instance: listener stopped: ") + e.what());
    }
  }

  bool peer_allowed(int fd) const { return peer_uid(fd) == allowed_uid; }

  // Reads what is there. False when the peer is done with, either way.
  bool read_peer(Peer& p) {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(p.fd.get(), chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (n == 0) return false;  // gone before finishing its line
      std::string_view got(chunk, static_cast<std::size_t>(n));
      auto nl = got.find('\n');
      if (nl == std::string_view::npos) {
        p.buf.append(got);
        if (p.buf.size() >= max_message_bytes) return false;  // no room left for the newline
        continue;
      }
      if (p.buf.size() + nl + 1 > max_message_bytes) return false;
      p.buf.append(got.substr(0, nl));
      finish(p);
      return false;
    }
  }

  void finish(Peer& p) {
    auto msg = parse_message(p.buf);
    if (!msg) {
      util::eprint_line("single instance: dropped a hand-over message: " + msg.error());
      return;
    }
    ssize_t n;
    do {
      n = ::send(p.fd.get(), kAck.data(), kAck.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    p.fd.reset();
    // Without the acknowledgement the second copy reports a failure, so it must not be acted on either.
    if (n != static_cast<ssize_t>(kAck.size())) return;
    try {
      on_message(std::move(*msg));
    } catch (const std::exception& e) {
      util::eprint_line(std::string("single instance: message handler failed: ") + e.what());
    } catch (...) {
      util::eprint_line("single instance: message handler failed");
    }
  }

  void accept_some(std::vector<Peer>& peers, Clock::time_point now, Clock::time_point& accept_resume) {
    while (peers.size() < kMaxPending) {
      int fd = ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        // Out of descriptors or memory: back off rather than spin on a readable listener.
        accept_resume = now + std::chrono::milliseconds(100);
        return;
      }
      Fd conn(fd);
      if (!peer_allowed(conn.get())) continue;
      peers.push_back(Peer{std::move(conn), {}, now + peer_timeout});
    }
  }

  void loop() {
    std::vector<Peer> peers;
    std::vector<pollfd> fds;
    Clock::time_point accept_resume{};
    for (;;) {
      auto now = util::system_clock().steady_now();
      const bool listening = peers.size() < kMaxPending && now >= accept_resume;
      fds.clear();
      fds.push_back({wake_fd.get(), POLLIN, 0});
      fds.push_back({listening ? listen_fd.get() : -1, POLLIN, 0});
      Clock::time_point next = Clock::time_point::max();
      if (!listening && peers.size() < kMaxPending) next = accept_resume;
      for (const auto& p : peers) {
        fds.push_back({p.fd.get(), POLLIN, 0});
        next = std::min(next, p.deadline);
      }
      const int timeout = next == Clock::time_point::max() ? -1 : poll_timeout_ms(now, next);
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
        util::eprint_line(os_error("single instance: listener stopped", errno));
        return;
      }
      if (fds[0].revents) return;
      now = util::system_clock().steady_now();
      std::size_t kept = 0;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (stopping) return;  // stopped from on_message: take no more messages
        const bool done = fds[i + 2].revents != 0 && !read_peer(peers[i]);
        if (done || peers[i].deadline <= now) continue;  // finished, refused, or silent for too long
        if (kept != i) peers[kept] = std::move(peers[i]);
        ++kept;
      }
      peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(kept), peers.end());
      if (listening && (fds[1].revents & POLLIN)) accept_some(peers, now, accept_resume);
    }
  }
};

SingleInstanceServer::SingleInstanceServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstanceServer::SingleInstanceServer(SingleInstanceServer&&) noexcept = default;
SingleInstanceServer& SingleInstanceServer::operator=(SingleInstanceServer&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
SingleInstanceServer::~SingleInstanceServer() {
  if (impl_) impl_->stop();
}

std::expected<void, std::string> SingleInstanceServer::start(std::function<void(SecondInstanceMessage)> on_message) {
  if (!impl_ || !impl_->listen_fd) return std::unexpected(std::string("single-instance server was moved from"));
  if (impl_->thread.joinable()) return std::unexpected(std::string("single-instance server already started"));
  if (!on_message) return std::unexpected(std::string("single-instance server needs a message handler"));
  impl_->on_message = std::move(on_message);
  try {
    impl_->thread = std::thread([impl = impl_] { impl->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the single-instance listener: ") + e.what());
  }
  return {};
}

int SingleInstanceServer::release() {
  if (!impl_ || impl_->thread.joinable()) return -1;
  const int fd = impl_->listen_fd.release();
  impl_.reset();
  return fd;
}

const std::string& SingleInstanceServer::address() const {
  static const std::string none;
  return impl_ ? impl_->address : none;
}

std::expected<std::string, std::string> single_instance_address(const SingleInstanceOptions& options) {
  const std::string& name = options.name ? *options.name : options.identifier;
  if (auto id = check_identifier(name); !id) return std::unexpected(id.error());
  return name + "-" + std::to_string(::geteuid());
}

namespace {

std::shared_ptr<SingleInstanceServer::Impl> make_impl(const SingleInstanceOptions& options, std::string address) {
  auto impl = std::make_shared<SingleInstanceServer::Impl>();
  impl->address = std::move(address);
  impl->max_message_bytes = options.max_message_bytes;
  impl->peer_timeout = options.peer_timeout;
  impl->allowed_uid = options.allowed_uid.value_or(::geteuid());
  return impl;
}

}  // namespace

std::expected<SingleInstanceServer, std::string> SingleInstanceServer::adopt(int listen_fd,
                                                                             const SingleInstanceOptions& options) {
  Fd fd(listen_fd);
  auto address = single_instance_address(options);
  if (!address) return std::unexpected(address.error());
  // Only the socket that acquire bound for the same name: listening, unix, and holding exactly that name.
  int listening = 0;
  socklen_t len = sizeof listening;
  const AbstractAddress want = abstract_address(*address);
  sockaddr_un got{};
  socklen_t got_len = sizeof got;
  if (!fd || ::getsockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&got), &got_len) != 0 || got_len != want.len ||
      std::memcmp(&got, &want.addr, want.len) != 0)
    return std::unexpected("descriptor " + std::to_string(listen_fd) + " is not the listener of " + shown(*address));
  // The loop relies on a listener that never blocks, and a child must not inherit it.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0 ||
      ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0)
    return std::unexpected(os_error("cannot set up the listener of " + shown(*address), errno));
  auto impl = make_impl(options, std::move(*address));
  impl->listen_fd = std::move(fd);
  auto wake = make_wake_fd();
  if (!wake) return std::unexpected(wake.error());
  impl->wake_fd = std::move(*wake);
  return SingleInstanceServer(std::move(impl));
}

std::expected<std::variant<SingleInstanceServer, HandedOver>, std::string> single_instance_acquire(
    const SingleInstanceOptions& options, const std::vector<std::string>& args, const std::string& cwd) {
  using Result = std::expected<std::variant<SingleInstanceServer, HandedOver>, std::string>;
  // Every error says which way it went: we could not look, could not take the place, or another copy runs.
  auto cannot_check = [](const std::string& why) { return std::unexpected("cannot check for a running copy: " + why); };
  auto cannot_take = [](const std::string& why) { return std::unexpected("cannot become the running copy: " + why); };
  if (options.max_message_bytes == 0) return cannot_check("max_message_bytes must be positive");
  auto address = single_instance_address(options);
  if (!address) return cannot_check(address.error());
  const AbstractAddress addr = abstract_address(*address);
  const std::string name = shown(*address);

  // Binding the name is the lock: the kernel lets one socket hold it and frees it with that socket.
  // Close-on-exec: a child that inherited it would keep later starts from becoming primary.
  auto try_bind = [&]() -> std::expected<std::optional<Fd>, std::string> {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(os_error("cannot make a socket", errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) == 0) return fd;
    if (errno == EADDRINUSE) return std::optional<Fd>{};
    return std::unexpected(os_error("cannot bind " + name, errno));
  };
  auto become_primary = [&](Fd fd) -> Result {
    if (::listen(fd.get(), kBacklog) != 0) return cannot_take(os_error("cannot listen on " + name, errno));
    auto wake = make_wake_fd();
    if (!wake) return cannot_take(wake.error());
    auto impl = make_impl(options, *address);
    impl->listen_fd = std::move(fd);
    impl->wake_fd = std::move(*wake);
    return SingleInstanceServer(std::move(impl));
  };

  std::optional<std::string> line;
  const auto deadline = util::system_clock().steady_now() + options.connect_timeout;
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto bound = try_bind();
    if (!bound) return cannot_check(bound.error());
    if (*bound) return become_primary(std::move(**bound));

    if (!line) {
      line = encode_message(args, cwd);
      if (line->size() > options.max_message_bytes)
        return std::unexpected("another copy is running, and the command line is too long to hand over (" +
                               std::to_string(line->size()) + " bytes, at most " +
                               std::to_string(options.max_message_bytes) + ")");
    }
    auto conn = try_connect(addr, deadline);
    if (conn) {
      // Any user may bind an abstract name: the command line goes only to a copy of our own.
      const auto holder = peer_uid(conn->get());
      if (holder != ::geteuid())
        return cannot_check(name + " is held by " +
                            (holder ? "a program of uid " + std::to_string(*holder) : std::string("an unknown user")) +
                            ", not by a copy of ours");
      auto r = hand_over(conn->get(), *line, options);
      if (r) return HandedOver{};
      // The kernel can let an ended copy's listener go a moment after the copy is gone, resetting the starts
      // still in its queue; by the reset the name is free. A copy that is running and hangs up keeps it.
      if (r.error().hung_up) {
        auto again = try_bind();
        if (!again) return cannot_check(again.error());
        if (*again) return become_primary(std::move(**again));
      }
      return std::unexpected(std::move(r.error().text));
    }
    // Binding again as well: a primary that quits meanwhile leaves the place to us.
    const auto now = util::system_clock().steady_now();
    if (now >= deadline)
      return std::unexpected(os_error("another copy holds " + name + " but cannot be reached", conn.error()));
    std::this_thread::sleep_for(std::min<Clock::duration>(backoff, deadline - now));
    backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace shell
