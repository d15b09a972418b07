/*
 * Implements the Discord IPC client on a non-blocking Unix socket. connect tries discord-ipc-0 to
 * -9 in each search folder through open_socket, which checks the node and the peer, then writes
 * the handshake frame and reads one reply. set_activity first drops whatever answers have arrived
 * and then writes one SET_ACTIVITY frame. Every read and write loops on non-blocking calls and
 * waits in wait_ready, so the one deadline passed in bounds every wait of the call. Failures after
 * the handshake starts close the socket.
 */
#include "platform/discord_ipc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string_view errno_kind(int error) {
  switch (error) {
    case EPIPE: return "BrokenPipe";
    case ECONNRESET: return "ConnectionReset";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case ETIMEDOUT: return "TimedOut";
    case EAGAIN: return "WouldBlock";
    case EINTR: return "Interrupted";
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ENOMEM: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

DiscordError io_error(DiscordErrorKind kind, std::string detail) { return DiscordError{kind, std::move(detail)}; }

std::string timed_out() { return "Kind(TimedOut)"; }

// Little-endian: 1 goes out as 01 00 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The loop reads from the fourth byte down, so p[0] ends up lowest: the bytes 05 00 00 00 give 5.
std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(p[i]);
  return v;
}

// Waits until fd is ready for `events`; false at the deadline. Other poll failures count as ready, so the
// read or write that follows reports the error.
bool wait_ready(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    // duration_cast truncates, so under one millisecond left counts as none. Each poll waits at
    // most 60 s, which keeps the count within int, and the loop then measures again.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - util::system_clock().steady_now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

// The user the listener at the other end runs as (the kernel records it when the listener was made).
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred &&
         cred.uid == ::geteuid();
}

