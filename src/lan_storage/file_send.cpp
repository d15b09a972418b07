#include "lan_storage/file_send.hpp"

#include <sys/sendfile.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "lan_storage/file_route.hpp"
#include "lan_storage/http_reply.hpp"
#include "lan_storage/http_request.hpp"
#include "lan_storage/socket_deadline.hpp"
#include "runtime/timing.hpp"
#include "util/sigpipe.hpp"

namespace app_lib::lan_storage {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Where the body stands: what is left, and when the 64 KiB piece now going out began.
struct Progress {
  std::uint64_t left = 0;
  std::uint64_t sent = 0;
  std::uint64_t piece = 0;
  Clock::time_point piece_started = Clock::now();
  std::size_t since_yield = 0;

  void advance(std::size_t n) {
    left -= n;
    sent += n;
    since_yield += n;
    if (sent / kFileChunkBytes != piece) {
      piece = sent / kFileChunkBytes;
      piece_started = Clock::now();
    }
  }
};

enum class Burst { Done, Full, Yield, Unsupported, Failed };

// sendfile until the body is out, the socket is full, the others are due a turn or something fails. Never
// suspends, so SIGPIPE stays blocked on this thread throughout.
Burst sendfile_burst(int out, int in, Progress& p, int& error) {
  util::SigpipeGuard guard;
  while (p.left > 0) {
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(p.left, kSendfileStepBytes));
    const ssize_t n = ::sendfile(out, in, nullptr, step);
    if (n > 0) {
      p.advance(static_cast<std::size_t>(n));
      if (p.since_yield >= kSendYieldBytes) return Burst::Yield;
      if (static_cast<std::size_t>(n) < step && p.left > 0) return Burst::Full;  // no need to hear EAGAIN
      continue;
    }
    if (n == 0) return Burst::Done;  // the file has become shorter
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Burst::Full;
    if (errno == EINVAL || errno == ENOSYS) return Burst::Unsupported;
    error = errno;
    return Burst::Failed;
  }
  return Burst::Done;
}

// Until the socket takes more, within what is left of the current piece's time. The deadline was moved
// along with the pieces; it cancels the wait when it strikes.
asio::awaitable<std::error_code> wait_writable(runtime::Stream& socket, const Progress& p,
                                               const SocketDeadline& deadline, Clock::duration limit) {
  if (deadline.expired() || Clock::now() >= p.piece_started + limit)
    co_return make_error_code(LanHttpError::write_timed_out);
  auto [ec] =
      co_await socket.socket().async_wait(tcp::socket::wait_write, asio::experimental::as_tuple(asio::use_awaitable));
  if (deadline.expired()) co_return make_error_code(LanHttpError::write_timed_out);
  co_return ec;
}

asio::awaitable<std::error_code> send_by_reads(runtime::Stream& socket, int fd, std::uint64_t left,
                                               Clock::duration limit) {
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunkBytes)));
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return std::error_code(errno, std::system_category());
    if (n == 0) break;  // the file has become shorter
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    if (auto ec = co_await write_within(socket, piece, limit)) co_return ec;
    left -= static_cast<std::uint64_t>(n);
  }
  co_return std::error_code();
}

}  // namespace

asio::awaitable<std::error_code> send_file_body(runtime::Stream& socket, int fd, std::uint64_t count,
                                                FileSendOptions options) {
  // sendfile on a blocking socket would hold the worker until the client has taken everything.
  asio::error_code blocking;
  if (options.zero_copy) socket.socket().native_non_blocking(true, blocking);
  if (!options.zero_copy || blocking) co_return co_await send_by_reads(socket, fd, count, options.write_limit);
  Progress p;
  p.left = count;
  SocketDeadline deadline(socket.socket(), co_await asio::this_coro::executor, options.write_limit);
  for (;;) {
    int error = 0;
    const Burst burst = sendfile_burst(socket.native_handle(), fd, p, error);
    deadline.extend_to(p.piece_started + options.write_limit);
    switch (burst) {
      case Burst::Done:
        co_return std::error_code();
      case Burst::Full:
        if (auto ec = co_await wait_writable(socket, p, deadline, options.write_limit)) co_return ec;
        break;
      case Burst::Yield:
        p.since_yield = 0;
        co_await runtime::yield_now();
        break;
      case Burst::Unsupported:  // the file position is where sendfile left it
        co_return co_await send_by_reads(socket, fd, p.left, options.write_limit);
      case Burst::Failed:
        co_return std::error_code(error, std::system_category());
    }
  }
}

}  // namespace app_lib::lan_storage
