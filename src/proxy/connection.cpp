#include "proxy/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "net/head_reader.hpp"
#include "net/reply_io.hpp"
#include "proxy/blocker.hpp"
#include "proxy/plain_request.hpp"
#include "runtime/resolve.hpp"
#include "runtime/spawn_blocking.hpp"
#include "runtime/timer.hpp"
#include "runtime/timing.hpp"
#include "util/ascii.hpp"
#include "util/diag.hpp"
#include "util/sigpipe.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace app_lib::proxy {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kSpliceChunk = 1 << 20;
constexpr std::size_t kPipeSize = 1 << 20;
constexpr std::size_t kYieldEvery = 8 << 20;
constexpr std::size_t kCopyBuffer = 16 * 1024;
constexpr std::size_t kDrainLimit = 1 << 20;
constexpr std::chrono::milliseconds kDrainTime{1'000};
// After a plain reply: what the client sent meanwhile is read and dropped before the close.
constexpr net::DrainRules kDrainRules{false, kDrainLimit, kCopyBuffer, kDrainTime};

void print_proxy(const std::string& text) { util::print_line(std::string(kProxyTag) + text); }

using net::write_quietly;

asio::awaitable<void> write_all(tcp::socket& socket, std::string_view data) {
  co_await asio::async_write(socket, asio::buffer(data.data(), data.size()), asio::use_awaitable);
}

void shutdown_send(tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// What the relay bounds look at: when a byte last moved, and whether a direction has met end of stream. Used
// only on the connection's own strand.
struct RelayActivity {
  explicit RelayActivity(const runtime::TimeSource& time) : time(time), last(time.steady_now()) {}
  const runtime::TimeSource& time;
  std::chrono::steady_clock::time_point last;
  bool side_ended = false;
  void moved() { last = time.steady_now(); }
};

// Copies src to dst through a user buffer until src ends.
asio::awaitable<void> copy_stream(tcp::socket& src, tcp::socket& dst, RelayActivity& activity) {
  std::vector<char> buffer(kCopyBuffer);
  for (;;) {
    asio::error_code ec;
    std::size_t n = co_await src.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec) throw std::system_error(ec);
    co_await write_all(dst, std::string_view(buffer.data(), n));
    activity.moved();
  }
  activity.side_ended = true;
  shutdown_send(dst);
}

// splice into a socket whose peer has gone raises SIGPIPE (it takes no MSG_NOSIGNAL); the program ignores the
// signal, but the relay must not depend on that. One call, no suspension, so the guard stays on this thread.
ssize_t splice_into_socket(int pipe_read, int socket, std::size_t bytes) {
  util::SigpipeGuard guard;
  return ::splice(pipe_read, nullptr, socket, nullptr, bytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}

// Copies src to dst until src ends, then shuts down dst's sending side; throws at an error. The bytes move
// through a pipe in the kernel (splice), which is made on the first data, so an idle tunnel holds no buffer.
// While data keeps coming it is moved without a trip through the reactor, with a yield now and then so the
// other direction of the same connection gets its turn.
asio::awaitable<void> pump(tcp::socket& src, tcp::socket& dst, RelayActivity& activity) {
  util::UniqueFd pipe_read, pipe_write;
  const int in = src.native_handle(), out = dst.native_handle();
  bool wait_for_data = true;
  std::size_t since_yield = 0;
  for (;;) {
    if (wait_for_data) {
      co_await src.async_wait(tcp::socket::wait_read, asio::use_awaitable);
      wait_for_data = false;
      since_yield = 0;
    } else if (since_yield >= kYieldEvery) {
      co_await runtime::yield_now();
      since_yield = 0;
    }
    if (!pipe_read) {
      int fds[2];
      if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        co_await copy_stream(src, dst, activity);
        co_return;
      }
      pipe_read = util::UniqueFd(fds[0]);
      pipe_write = util::UniqueFd(fds[1]);
      (void)::fcntl(pipe_write.get(), F_SETPIPE_SZ, static_cast<int>(kPipeSize));  // fewer, larger moves
    }
    const ssize_t n = ::splice(in, nullptr, pipe_write.get(), nullptr, kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN) wait_for_data = true;
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) {  // no splice for these sockets here
        co_await copy_stream(src, dst, activity);
        co_return;
      }
      throw_errno("splice from socket");
    }
    since_yield += static_cast<std::size_t>(n);
    for (auto pending = static_cast<std::size_t>(n); pending > 0;) {
      const ssize_t m = splice_into_socket(pipe_read.get(), out, pending);
      if (m > 0) {
        pending -= static_cast<std::size_t>(m);
        activity.moved();
      } else if (m < 0 && errno == EAGAIN) {
        co_await dst.async_wait(tcp::socket::wait_write, asio::use_awaitable);
        since_yield = 0;
      } else if (m < 0 && errno != EINTR) {
        throw_errno("splice to socket");
      }
    }
  }
  activity.side_ended = true;
  shutdown_send(dst);
}

