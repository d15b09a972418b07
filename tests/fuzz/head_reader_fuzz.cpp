// A request head read in arbitrary pieces, with each end finder under each server's rules and under a small
// cap that the input chooses. A read loop shaped like the servers' (read at most `room`, look, stop once the
// head ended or the buffer is over the cap) must: hold no more than the cap allows, find an end exactly when
// the bytes it holds contain one (the first, at the offset a plain search gives), and come to the same answer
// whatever the pieces, except where the cap lets a read's size decide.
// Input: [small cap][small read size][8 read sizes, 0 = as much as the rules allow][the peer's bytes].
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lan_storage/http_request.hpp"
#include "net/head_reader.hpp"
#include "oauth/listener.hpp"
#include "proxy/connection.hpp"

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Plain searches, each written apart from the finder it checks.
std::size_t first_crlf_blank_line(std::string_view s) {
  const std::size_t at = s.find("\r\n\r\n");
  return at == npos ? npos : at + 4;
}

std::size_t first_blank_line(std::string_view s) {
  for (std::size_t start = 0; start < s.size();) {
    if (s[start] == '\n') return start + 1;
    if (s[start] == '\r' && start + 1 < s.size() && s[start + 1] == '\n') return start + 2;
    const std::size_t lf = s.find('\n', start);
    if (lf == npos) return npos;
    start = lf + 1;
  }
  return npos;
}

std::size_t first_line_end(std::string_view s) {
  const std::size_t lf = s.find('\n');
  return lf == npos ? npos : lf + 1;
}

struct Finder {
  net::HeadEnd end;
  std::size_t (*plain)(std::string_view);
};

struct Outcome {
  std::size_t head_end;
  std::size_t held;
};

// `sizes` cycles; a size of 0 reads as much as the rules allow.
Outcome read_in_pieces(std::string_view peer, const net::HeadRules& rules, const std::uint8_t* sizes,
                       std::size_t count) {
  net::HeadScan scan(rules);
  std::string into;
  std::size_t sent = 0;
  for (std::size_t i = 0; !scan.ended() && !rules.over_cap(into.size()) && sent < peer.size(); ++i) {
    const std::size_t room = rules.room(into.size());
    if (room == 0) __builtin_trap();  // not over the cap, yet nothing may be read: a read loop would spin
    const std::size_t want = count == 0 || sizes[i % count] == 0 ? room : std::min<std::size_t>(room, sizes[i % count]);
    const std::size_t n = std::min(want, peer.size() - sent);
    into.append(peer.substr(sent, n));
    sent += n;
    const std::size_t found = scan.look(into);
    if (found != scan.head_end()) __builtin_trap();
    if (found != npos && scan.look(into) != found) __builtin_trap();  // a second look with nothing new changes nothing
  }
  // What it holds: at most one read past the cap, or none for a reader that stops at it.
  if (into.size() > rules.max_bytes + (rules.read_past_cap ? rules.chunk : 0)) __builtin_trap();
  return {scan.head_end(), into.size()};
}

void check(std::string_view peer, const Finder& finder, const net::HeadRules& rules, const std::uint8_t* sizes,
           std::size_t count) {
  const Outcome pieces = read_in_pieces(peer, rules, sizes, count);
  const Outcome whole = read_in_pieces(peer, rules, nullptr, 0);
  const std::size_t first = finder.plain(peer);
  for (const Outcome& o : {pieces, whole}) {
    const std::size_t in_held = finder.plain(peer.substr(0, o.held));
    if (o.head_end != in_held) __builtin_trap();  // found iff the held bytes hold an end, at the first one
    if (o.head_end != npos && o.head_end != first) __builtin_trap();
    // Not ended: over the cap, or the peer has sent everything.
    if (o.head_end == npos && !rules.over_cap(o.held) && o.held != peer.size()) __builtin_trap();
  }
  // An end within the cap is found however the bytes come (one byte more for a reader that may pass it, which
  // always reads again while it holds no more than the cap); one beyond a read past the cap never is.
  const std::size_t always = rules.read_past_cap ? rules.max_bytes + 1 : rules.max_bytes;
  if (first != npos && first <= always && (pieces.head_end != first || whole.head_end != first)) __builtin_trap();
  if (first != npos && first > rules.max_bytes + (rules.read_past_cap ? rules.chunk : 0) &&
      (pieces.head_end != npos || whole.head_end != npos))
    __builtin_trap();
  if (!rules.read_past_cap && pieces.head_end != whole.head_end) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kPrefix = 10;
  if (size < kPrefix) return 0;
  const std::size_t small_cap = 1 + data[0];
  const std::size_t small_chunk = 1 + data[1] % 64;
  const std::uint8_t* sizes = data + 2;
  const std::string_view peer(reinterpret_cast<const char*>(data + kPrefix), size - kPrefix);

  const std::array<Finder, 3> finders{{{net::crlf_blank_line, first_crlf_blank_line},
                                       {net::blank_line, first_blank_line},
                                       {net::line_end, first_line_end}}};
  const std::array<net::HeadRules, 3> servers{app_lib::lan_storage::kHeadRules, app_lib::proxy::kHeadRules,
                                              app_lib::oauth::kRequestLineRules};
  for (const Finder& finder : finders) {
    for (net::HeadRules rules : servers) {
      rules.end = finder.end;
      check(peer, finder, rules, sizes, 8);
    }
    for (const bool past : {true, false}) check(peer, finder, {finder.end, small_cap, small_chunk, past}, sizes, 8);
  }
  return 0;
}
