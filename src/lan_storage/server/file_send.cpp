#include "lan_storage/server/file_send.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "lan_storage/http_request.hpp"
#include "lan_storage/server/file_route.hpp"
#include "lan_storage/server/http_reply.hpp"
#include "net/socket_deadline.hpp"
#include "util/sigpipe.hpp"

namespace app_lib::lan_storage {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What the task and its jobs share. A job may still be inside the file system after the task has given up
// on it, so it holds the file and its own duplicate of the socket: a descriptor number the task closed may
// by then belong to another connection.
struct BodySource {
  util::UniqueFd file;
  util::UniqueFd socket;
  std::uint64_t offset = 0;
  bool zero_copy = true;
  std::vector<char> buffer;  // the reads way: bytes read that the socket did not take yet
  std::size_t pending_from = 0;
  std::size_t pending_to = 0;
  std::size_t pending() const { return pending_to - pending_from; }
};

enum class Burst { Done, Full, Turn, Unsupported, Failed };

struct Moved {
  Burst burst = Burst::Done;
  std::uint64_t bytes = 0;  // taken by the socket
  int error = 0;
};

Moved sendfile_job(BodySource& s, std::uint64_t left, const std::stop_token& stop) {
  util::SigpipeGuard guard;  // sendfile takes no MSG_NOSIGNAL
  Moved m;
  while (left > 0 && !stop.stop_requested()) {
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendfileStepBytes));
    auto at = static_cast<off_t>(s.offset);
    const ssize_t n = ::sendfile(s.socket.get(), s.file.get(), &at, step);
    if (n > 0) {
      s.offset += static_cast<std::uint64_t>(n);
      m.bytes += static_cast<std::uint64_t>(n);
      left -= static_cast<std::uint64_t>(n);
      if (m.bytes >= kJobBodyBytes && left > 0) return m.burst = Burst::Turn, m;
      if (static_cast<std::size_t>(n) < step && left > 0) return m.burst = Burst::Full, m;  // no need to hear EAGAIN
      continue;
    }
    if (n == 0) return m;  // the file has become shorter
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return m.burst = Burst::Full, m;
    if (errno == EINVAL || errno == ENOSYS) return m.burst = Burst::Unsupported, m;
    m.error = errno;
    return m.burst = Burst::Failed, m;
  }
  if (left > 0) m.burst = Burst::Turn;
  return m;
}

