#pragma once
// One plain HTTP request through the proxy: its head with "Connection: close" in place of the client's
// Connection and Proxy-Connection headers, and how far its body reaches. Nothing after that body is
// forwarded, so a second request of the client comes on a new connection and is checked again.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace app_lib::proxy {

// One rule for line ends in a request head, wherever it is read (the end of the head, the host lookup, the
// rewrite): a line ends at LF, with or without one CR directly before it; a CR anywhere else makes the head
// malformed. So what the proxy checks is line for line what the upstream is sent.

// The offset just past the head's blank line (where the body begins); npos when the buffer holds none.
// Only LFs at `from` or later are looked at (a reader passes what it had before its last read).
std::size_t find_head_end(std::string_view buffer, std::size_t from = 0);
// A CR that does not end a line.
bool has_lone_cr(std::string_view head);

enum class BodyFraming { None, Length, Chunked };

struct PlainRequest {
  std::string head;  // rewritten, ending with the blank line
  BodyFraming framing = BodyFraming::None;
  std::uint64_t length = 0;  // for BodyFraming::Length
  std::string rest;          // bytes read after the head (the start of the body, maybe more)
};

// An error when the buffer holds no complete head, the head holds a CR that ends no line, or the body's
// length cannot be told (conflicting Content-Length values, a transfer coding other than chunked last).
std::expected<PlainRequest, std::string> prepare_plain_request(std::string_view buffer);

inline constexpr std::size_t kChunkLineLimit = 4096;
inline constexpr std::size_t kChunkTrailerLimit = 65'536;

// Follows a chunked body to its end (the last chunk and the trailer's blank line) without changing it.
class ChunkedBodyScanner {
 public:
  // How many bytes of data belong to the body (all of them unless the body ends inside); an error for a
  // malformed body.
  std::expected<std::size_t, std::string> feed(std::string_view data);
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { SizeLine, Data, DataEnd, Trailer, Done };
  std::expected<void, std::string> end_of_line();
  State state_ = State::SizeLine;
  std::string line_;
  std::uint64_t remaining_ = 0;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace app_lib::proxy