asio::awaitable<void> hold_forever(const runtime::TimeSource& time) {
  runtime::Timer timer(co_await asio::this_coro::executor, time);
  timer.expires_at(runtime::SteadyTime::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// Forwards the rest of one request's body (its start is in `rest`), then holds until the reply has ended.
// Returns early only when the connection must end: an error or a malformed body.
asio::awaitable<void> forward_body_then_hold(tcp::socket& client, tcp::socket& upstream, PlainRequest& request,
                                             RelayActivity& activity) {
  try {
    if (request.framing == BodyFraming::Length) {
      std::uint64_t left = request.length;
      std::string_view first(request.rest);
      first = first.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(left, first.size())));
      co_await write_all(upstream, first);
      left -= first.size();
      std::vector<char> buffer(kCopyBuffer);
      while (left > 0) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        std::size_t n = co_await client.async_read_some(asio::buffer(buffer.data(), want), asio::use_awaitable);
        co_await write_all(upstream, std::string_view(buffer.data(), n));
        activity.moved();
        left -= n;
      }
    } else if (request.framing == BodyFraming::Chunked) {
      ChunkedBodyScanner scanner;
      std::string data = std::move(request.rest);
      std::vector<char> buffer(kCopyBuffer);
      for (;;) {
        auto used = scanner.feed(data);
        if (!used) co_return;
        co_await write_all(upstream, std::string_view(data).substr(0, *used));
        activity.moved();
        if (scanner.done()) break;
        std::size_t n = co_await client.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        data.assign(buffer.data(), n);
      }
    }
  } catch (const std::exception&) {
    co_return;
  }
  co_await hold_forever(activity.time);
}

