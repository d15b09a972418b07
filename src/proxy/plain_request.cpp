/*
 * Prepares one plain HTTP request for forwarding and follows a chunked body to its end.
 * prepare_plain_request finds the head's end, rejects lone CRs, and walks the head line by line.
 * It drops Connection and Proxy-Connection headers, gathers Content-Length and Transfer-Encoding
 * to choose the body framing, and appends "Connection: close". ChunkedBodyScanner::feed steps
 * through the body a byte at a time, except inside chunk data, and hands each finished line to
 * end_of_line, which moves the state on.
 */
#include "proxy/plain_request.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include "net/head_reader.hpp"
#include "util/ascii.hpp"

namespace app_lib::proxy {

namespace {

using util::ascii_iequals;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// An empty string, trailing junk ("12abc") or a value too large for 64 bits gives nullopt; for an
// unsigned type from_chars accepts no sign, so "-1" fails too.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Calls f on every comma-separated item, trimmed, empty ones included: "5, ,5" gives "5", "" and
// "5", and an empty list gives one empty item.
template <class F>
void for_each_item(std::string_view list, F f) {
  while (true) {
    auto comma = list.find(',');
    f(trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::size_t find_head_end(std::string_view buffer, std::size_t from) { return net::blank_line(buffer, from); }

// A CR as the very last byte counts as lone, since no LF follows it.
bool has_lone_cr(std::string_view head) {
  for (std::size_t cr = head.find('\r'); cr != std::string_view::npos; cr = head.find('\r', cr + 1))
    if (cr + 1 >= head.size() || head[cr + 1] != '\n') return true;
  return false;
}

std::expected<PlainRequest, std::string> prepare_plain_request(std::string_view buffer) {
  const auto end = find_head_end(buffer);
  if (end == std::string_view::npos) return std::unexpected("the request head is incomplete");
  std::string_view head = buffer.substr(0, end);
  if (has_lone_cr(head)) return std::unexpected("a CR that ends no line");
  // Every line with its line end; the blank line goes.
  head.remove_suffix(1);
  // The head ends with the blank line's LF, and its optional CR, which both go here: "Host:
  // a\r\n\r\n" becomes "Host: a\r\n", so the last line still ends in LF.
  if (!head.empty() && head.back() == '\r') head.remove_suffix(1);

  PlainRequest out;
  out.rest = std::string(buffer.substr(end));
  std::optional<std::uint64_t> length;
  // dropping stays set across continuation lines, so a folded Connection value is dropped along
  // with its header.
  bool chunked = false, coded = false, dropping = false;
  std::vector<std::string_view> kept;
  bool first = true;
  while (!head.empty()) {
    auto lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      kept.push_back(line);
      continue;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {  // continues the line before
      if (!dropping) kept.push_back(line);
      continue;
    }
    auto colon = line.find(':');
    std::string_view name = line.substr(0, colon),
                     value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    // A line with no colon is kept unchanged, its whole text taken as the name.
    dropping = ascii_iequals(name, "connection") || ascii_iequals(name, "proxy-connection");
    if (dropping) continue;
    if (ascii_iequals(name, "content-length")) {
      bool bad = false;
      for_each_item(value, [&](std::string_view item) {
        auto v = parse_decimal(item);
        // Equal repeats pass, even across Content-Length lines ("5, 5" is 5); "5, 6" or an empty
        // item is an error.
        if (!v || (length && *length != *v)) bad = true;
        else length = v;
      });
      if (bad) return std::unexpected("conflicting or invalid Content-Length");
    } else if (ascii_iequals(name, "transfer-encoding")) {
      for_each_item(value, [&](std::string_view item) {
        if (item.empty()) return;
        coded = true;
        // Only the last non-empty item decides, so "chunked, gzip" sets coded without chunked and
        // is refused below.
        chunked = ascii_iequals(item, "chunked");
      });
    }
    kept.push_back(line);
  }
  if (coded && !chunked) return std::unexpected("a request body whose end cannot be told");

  for (auto line : kept) {
    // With chunked framing a Content-Length is wrong and must not reach the server.
    auto colon = line.find(':');
    if (chunked && colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), "content-length")) continue;
    out.head.append(line).append("\r\n");
  }
  out.head.append("Connection: close\r\n\r\n");
  if (chunked) out.framing = BodyFraming::Chunked;
  else if (length && *length > 0) {
    out.framing = BodyFraming::Length;
    out.length = *length;
  }
  return out;
}

std::expected<void, std::string> ChunkedBodyScanner::end_of_line() {
  std::string_view line = line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  switch (state_) {
    case State::SizeLine: {
      // Chunk extensions after ';', space or tab are ignored: "1a;x" gives 26.
      auto stop = line.find_first_of("; \t");
      std::string_view digits = line.substr(0, stop);
      std::uint64_t size = 0;
      // from_chars takes no "0x" prefix: "0x10" stops after "0" and fails the end check.
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return std::unexpected("a malformed chunk size");
      remaining_ = size;
      state_ = size == 0 ? State::Trailer : State::Data;
      break;
    }
    case State::DataEnd:
      // The CRLF after chunk data must be an empty line.
      if (!line.empty()) return std::unexpected("a chunk without its line end");
      state_ = State::SizeLine;
      break;
    case State::Trailer:
      if (line.empty()) state_ = State::Done;
      break;
    default: break;
  }
  line_.clear();
  return {};
}

std::expected<std::size_t, std::string> ChunkedBodyScanner::feed(std::string_view data) {
  std::size_t used = 0;
  while (used < data.size() && state_ != State::Done) {
    if (state_ == State::Data) {
      // Chunk data is skipped in bulk without being copied into line_.
      auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - used));
      used += take;
      remaining_ -= take;
      if (remaining_ == 0) state_ = State::DataEnd;
      continue;
    }
    const char c = data[used++];
    // Trailer bytes, LFs included, are counted before the line-length check.
    if (state_ == State::Trailer && ++trailer_bytes_ > kChunkTrailerLimit) return std::unexpected("a trailer too long");
    if (c == '\n') {
      if (auto r = end_of_line(); !r) return std::unexpected(r.error());
      continue;
    }
    if (line_.size() >= kChunkLineLimit) return std::unexpected("a chunk line too long");
    line_ += c;
  }
  // used falls short of data.size() only once Done is reached; the bytes after it are not part of
  // the body.
  return used;
}

}  // namespace app_lib::proxy