Moved reads_job(BodySource& s, std::uint64_t left, const std::stop_token& stop) {
  Moved m;
  if (s.buffer.empty()) s.buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunkBytes)));
  while (left > 0 && !stop.stop_requested()) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, s.buffer.size()));
    const ssize_t n = ::pread(s.file.get(), s.buffer.data(), want, static_cast<off_t>(s.offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return m.error = errno, m.burst = Burst::Failed, m;
    if (n == 0) return m;  // the file has become shorter
    s.offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
    s.pending_from = 0;
    s.pending_to = static_cast<std::size_t>(n);
    while (s.pending() > 0) {
      const ssize_t sent =
          ::send(s.socket.get(), s.buffer.data() + s.pending_from, s.pending(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return m.burst = Burst::Full, m;
      if (sent < 0) return m.error = errno, m.burst = Burst::Failed, m;
      s.pending_from += static_cast<std::size_t>(sent);
      m.bytes += static_cast<std::uint64_t>(sent);
    }
    if (m.bytes >= kJobBodyBytes && left > 0) return m.burst = Burst::Turn, m;
  }
  if (left > 0) m.burst = Burst::Turn;
  return m;
}

// One job: from the file into the socket until the socket is full, `left` is read or the job's share is
// used up. `left` counts what is still to be read from the file.
Moved move_bytes(const std::stop_token& stop, std::shared_ptr<BodySource> source, std::uint64_t left) {
  return source->zero_copy ? sendfile_job(*source, left, stop) : reads_job(*source, left, stop);
}

// Where the body stands: what is left to read, and when the 64 KiB piece now going out began.
struct Progress {
  const runtime::TimeSource& time;
  std::uint64_t left = 0;
  std::uint64_t sent = 0;
  std::uint64_t piece = 0;
  Clock::time_point piece_started = time.steady_now();

  void advance(std::uint64_t n) {
    sent += n;
    if (sent / kFileChunkBytes != piece) {
      piece = sent / kFileChunkBytes;
      piece_started = time.steady_now();
    }
  }
};

// Until the socket takes more, within what is left of the current piece's time. The deadline was moved
// along with the pieces; it cancels the wait when it strikes.
asio::awaitable<std::error_code> wait_writable(net::Stream& socket, const Progress& p,
                                               const net::SocketDeadline& deadline, Clock::duration limit) {
  if (deadline.expired() || p.time.steady_now() >= p.piece_started + limit)
    co_return make_error_code(LanHttpError::write_timed_out);
  auto [ec] =
      co_await socket.socket().async_wait(tcp::socket::wait_write, asio::experimental::as_tuple(asio::use_awaitable));
  if (deadline.expired()) co_return make_error_code(LanHttpError::write_timed_out);
  co_return ec;
}

// The bytes a reads job read and the socket did not take: written from the worker, piece by piece.
asio::awaitable<std::error_code> write_pending(net::Stream& socket, BodySource& s, Progress& p,
                                               net::SocketDeadline& deadline, Clock::duration limit) {
  while (s.pending() > 0) {
    const std::size_t n = std::min(s.pending(), kFileChunkBytes - static_cast<std::size_t>(p.sent % kFileChunkBytes));
    const std::error_code written = co_await write_all(socket, std::string_view(s.buffer.data() + s.pending_from, n));
    if (deadline.expired()) co_return make_error_code(LanHttpError::write_timed_out);
    if (written) co_return written;
    s.pending_from += n;
    p.advance(n);
    deadline.extend_to(p.piece_started + limit);
  }
  co_return std::error_code();
}

}  // namespace

asio::awaitable<std::error_code> send_file_body(net::Stream& socket, util::UniqueFd file, std::uint64_t offset,
                                                std::uint64_t count, FileSendOptions options,
                                                const runtime::TimeSource& time) {
  // A job must never wait on the socket: it takes what the socket takes now and leaves the rest.
  asio::error_code blocking;
  socket.socket().native_non_blocking(true, blocking);
  if (blocking) co_return blocking;
  auto source = std::make_shared<BodySource>();
  source->file = std::move(file);
  source->socket = util::UniqueFd(::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0));
  if (!source->socket) co_return std::error_code(errno, std::system_category());
  source->offset = offset;
  source->zero_copy = options.zero_copy;
  // Whatever a job still does after the wait is over, the connection is over for the client.
  auto abandon = [&](std::errc why) {
    ::shutdown(socket.native_handle(), SHUT_RDWR);
    return std::make_error_code(why);
  };

  Progress p{time};
  p.left = count;
  const auto strand = co_await asio::this_coro::executor;
  net::SocketDeadline deadline(socket.socket(), strand, options.write_limit, time);
  std::optional<PeerJobs> own;
  PeerJobs& jobs = options.jobs != nullptr ? *options.jobs : own.emplace(socket, options.fs_wait_limit, strand, time);
  while (p.left > 0) {
    auto moved = co_await jobs.run(options.lane, move_bytes, source, p.left);
    if (!moved)
      co_return abandon(moved.error() == FsGaveUp::TimedOut ? std::errc::timed_out : std::errc::connection_aborted);
    if (!*moved) co_return abandon(std::errc::io_error);
    const Moved m = **moved;
    // What was read left the file; what the socket took is what counts for the pieces.
    const std::uint64_t read = m.bytes + source->pending();
    p.left -= std::min(p.left, read);
    p.advance(m.bytes);
    deadline.extend_to(p.piece_started + options.write_limit);
    switch (m.burst) {
      case Burst::Done:
        if (source->pending() == 0) co_return std::error_code();
        [[fallthrough]];
      case Burst::Full:
        if (auto ec = co_await write_pending(socket, *source, p, deadline, options.write_limit)) co_return ec;
        if (m.burst == Burst::Done) co_return std::error_code();
        if (auto ec = co_await wait_writable(socket, p, deadline, options.write_limit)) co_return ec;
        break;
      case Burst::Turn: break;
      case Burst::Unsupported:  // sendfile refused this file: the rest in reads, from where it stopped
        source->zero_copy = false;
        break;
      case Burst::Failed: co_return std::error_code(m.error, std::system_category());
    }
  }
  co_return std::error_code();
}

}  // namespace app_lib::lan_storage