// The peer has shut down its sending side (or the socket failed), whether or not its last bytes were read.
bool peer_has_closed(tcp::socket& socket) {
  pollfd p{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Ends a relay once nothing has moved for the idle limit, or for the half-closed limit after a side has
// closed: a peer that never reads or never answers cannot hold a relay for ever. A timer on the connection's
// strand looks twice per limit (so the end comes at most half a limit late) and, to end the relay, shuts
// both sockets down, which wakes every wait of the relay. No coroutine of its own: an idle tunnel stays small.
class RelayWatch {
 public:
  RelayWatch(const asio::any_io_executor& strand, tcp::socket& client, tcp::socket& upstream,
             const RelayActivity& activity, const ProxyServerOptions& options)
      : state_(std::make_shared<State>(strand, client, upstream, activity, options)) {
    arm(state_);
  }
  ~RelayWatch() {
    state_->active = false;
    state_->timer.cancel();
  }
  RelayWatch(const RelayWatch&) = delete;
  RelayWatch& operator=(const RelayWatch&) = delete;

  // Why the watch ended the relay; empty while it has not.
  const std::string& why() const { return state_->why; }

 private:
  struct State {
    State(const asio::any_io_executor& strand, tcp::socket& c, tcp::socket& u, const RelayActivity& a,
          const ProxyServerOptions& o)
        : timer(strand, a.time), client(c), upstream(u), activity(a), options(o) {}
    runtime::Timer timer;
    tcp::socket& client;
    tcp::socket& upstream;
    const RelayActivity& activity;
    const ProxyServerOptions& options;
    bool active = true;
    std::string why;
  };

  static void arm(const std::shared_ptr<State>& state) {
    const auto& o = state->options;
    state->timer.expires_after(std::max(std::min(o.half_closed_limit, o.idle_limit) / 2, std::chrono::milliseconds(1)));
    state->timer.async_wait([state](const asio::error_code& ec) {
      if (ec || !state->active) return;
      if (check(*state)) arm(state);
    });
  }

  // False once it has ended the relay.
  static bool check(State& s) {
    const auto quiet = s.activity.time.steady_now() - s.activity.last;
    if (quiet >= s.options.idle_limit) {
      s.why = "nothing moved for " + duration_text(s.options.idle_limit);
    } else if (quiet >= s.options.half_closed_limit &&
               (s.activity.side_ended || peer_has_closed(s.client) || peer_has_closed(s.upstream))) {
      s.why = "a side had closed and nothing moved for " + duration_text(s.options.half_closed_limit);
    } else {
      return true;
    }
    asio::error_code ignored;
    s.client.shutdown(tcp::socket::shutdown_both, ignored);
    s.upstream.shutdown(tcp::socket::shutdown_both, ignored);
    s.client.cancel(ignored);
    s.upstream.cancel(ignored);
    return false;
  }

  std::shared_ptr<State> state_;
};

asio::awaitable<bool> connect_any(tcp::socket& upstream, const std::vector<tcp::endpoint>& endpoints) {
  for (const auto& endpoint : endpoints) {
    asio::error_code ec;
    if (upstream.is_open()) upstream.close(ec);
    co_await upstream.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return true;
  }
  co_return false;
}

void prepare_for_relay(tcp::socket& socket) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.native_non_blocking(true, ignored);
}

std::vector<std::string_view> split_whitespace(std::string_view text) { return util::split_unicode_white_space(text); }

std::string_view trim_unicode(std::string_view text) {
  auto tokens = split_whitespace(text);
  if (tokens.empty()) return {};
  const char* begin = tokens.front().data();
  const char* end = tokens.back().data() + tokens.back().size();
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

}  // namespace

asio::awaitable<asio::error_code> read_request_head(tcp::socket& client, std::string& head) {
  co_return (co_await net::read_head(client, head, kHeadRules)).error;
}

std::string parse_target_host(std::string_view first_line, std::string_view text) {
  auto tokens = split_whitespace(first_line);
  if (first_line.starts_with("CONNECT") && tokens.size() >= 2) return std::string(tokens[1]);
  if (tokens.size() >= 2 && util::ascii_istarts_with(tokens[1], "http://")) {
    std::string_view rest = tokens[1].substr(7);
    return std::string(rest.substr(0, rest.find('/')));
  }
  while (true) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (util::ascii_istarts_with(line, "host:")) return std::string(trim_unicode(line.substr(5)));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return {};
}

namespace {

// The authority of an absolute-form target ("scheme://authority/..."), and the port its scheme implies.
struct Authority {
  std::string_view text;
  std::string_view default_port;
};

std::optional<Authority> absolute_form_authority(std::string_view target) {
  const auto separator = target.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view scheme = target.substr(0, separator);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return std::nullopt;
  }
  std::string_view rest = target.substr(separator + 3);
  const std::string_view port = util::ascii_iequals(scheme, "http")    ? "80"
                                : util::ascii_iequals(scheme, "https") ? "443"
                                                                       : "";
  return Authority{rest.substr(0, rest.find('/')), port};
}

// An authority as it names a destination: without its default port (or an empty one).
std::string_view without_default_port(std::string_view authority, std::string_view default_port) {
  if (authority.ends_with(':')) authority.remove_suffix(1);
  if (!default_port.empty() && authority.size() > default_port.size() && authority.ends_with(default_port) &&
      authority[authority.size() - default_port.size() - 1] == ':')
    authority.remove_suffix(default_port.size() + 1);
  return authority;
}

}  // namespace

