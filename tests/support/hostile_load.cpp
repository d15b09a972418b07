/*
 * Drives a fixed set of nonblocking loopback clients from one thread: run() creates them all,
 * starts each connect without waiting, then polls them every 20 ms until stop_ is set. A client
 * leaves the connecting state once SO_ERROR reports success, and then sends the bytes its kind
 * queues. SlowHead clients add one byte to their output per trickle period, and Reset clients
 * abort with RST once they have read enough of the reply. The three counters are atomics because
 * the test's thread reads them while run() is going. open_descriptor_count and
 * raise_descriptor_limit are separate helpers for the test's descriptor budget.
 */
#include "support/hostile_load.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

enum class Kind { SlowHead, OversizeHead, Idle, Reset };

struct Client {
  int fd = -1;
  Kind kind = Kind::Idle;
  bool connecting = true;
  std::string out{};
  // Bytes of out already sent; out only grows, so sent == out.size() means everything queued has
  // gone.
  std::size_t sent = 0;
  std::size_t received = 0;
  Clock::time_point next_trickle{};
};

void close_client(Client& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
}

void reset_client(Client& c) {
  const linger hard{1, 0};  // close with RST, not FIN
  ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close_client(c);
}

}  // namespace

// thread_ is the last member declared, so stop_ and the counters are initialised before run()
// starts on the new thread.
HostileLoad::HostileLoad(std::uint16_t port, HostileMix mix)
    : thread_([this, port, mix = std::move(mix)] { run(port, mix); }) {}

HostileLoad::~HostileLoad() { stop(); }

// Safe to call twice: after the first join the thread is no longer joinable, so the destructor's
// call does nothing.
void HostileLoad::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void HostileLoad::run(std::uint16_t port, HostileMix mix) {
  std::vector<Client> clients;
  // Every client is added before any pointer into the vector is taken, so the Client* kept in
  // polled stay valid.
  auto add = [&](Kind kind, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) clients.push_back(Client{.kind = kind});
  };
  add(Kind::SlowHead, mix.slow_heads);
  add(Kind::OversizeHead, mix.oversize_heads);
  add(Kind::Idle, mix.idle);
  add(Kind::Reset, mix.resets);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A socket or connect that fails at once leaves fd at -1, and every later loop skips that
  // client; EINPROGRESS is the normal answer of a nonblocking connect.
  for (auto& c : clients) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) continue;
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
      close_client(c);
  }

  // 70,000 bytes with no blank line, so the head never ends.
  const std::string oversize = "GET /health HTTP/1.1\r\nX-Big: " + std::string(70'000, 'a');
  std::vector<pollfd> polls;
  std::vector<Client*> polled;
  char buf[16384];
  while (!stop_) {
    polls.clear();
    polled.clear();
    const auto now = Clock::now();
    for (auto& c : clients) {
      if (c.fd < 0) continue;
      // The next byte is queued only once earlier bytes are all sent and the trickle time has
      // passed; next_trickle starts at the clock's epoch, so the first 'x' goes on the first pass
      // after connecting, then one about every trickle_ms (500 ms by default).
      if (c.kind == Kind::SlowHead && !c.connecting && c.sent == c.out.size() && now >= c.next_trickle) {
        c.out += 'x';
        c.next_trickle = now + std::chrono::milliseconds(mix.trickle_ms);
      }
      // POLLIN is always asked for, to see the server close; POLLOUT only while connecting or with
      // bytes pending, else poll would return at once on every pass.
      short events = POLLIN;
      if (c.connecting || c.sent < c.out.size()) events |= POLLOUT;
      polls.push_back({c.fd, events, 0});
      polled.push_back(&c);
    }
    // The 20 ms timeout bounds how late stop_ and trickle deadlines are noticed.
    if (::poll(polls.data(), polls.size(), 20) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < polls.size(); ++i) {
      Client& c = *polled[i];
      const short got = polls[i].revents;
      if (got == 0) continue;
      // A nonblocking connect finishes with the socket writable or in error; SO_ERROR says which.
      if (c.connecting) {
        if (!(got & (POLLOUT | POLLERR | POLLHUP))) continue;
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
          close_client(c);
          continue;
        }
        // Queues this kind's bytes; Idle queues nothing. They go out on a later pass, after the
        // continue.
        c.connecting = false;
        connected_.fetch_add(1);
        switch (c.kind) {
          case Kind::SlowHead: c.out = mix.slow_head_start; break;
          case Kind::OversizeHead: c.out = oversize; break;
          case Kind::Reset: c.out = mix.long_request; break;
          case Kind::Idle: break;
        }
        continue;
      }
      if (got & POLLOUT) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          ended_by_server_.fetch_add(1);
          close_client(c);
          continue;
        }
      }
      if (got & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.received += static_cast<std::size_t>(n);
          // With the default read_before_reset, the reset comes after at least 64 KiB of reply;
          // the client is then closed and skipped from then on.
          if (c.kind == Kind::Reset && c.received >= mix.read_before_reset) {
            reset_client(c);
            resets_done_.fetch_add(1);
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          // recv returning 0 is the server's close; any other error than EAGAIN also means the
          // server ended it.
          ended_by_server_.fetch_add(1);
          close_client(c);
        }
      }
    }
  }
  for (auto& c : clients) close_client(c);
}

std::size_t open_descriptor_count() {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  // opendir holds a descriptor of its own while listing, and "." and ".." are skipped above; 0
  // when the directory cannot be opened.
  return n - 1;  // the listing's own descriptor
}

bool raise_descriptor_limit(rlim_t want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= want) return true;
  // Only the soft limit moves, capped by the hard one: want 4096 with a hard limit of 1024 sets
  // 1024 and returns false.
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= want ? want : limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= want;
}

}  // namespace testsupport