bool connect_to(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path that fills it is refused. errno is set
  // so the caller's ENOENT test sees this failure rather than an older one.
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A local connect completes at once or fails (EAGAIN when the listener's queue is full); it never waits.
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

// The socket at `path` when its last part is no link, it is a socket of ours and the listener behind it is
// ours too; else -1. A look by path and a connect by path are two look-ups: whoever may rename in a shared
// folder could put a link in between. So the node is opened once without following a link, checked, and
// connected to through that descriptor; and the peer is checked as well.
int open_socket(const std::filesystem::path& path) {
  // O_PATH opens the node without reading or writing it, and O_NOFOLLOW makes a link as the last
  // part fail here.
  const int node = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (node < 0) return -1;
  struct stat st {};
  const bool ours = ::fstat(node, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
  // The socket is non-blocking, which every later send and recv relies on.
  int fd = ours ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
  if (fd >= 0) {
    bool connected = connect_to(fd, "/proc/self/fd/" + std::to_string(node));
    // Without /proc the path is used; the peer's user is still checked below.
    if (!connected && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
      connected = connect_to(fd, path.native());
    if (!connected || !peer_is_us(fd)) {
      ::close(fd);
      fd = -1;
    }
  }
  ::close(node);
  // node is closed on every path; the returned descriptor alone holds the connection.
  return fd;
}

}  // namespace

std::string_view discord_error_kind_name(DiscordErrorKind kind) {
  switch (kind) {
    case DiscordErrorKind::IPCConnectionFailed: return "IPCConnectionFailed";
    case DiscordErrorKind::IPCNotFound: return "IPCNotFound";
    case DiscordErrorKind::NotConnected: return "NotConnected";
    case DiscordErrorKind::DecodeOpcode: return "DecodeOpcode";
    case DiscordErrorKind::DecodeHeader: return "DecodeHeader";
    case DiscordErrorKind::RecvUtf8Response: return "RecvUtf8Response";
    case DiscordErrorKind::JsonParseResponse: return "JsonParseResponse";
    case DiscordErrorKind::ReadError: return "ReadError";
    case DiscordErrorKind::WriteError: return "WriteError";
    case DiscordErrorKind::FlushError: return "FlushError";
  }
  return "Unknown";
}

std::string DiscordError::text() const {
  std::string out(discord_error_kind_name(kind));
  if (!detail.empty()) out += "(" + detail + ")";
  return out;
}

std::string os_error_debug(int error) {
  return "Os { code: " + std::to_string(error) + ", kind: " + std::string(errno_kind(error)) + ", message: \"" +
         std::generic_category().message(error) + "\" }";
}

// Example: XDG_RUNTIME_DIR=/run/u and TMPDIR=/tmp, with the rest unset, give [/run/u, /tmp]; the
// final /tmp is a duplicate and is skipped.
std::vector<std::filesystem::path> discord_search_dirs(const std::function<const char*(const char*)>& getenv) {
  std::vector<std::filesystem::path> dirs;
  auto add = [&](std::filesystem::path dir) {
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  };
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') add(value);
  }
  add("/tmp");
  return dirs;
}

std::vector<std::filesystem::path> default_discord_search_dirs() {
  return discord_search_dirs([](const char* name) { return std::getenv(name); });
}

// A Handshake with a 5-byte payload becomes 00 00 00 00 05 00 00 00 and then the 5 bytes, 13 in
// all.
std::string encode_discord_frame(DiscordOpcode opcode, std::string_view payload) {
  std::string frame;
  frame.reserve(8 + payload.size());
  put_u32(frame, static_cast<std::uint32_t>(opcode));
  put_u32(frame, static_cast<std::uint32_t>(payload.size()));
  frame.append(payload);
  return frame;
}

// Hyphens go before bytes 4, 6, 8 and 10 for the 8-4-4-4-12 groups; sixteen 0xff bytes give
// ffffffff-ffff-4fff-bfff-ffffffffffff.
std::string uuid_v4_text(const std::array<std::uint8_t, 16>& bytes) {
  std::array<std::uint8_t, 16> b = bytes;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

DiscordIpcClient::DiscordIpcClient(std::string app_id, DiscordIpcSettings settings)
    : app_id_(std::move(app_id)), settings_(std::move(settings)) {}

DiscordIpcClient::~DiscordIpcClient() { close(); }

// The descriptor is swapped for -1 so the moved-from destructor closes nothing, and its path is
// cleared so connected() and socket_path() agree on it.
DiscordIpcClient::DiscordIpcClient(DiscordIpcClient&& other) noexcept
    : app_id_(std::move(other.app_id_)),
      settings_(std::move(other.settings_)),
      fd_(std::exchange(other.fd_, -1)),
      socket_path_(std::move(other.socket_path_)) {
  other.socket_path_.clear();
}

DiscordIpcClient& DiscordIpcClient::operator=(DiscordIpcClient&& other) noexcept {
  if (this != &other) {
    // This client's own socket is closed before it takes the other's, so that socket is not
    // leaked.
    close();
    app_id_ = std::move(other.app_id_);
    settings_ = std::move(other.settings_);
    fd_ = std::exchange(other.fd_, -1);
    socket_path_ = std::move(other.socket_path_);
    other.socket_path_.clear();
  }
  return *this;
}

// A second call does nothing more; socket_path_ is cleared so that it is empty whenever fd_ is -1.
void DiscordIpcClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  socket_path_.clear();
}

DiscordIpcClient::Deadline DiscordIpcClient::deadline_from_now() const {
  return util::system_clock().steady_now() + settings_.timeout;
}

std::expected<void, DiscordError> DiscordIpcClient::connect() { return connect(deadline_from_now()); }

std::expected<void, DiscordError> DiscordIpcClient::connect(Deadline deadline) {
  // The old socket is closed first, so a reconnect never keeps it. Opening does not wait, so the
  // deadline only bounds the handshake and its reply.
  close();
  for (const auto& dir : settings_.search_dirs) {
    // Within a folder the sockets are tried from 0 to 9, and the first one open_socket accepts
    // ends the search over all folders.
    for (int i = 0; i < kDiscordSocketCount && fd_ < 0; ++i) {
      auto path = dir / ("discord-ipc-" + std::to_string(i));
      fd_ = open_socket(path);
      if (fd_ >= 0) socket_path_ = std::move(path);
    }
    if (fd_ >= 0) break;
  }
  if (fd_ < 0) return std::unexpected(DiscordError{DiscordErrorKind::IPCConnectionFailed, {}});

  nlohmann::ordered_json handshake;
  handshake["v"] = 1;
  handshake["client_id"] = app_id_;
  // The handshake is written without dropping because dropping would discard the reply that
  // read_first_reply has to read.
  auto done = write_all(encode_discord_frame(DiscordOpcode::Handshake, util::dump_json(handshake)), false, deadline);
  if (done) done = read_first_reply(deadline);
  if (!done) close();
  return done;
}

std::expected<void, DiscordError> DiscordIpcClient::read_first_reply(Deadline deadline) {
  char header[8];
  if (auto r = read_exact(header, sizeof header, deadline); !r) return r;
  const std::uint32_t opcode = get_u32(header);
  const std::uint32_t length = get_u32(header + 4);
  // Opcodes run from 0 to 4. The length is checked before the buffer is allocated, so a bad header
  // never costs more than 1 MiB.
  if (opcode > static_cast<std::uint32_t>(DiscordOpcode::Pong))
    return std::unexpected(DiscordError{DiscordErrorKind::DecodeOpcode, {}});
  if (length > kDiscordMaxReply) return std::unexpected(DiscordError{DiscordErrorKind::DecodeHeader, {}});
  std::string payload(length, '\0');
  if (auto r = read_exact(payload.data(), payload.size(), deadline); !r) return r;
  if (!util::is_valid_utf8(payload)) return std::unexpected(DiscordError{DiscordErrorKind::RecvUtf8Response, {}});
  // The reply is only checked for being UTF-8 and JSON; its content is not used.
  if (!nlohmann::json::accept(payload)) return std::unexpected(DiscordError{DiscordErrorKind::JsonParseResponse, {}});
  return {};
}

std::expected<void, DiscordError> DiscordIpcClient::set_activity(const nlohmann::ordered_json& activity) {
  return set_activity(activity, deadline_from_now());
}

std::expected<void, DiscordError> DiscordIpcClient::set_activity(const nlohmann::ordered_json& activity,
                                                                 Deadline deadline) {
  if (fd_ < 0) return std::unexpected(DiscordError{DiscordErrorKind::NotConnected, {}});
  std::array<std::uint8_t, 16> bytes{};
  // Running out of randomness is reported as a WriteError before anything is sent, so the socket
  // stays open.
  if (auto r = settings_.random->fill(std::as_writable_bytes(std::span(bytes))); !r)
    return std::unexpected(
        io_error(DiscordErrorKind::WriteError, "Custom { kind: Other, error: \"" + r.error() + "\" }"));
  nlohmann::ordered_json command;
  command["cmd"] = "SET_ACTIVITY";
  command["args"]["pid"] = static_cast<std::uint32_t>(::getpid());
  command["args"]["activity"] = activity;
  command["nonce"] = uuid_v4_text(bytes);
  // Unread answers would pile up until Discord stalls on them and stops reading our commands.
  drop_answers();
  auto done = write_all(encode_discord_frame(DiscordOpcode::Frame, util::dump_json(command)), true, deadline);
  // Half a frame may have gone out; the stream cannot be trusted after that.
  if (!done) close();
  return done;
}

bool DiscordIpcClient::drop_answers() {
  char buffer[16 * 1024];
  // The loop reads in 16 KiB steps. An exhausted 1 MiB budget or an empty socket returns true; an
  // end of stream or any other error returns false.
  for (std::size_t budget = kDiscordDropBudget; budget > 0;) {
    const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, budget), MSG_DONTWAIT);
    if (n > 0) {
      budget -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

std::expected<void, DiscordError> DiscordIpcClient::write_all(std::string_view bytes, bool dropping,
                                                              Deadline deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE, which is reported as a WriteError rather than
    // raising SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK)
      return std::unexpected(io_error(DiscordErrorKind::WriteError, os_error_debug(error)));
    // Discord may be blocked on a full buffer of answers to us, and read nothing until we take them.
    if (!wait_ready(fd_, static_cast<short>(dropping ? POLLOUT | POLLIN : POLLOUT), deadline))
      return std::unexpected(io_error(DiscordErrorKind::WriteError, timed_out()));
    // Once drop_answers returns false, POLLIN would be ready at once and the loop would spin, so
    // only POLLOUT is waited for; the next send then reports the error.
    if (dropping) dropping = drop_answers();
  }
  return {};
}

std::expected<void, DiscordError> DiscordIpcClient::read_exact(char* out, std::size_t n, Deadline deadline) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd_, out + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    // A return of 0 means the peer closed before n bytes arrived.
    if (r == 0) return std::unexpected(io_error(DiscordErrorKind::ReadError, "Kind(UnexpectedEof)"));
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK)
      return std::unexpected(io_error(DiscordErrorKind::ReadError, os_error_debug(error)));
    // Only EAGAIN or EWOULDBLOCK leads to a wait; a passed deadline ends the read with a TimedOut
    // ReadError.
    if (!wait_ready(fd_, POLLIN, deadline)) return std::unexpected(io_error(DiscordErrorKind::ReadError, timed_out()));
  }
  return {};
}

}  // namespace platform