bool hosts_agree(std::string_view first_line, std::string_view head_text) {
  std::optional<std::string_view> host_line;
  std::string_view lines = head_text;
  bool first = true;
  while (!lines.empty()) {
    const auto lf = lines.find('\n');
    std::string_view line = lines.substr(0, lf);
    lines = lf == std::string_view::npos ? std::string_view() : lines.substr(lf + 1);
    if (std::exchange(first, false)) continue;  // the request line
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);  // "Host :" too
    if (!util::ascii_iequals(name, "host")) continue;
    if (host_line) return false;  // a second Host line
    host_line = trim_unicode(line.substr(colon + 1));
  }
  const auto tokens = split_whitespace(first_line);
  if (!host_line || tokens.size() < 2) return true;
  const auto authority = absolute_form_authority(tokens[1]);
  if (!authority) return true;
  return util::ascii_iequals(without_default_port(authority->text, authority->default_port),
                             without_default_port(*host_line, authority->default_port));
}

std::string target_of(std::string_view host, bool is_connect) {
  // An IPv6 literal holds colons of its own: only one after its brackets is a port.
  const bool has_port = host.starts_with('[') ? !host.ends_with(']') : host.find(':') != std::string_view::npos;
  if (has_port) return std::string(host);
  return std::string(host) + (is_connect ? ":443" : ":80");
}

bool is_private_address(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    const std::uint32_t v = address.to_v4().to_uint();
    if (v == 0 || v == 0xFFFFFFFFu) return true;
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168);
  }
  const auto v6 = address.to_v6();
  if (v6.is_unspecified() || v6.is_loopback()) return true;
  const auto b = v6.to_bytes();
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  if (v6.is_v4_mapped()) return is_private_address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  return false;
}

bool is_private_destination(const std::vector<tcp::endpoint>& endpoints) {
  for (const auto& e : endpoints)
    if (is_private_address(e.address())) return true;
  return false;
}

