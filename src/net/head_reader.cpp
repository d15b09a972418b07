/*
 * Finds where a request head ends in a growing buffer, and reads a socket until it does. read_head
 * appends each read to `into`, and HeadScan passes the finder only the offset already scanned, so
 * each look starts near the new bytes. The loop stops at an end, at the cap, at the end of the
 * stream or on a failed read.
 */
#include "net/head_reader.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

namespace net {

namespace {
constexpr std::string_view kCrlfBlankLine = "\r\n\r\n";
}  // namespace

std::size_t crlf_blank_line(std::string_view buffer, std::size_t from) {
  // A match may start up to three bytes before what is new.
  from = from >= kCrlfBlankLine.size() - 1 ? from - (kCrlfBlankLine.size() - 1) : 0;
  const std::size_t at = buffer.find(kCrlfBlankLine, from);
  return at == std::string_view::npos ? at : at + kCrlfBlankLine.size();
}

std::size_t blank_line(std::string_view buffer, std::size_t from) {
  for (std::size_t lf = buffer.find('\n', from); lf != std::string_view::npos; lf = buffer.find('\n', lf + 1)) {
    // The line this LF ends is empty when it starts the buffer or follows another LF, a CR in between allowed.
    std::size_t start = lf;
    // For "GET\r\n\r\n", the LF at 4 still follows "T" once its CR is skipped, so it is passed
    // over; the LF at 6 steps back to 5, byte 4 is an LF, and 7 is returned.
    if (start > 0 && buffer[start - 1] == '\r') --start;
    if (start == 0 || buffer[start - 1] == '\n') return lf + 1;
  }
  return std::string_view::npos;
}

std::size_t line_end(std::string_view buffer, std::size_t from) {
  const std::size_t lf = buffer.find('\n', from);
  return lf == std::string_view::npos ? lf : lf + 1;
}

std::size_t HeadRules::room(std::size_t held) const {
  // Otherwise reads stop at the cap: with max_bytes 8192, chunk 4096 and 6000 held, a read is cut
  // to 2192, and it is 0 once 8192 are held, which over_cap stops before any read.
  if (read_past_cap) return chunk;
  return held >= max_bytes ? 0 : std::min(chunk, max_bytes - held);
}

std::size_t HeadScan::look(std::string_view buffer) {
  if (!ended() && buffer.size() > seen_) {
    end_ = rules_->end(buffer, seen_);
    seen_ = buffer.size();
  }
  return end_;
}

asio::awaitable<HeadRead> read_head(asio::ip::tcp::socket& socket, std::string& into, const HeadRules& rules) {
  HeadScan scan(rules);
  HeadRead result;
  std::vector<char> chunk(rules.chunk);
  while (!scan.ended() && !rules.over_cap(into.size())) {
    std::error_code ec;
    const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk.data(), rules.room(into.size())),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      result.peer_ended = true;
      break;
    }
    if (ec) {
      result.error = ec;
      break;
    }
    into.append(chunk.data(), n);
    scan.look(into);
  }
  result.head_end = scan.head_end();
  co_return result;
}

asio::awaitable<std::optional<HeadRead>> read_head_within(asio::ip::tcp::socket& socket, std::string& into,
                                                          const HeadRules& rules, runtime::Duration limit,
                                                          const runtime::TimeSource& time) {
  co_return co_await runtime::with_timeout(limit, read_head(socket, into, rules), time);
}

}  // namespace net
