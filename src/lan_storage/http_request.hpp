#pragma once
// The first phase of every locker connection: reading exactly one HTTP/1.1 request and splitting it into
// method, target, headers and body. One request per connection: no keep-alive, chunking or pipelining.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "net/head_reader.hpp"
#include "net/http_text.hpp"
#include "net/socket_io.hpp"

namespace app_lib::lan_storage {

inline constexpr std::size_t kReadChunkBytes = 1024;
inline constexpr std::uint64_t kMaxDeclaredBodyBytes = 65536;
inline constexpr std::size_t kMaxHeadBytes = 65536;  // a buffer without the end of its head may hold this much
// The end of a head, its cap and the read size; reads may pass the cap by one read.
inline constexpr net::HeadRules kHeadRules{net::crlf_blank_line, kMaxHeadBytes, kReadChunkBytes};

// The locker's own HTTP errors. The two reading limits are of the kind "invalid data", the write limit of the
// kind "timed out".
enum class LanHttpError {
  payload_too_large = 1,  // "Payload too large"
  headers_too_large,      // "Headers too large"
  write_timed_out,        // "Stream write timed out"
};
const std::error_category& lan_http_category();
std::error_code make_error_code(LanHttpError e);

using HeaderMap = std::unordered_map<std::string, std::string>;  // trimmed lower-cased name -> trimmed value
using QueryParams = std::unordered_map<std::string, std::string>;

struct HttpRequest {
  std::string method{};  // "GET" when the request line has no token
  std::string target{};  // "/" when it has no second token
  HeaderMap headers{};
  std::string body{};  // everything after the first CR LF CR LF, not cut to the declared length
};

enum class RequestRead {
  Wait,       // until the request is whole
  ReadyOnly,  // what has arrived: std::errc::operation_would_block when the request is not whole yet
};
// Reads until the head and its declared body are in `request` (bytes beyond stay), the input ends, or a limit
// is passed; what `request` holds already counts, so a ReadyOnly read can be continued by a waiting one.
// `read_buffer` takes each read (1024 bytes). An end of input is a success whatever arrived.
asio::awaitable<std::error_code> read_http_request(net::Stream& socket, std::span<char> read_buffer,
                                                   std::string& request, RequestRead how = RequestRead::Wait);

// The body length a head announces: its first line that lower-cases to "content-length:..." read as an
// unsigned decimal ("+" allowed once); 0 when there is none or its value is not such a number.
std::uint64_t declared_content_length(std::string_view head);

// The request pieces every server reads alike (parse_decimal_u64, split_head_body, split_request_target).
using net::parse_decimal_u64;
using net::split_head_body;
using net::split_request_target;

// Pieces between "&" (empty ones skipped), split at their first "="; keys as they stand, values through
// percent_decode; a later key replaces an earlier one.
QueryParams parse_query_string(std::string_view query);

// The request in `raw` (invalid UTF-8 becomes U+FFFD); nothing when its head has no line at all.
std::optional<HttpRequest> parse_http_request(std::string_view raw);

}  // namespace app_lib::lan_storage

template <>
struct std::is_error_code_enum<app_lib::lan_storage::LanHttpError> : std::true_type {};
