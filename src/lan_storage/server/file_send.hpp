#pragma once
// A file body onto a locker connection. The file is read on the blocking pool, in its share's lane (as
// nginx's `aio threads` reads on threads of its own): a job moves bytes from the file into the non-blocking
// socket, through sendfile(2), or in 64 KiB reads and sends where the kernel cannot send the file itself,
// until the socket is full, the body is out or its share of the lane is used up; the worker then waits for
// the socket and starts the next job. No read of the file happens on a worker, so a drive that stops
// answering holds jobs of its own lane and nothing else. The client must take each 64 KiB piece within the
// write limit, counted from the moment the piece before it was taken.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>

#include "lan_storage/host/share_jobs.hpp"
#include "net/socket_io.hpp"
#include "runtime/time_source.hpp"
#include "util/unique_fd.hpp"

namespace app_lib::lan_storage {

inline constexpr std::size_t kSendfileStepBytes = 1 << 20;  // one sendfile call at most
inline constexpr std::size_t kJobBodyBytes = 16 << 20;      // one job moves at most this much, then others get a turn

struct FileSendOptions {
  bool zero_copy = true;
  std::chrono::steady_clock::duration write_limit = std::chrono::seconds(30);
  // One job's wait, its turn in the lane included; past it (or when the client hangs up) the body ends.
  std::chrono::steady_clock::duration fs_wait_limit = std::chrono::seconds(10);
  std::shared_ptr<ShareLane> lane{};
  // The watch of the request the body belongs to, which then must outlive the call; without one the body
  // watches for itself.
  PeerJobs* jobs = nullptr;
};

// Sends `count` bytes from `offset` of the file and stops early where the file ends. The error is the
// write's (LanHttpError::write_timed_out for the write limit), the read's, std::errc::timed_out when the file
// system did not answer in time or std::errc::connection_aborted when the client hung up meanwhile; the
// connection is shut down in both directions then, as a job may still be inside the file system. The limits
// are measured on `time`.
asio::awaitable<std::error_code> send_file_body(net::Stream& socket, util::UniqueFd file, std::uint64_t offset,
                                                std::uint64_t count, FileSendOptions options,
                                                const runtime::TimeSource& time = runtime::current_time());

}  // namespace app_lib::lan_storage
