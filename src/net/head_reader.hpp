#pragma once
// Reading a request's head: to its end (each server says where that is), under a cap on its bytes. Every
// server reads the head first and decides nothing before it has ended, the peer has ended its side, or the
// cap is reached; what it does with a head over the cap is its own rule.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/time_source.hpp"
#include "runtime/timing.hpp"

namespace net {

// Where the head in `buffer` ends (the offset just past it), or npos while it has not. Nothing before `from`
// is new since the last look, so a finder needs to look only a few bytes before it.
using HeadEnd = std::size_t (*)(std::string_view buffer, std::size_t from);

// The first CR LF CR LF.
std::size_t crlf_blank_line(std::string_view buffer, std::size_t from = 0);
// The first empty line, ended by LF or CR LF.
std::size_t blank_line(std::string_view buffer, std::size_t from = 0);
// The end of the first line (its LF).
std::size_t line_end(std::string_view buffer, std::size_t from = 0);

struct HeadRules {
  HeadEnd end;
  std::size_t max_bytes;  // a head not ended once the buffer holds more is over the cap
  std::size_t chunk;      // bytes per read, at most
  // False: no read takes the buffer past max_bytes, and holding max_bytes is over the cap.
  bool read_past_cap = true;

  bool over_cap(std::size_t held) const { return read_past_cap ? held > max_bytes : held >= max_bytes; }
  std::size_t room(std::size_t held) const;
};

// Follows a buffer as reads add to it; one per head.
class HeadScan {
 public:
  explicit HeadScan(const HeadRules& rules) : rules_(&rules) {}
  // The end of the head once `buffer` holds it (found once, then kept); npos before.
  std::size_t look(std::string_view buffer);
  std::size_t head_end() const { return end_; }
  bool ended() const { return end_ != std::string_view::npos; }

 private:
  const HeadRules* rules_;
  std::size_t seen_ = 0;
  std::size_t end_ = std::string_view::npos;
};

struct HeadRead {
  std::error_code error;                     // of the read that failed; the end of the stream is none
  std::size_t head_end = std::string::npos;  // npos: not ended (over the cap, the peer ended, or an error)
  bool peer_ended = false;
};

// Appends to `into` until the head has ended, the cap is reached, the peer ends its side or a read fails.
asio::awaitable<HeadRead> read_head(asio::ip::tcp::socket& socket, std::string& into, const HeadRules& rules);
// The same within `limit` on `time`; nothing when the time ran out first (`into` holds what had come).
asio::awaitable<std::optional<HeadRead>> read_head_within(asio::ip::tcp::socket& socket, std::string& into,
                                                          const HeadRules& rules, runtime::Duration limit,
                                                          const runtime::TimeSource& time = runtime::current_time());

}  // namespace net
