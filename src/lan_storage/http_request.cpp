/*
 * Gathers one HTTP request from a stream and splits it into parts. read_http_request appends reads
 * to the caller's string until the head's end has been found and as many body bytes as its
 * Content-Length announces follow it, checking the head cap and the declared-body cap on each
 * pass. parse_http_request then cuts the gathered text into method, target, lower-cased headers
 * and body. Limit failures come back as error codes of the locker's own category.
 */
#include "lan_storage/http_request.hpp"

#include <asio/buffer.hpp>

#include <algorithm>

#include "lan_storage/text.hpp"
#include "net/head_reader.hpp"
#include "net/http_text.hpp"
#include "net/socket_io.hpp"
#include "util/percent.hpp"
#include "util/white_space.hpp"

namespace app_lib::lan_storage {

namespace {

using net::for_each_line;

// Values outside the enum get a generic message, and every value but write_timed_out compares
// equal to std::errc::invalid_argument.
class LanHttpCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "lan http"; }
  std::string message(int e) const override {
    switch (static_cast<LanHttpError>(e)) {
      case LanHttpError::payload_too_large: return "Payload too large";
      case LanHttpError::headers_too_large: return "Headers too large";
      case LanHttpError::write_timed_out: return "Stream write timed out";
    }
    return "unknown locker HTTP error";
  }
  std::error_condition default_error_condition(int e) const noexcept override {
    if (static_cast<LanHttpError>(e) == LanHttpError::write_timed_out) return std::errc::timed_out;
    return std::errc::invalid_argument;
  }
};

// Enough of a line to decide a 15-character prefix after lower-casing, cut at a character boundary: a long
// line is not lower-cased whole.
std::string_view line_prefix(std::string_view line) {
  // 64 bytes leave room for the 15-character "content-length:" prefix; the loop steps back while
  // the cut would fall on a UTF-8 continuation byte (10xxxxxx), so the prefix never ends inside a
  // character.
  std::size_t n = std::min<std::size_t>(line.size(), 64);
  while (n < line.size() && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
  return line.substr(0, n);
}

}  // namespace

const std::error_category& lan_http_category() {
  static const LanHttpCategory category;
  return category;
}

std::error_code make_error_code(LanHttpError e) { return {static_cast<int>(e), lan_http_category()}; }

std::uint64_t declared_content_length(std::string_view head) {
  const std::string text = text_of(head);
  std::uint64_t declared = 0;
  for_each_line(std::string_view(text), [&](std::string_view line) {
    // Only the first Content-Length line counts: returning false stops the walk, and a value that
    // is not a decimal number leaves 0.
    if (!unicode_lower(line_prefix(line)).starts_with("content-length:")) return true;
    const std::string_view value = trim_unicode_white_space(line.substr(line.find(':') + 1));
    declared = parse_decimal_u64(value).value_or(0);
    return false;
  });
  return declared;
}

asio::awaitable<std::error_code> read_http_request(net::Stream& socket, std::span<char> read_buffer,
                                                   std::string& request, RequestRead how) {
  net::HeadScan scan(kHeadRules);
  std::uint64_t declared = 0;
  for (;;) {
    // The head's end is looked for only until it is found, and at that moment the declared length
    // is read once from the head bytes.
    if (!scan.ended() && scan.look(request) != std::string::npos)
      declared = declared_content_length(std::string_view(request).substr(0, scan.head_end()));
    if (scan.ended()) {
      if (declared > kMaxDeclaredBodyBytes) co_return make_error_code(LanHttpError::payload_too_large);
      // Bytes past head_end count as body: a head ending at 100 with Content-Length 20 returns
      // once request holds 120 bytes or more, and extra bytes are kept.
      if (request.size() - scan.head_end() >= declared) co_return std::error_code();
    } else if (kHeadRules.over_cap(request.size())) {
      co_return make_error_code(LanHttpError::headers_too_large);
    }

    std::size_t n = 0;
    const asio::mutable_buffer into(read_buffer.data(), read_buffer.size());
    if (auto ec = how == RequestRead::ReadyOnly ? net::read_some_ready(socket, into, n)
                                                : co_await net::read_some_now(socket, into, n))
      co_return ec;
    // A zero-byte read is the end of input and is reported as success, even with a partial head or
    // a short body.
    if (n == 0) co_return std::error_code();
    request.append(read_buffer.data(), n);
  }
}

QueryParams parse_query_string(std::string_view query) { return util::parse_query_pairs<QueryParams>(query); }

std::optional<HttpRequest> parse_http_request(std::string_view raw) {
  const std::string text = text_of(raw);
  std::string_view head = text;
  std::string_view body;
  // Without a blank line separating them, the whole text is treated as head and the body stays
  // empty.
  if (auto parts = split_head_body(text)) std::tie(head, body) = *parts;

  HttpRequest request;
  bool first = true;
  bool any_line = false;
  for_each_line(head, [&](std::string_view line) {
    any_line = true;
    if (first) {
      first = false;
      const auto tokens = util::split_unicode_white_space(line, 2);
      request.method = tokens.size() > 0 ? std::string(tokens[0]) : std::string("GET");
      request.target = tokens.size() > 1 ? std::string(tokens[1]) : std::string("/");
      return true;
    }
    if (line.empty() || line == "\r") return false;
    const std::size_t colon = line.find(':');
    // Lines without a colon are skipped, and a repeated name keeps its last value because
    // insert_or_assign replaces the earlier one.
    if (colon == std::string_view::npos) return true;
    request.headers.insert_or_assign(unicode_lower(trim_unicode_white_space(line.substr(0, colon))),
                                     std::string(trim_unicode_white_space(line.substr(colon + 1))));
    return true;
  });
  if (!any_line) return std::nullopt;
  request.body = std::string(body);
  return request;
}

}  // namespace app_lib::lan_storage