std::optional<std::vector<tcp::endpoint>> resolve_target(const std::string& target) {
  std::string host, port;
  if (target.starts_with('[')) {
    auto close = target.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
    asio::error_code ec;
    asio::ip::make_address_v6(host, ec);
    if (ec) return std::nullopt;  // brackets hold a literal or nothing
  } else {
    auto colon = target.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  std::uint16_t number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  if (host.find('\0') != std::string::npos) return std::nullopt;

  auto endpoints = runtime::resolve_tcp(host, number);
  if (!endpoints) return std::nullopt;
  return std::move(*endpoints);
}

namespace {

void print_relay_end(std::string_view what, const std::string& target, const std::string& why) {
  print_proxy(std::string(what) + " to " + escape_for_console(target) + " closed: " + why);
}

// The upstream's reply to the client, and the rest of the request's body the other way, until the reply ends
// (false) or the relay's bounds end it (true).
asio::awaitable<bool> relay_reply(tcp::socket& client, tcp::socket& upstream, PlainRequest& request,
                                  const std::string& target, const ProxyServerOptions& options) {
  RelayActivity activity(proxy_time(options));
  RelayWatch watch(co_await asio::this_coro::executor, client, upstream, activity, options);
  try {
    // race: the first to end wins, an error included, and the other is cancelled.
    (void)co_await runtime::race(pump(upstream, client, activity),
                                 forward_body_then_hold(client, upstream, request, activity));
  } catch (const std::exception&) {
    if (watch.why().empty()) throw;
  }
  if (watch.why().empty()) co_return false;
  print_relay_end("Request", target, watch.why());
  co_return true;
}

asio::awaitable<void> serve(tcp::socket& client, const ProxyServerOptions& options) {
  std::string head;
  auto read =
      co_await runtime::with_timeout(options.head_timeout, read_request_head(client, head), proxy_time(options));
  if (!read || head.empty()) co_return;  // silent too long (whatever had arrived), or nothing sent

  // One rule for line ends: the head ends at its blank line, and the host is looked up in the head alone.
  const std::size_t head_end = find_head_end(head);
  std::string_view head_only(head);
  if (head_end != std::string::npos) head_only = head_only.substr(0, head_end);
  else if (head_only.ends_with('\r')) head_only.remove_suffix(1);  // the reading stopped between CR and LF
  if (has_lone_cr(head_only)) co_return;

  const std::string text = util::from_utf8_lossy(head_only);
  const std::string_view line = first_line_of(text);
  const std::string host = parse_target_host(line, text);
  if (host.empty()) co_return;
  const bool is_connect = line.starts_with("CONNECT");

  const std::string_view name = host_name_of(host);
  if (BLOCKED_HOSTS().blocks(name)) {
    print_proxy("Blocked request to: " + escape_for_console(host));
    co_await write_quietly(client, kBlockedReply);
    co_return;
  }
  // The upstream gets the head: it must name no other host than the one tested.
  if (!is_connect && !hosts_agree(line, text)) co_return;
  // A whole head whose body cannot be framed (two lengths, a coding other than chunked last) is not
  // forwarded, so it costs no upstream connection either.
  std::optional<PlainRequest> plain;
  if (!is_connect) {
    auto prepared = prepare_plain_request(head);
    if (!prepared && head_end != std::string::npos) co_return;
    if (prepared) {
      plain = std::move(*prepared);
      head = std::string();
    }
  }

  const std::string target = target_of(host, is_connect);
  auto resolved = co_await runtime::spawn_blocking(resolve_target, target);
  if (resolved && *resolved && options.refuse_private_destinations && is_private_destination(**resolved)) {
    print_proxy("Blocked request to private/loopback destination: " + escape_for_console(target));
    co_await write_quietly(client, kPrivateReply);
    co_return;
  }
  if (!resolved || !*resolved || (*resolved)->empty()) {
    co_await write_quietly(client, kUnreachableReply);
    co_return;
  }

  tcp::socket upstream(client.get_executor());
  auto connected =
      co_await runtime::with_timeout(options.connect_timeout, connect_any(upstream, **resolved), proxy_time(options));
  if (!connected || !*connected) {
    co_await write_quietly(client, kUnreachableReply);
    co_return;
  }
  prepare_for_relay(client);
  prepare_for_relay(upstream);

  if (is_connect) {
    // What the client sent after its head already belongs to the tunnel.
    const std::string early = head_end == std::string::npos ? std::string() : head.substr(head_end);
    head = std::string();
    co_await write_quietly(client, kTunnelReply);
    if (!early.empty()) co_await write_quietly(upstream, early);
    RelayActivity activity(proxy_time(options));
    RelayWatch watch(co_await asio::this_coro::executor, client, upstream, activity, options);
    try {
      co_await (pump(client, upstream, activity) && pump(upstream, client, activity));
    } catch (const std::exception&) {
    }
    if (!watch.why().empty()) print_relay_end("Tunnel", target, watch.why());
    co_return;
  }

  if (!plain) {
    // No end of the head within the limit, or the stream ended first: the bytes go as they are (they hold no
    // blank line by any reading), and nothing more is read from the client.
    co_await write_quietly(upstream, head);
    PlainRequest nothing_more;
    nothing_more.framing = BodyFraming::None;
    try {
      (void)co_await relay_reply(client, upstream, nothing_more, target, options);
    } catch (const std::exception&) {
    }
    co_return;
  }
  try {
    co_await write_all(upstream, plain->head);
    if (co_await relay_reply(client, upstream, *plain, target, options)) co_return;
  } catch (const std::exception&) {
    co_return;
  }
  co_await net::close_after_reply(client, kDrainRules, proxy_time(options));
}

}  // namespace

asio::awaitable<void> handle_proxy_connection(tcp::socket client, ProxyServerOptions options) {
  try {
    co_await serve(client, options);
  } catch (const std::exception&) {
    // A connection's failure is its own; the proxy goes on.
  }
}

}  // namespace app_lib::proxy
