// The blocking proxy's CONNECT tunnel: throughput against a direct connection and against tinyproxy relaying
// the same transfer in the same run, and the proxy's memory per idle tunnel for 1,000 open tunnels.
// Direct and proxied transfers alternate (ABBA) over several rounds; the figures are medians. The proxies
// (ours, whose runtime sizes itself to them, and tinyproxy) run on two CPUs, the sending and receiving
// threads on two others (bench/support/pinning.hpp), so that a relay never shares a CPU with its load.
// Goals: at least 0.9 of direct, at least 8 times tinyproxy, at most 8 KiB per idle tunnel. Then rounds of
// tunnels to an upstream that never reads, whose clients send and close: the proxy's memory and open
// connections must be back at their baseline within the half-closed bound (shortened to 2 s here; the
// program's is 30 s, and the figures do not depend on it).
// Run by hand: bench/proxy_bench [MiB per transfer, default 512] [rounds, default 6]; pin it with taskset.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proxy/blocker.hpp"
#include "proxy/server.hpp"
#include "support/pinning.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace {

using util::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 256 * 1024;

UniqueFd listen_loopback(std::uint16_t& port, int backlog = 128) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), backlog) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("listen failed");
  port = ntohs(a.sin_port);
  return fd;
}

UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// CONNECT through a proxy; the reply head is read to its blank line.
UniqueFd tunnel(std::uint16_t proxy, std::uint16_t target) {
  UniqueFd fd = connect_loopback(proxy);
  if (!fd) return fd;
  const std::string head = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  send_all(fd.get(), head.data(), head.size());
  std::string reply;
  char c;
  while (reply.find("\r\n\r\n") == std::string::npos && ::recv(fd.get(), &c, 1, 0) == 1) reply += c;
  if (!reply.starts_with("HTTP/1.1 200") && !reply.starts_with("HTTP/1.0 200")) return UniqueFd();
  return fd;
}

// Reads `total` bytes from one connection, then answers one byte.
void sink_one(int listener, std::size_t total) {
  UniqueFd c(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  std::vector<char> buf(kChunk);
  std::size_t got = 0;
  while (got < total) {
    ssize_t n = ::recv(c.get(), buf.data(), buf.size(), 0);
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
  send_all(c.get(), "k", 1);
}

// MiB/s of one transfer of `total` bytes from a fresh connection that `open` makes to the sink.
template <class Open>
double transfer(std::size_t total, Open open) {
  std::uint16_t port = 0;
  UniqueFd listener = listen_loopback(port);
  std::thread sink(sink_one, listener.get(), total);
  UniqueFd fd = open(port);
  if (!fd) {
    ::shutdown(listener.get(), SHUT_RDWR);
    sink.join();
    throw std::runtime_error("could not open the connection");
  }
  std::vector<char> buf(kChunk, 'x');
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < total; sent += kChunk)
    send_all(fd.get(), buf.data(), std::min(kChunk, total - sent));
  char done;
  (void)::recv(fd.get(), &done, 1, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sink.join();
  return static_cast<double>(total) / (1 << 20) / seconds;
}

// CPU seconds used so far by this process's runtime workers (threads named vorna-rt-*): the proxy's relays.
double worker_cpu_seconds() {
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("vorna-rt-")) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
      if (i == 14 || i == 15) ticks += std::stoll(field);
    total += static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return total;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

// tinyproxy on a free port, in the foreground, with a configuration of our own; stopped by its pid.
class Tinyproxy {
 public:
  Tinyproxy() {
    char dir[] = "/tmp/vorna-proxy-bench-XXXXXX";
    if (!::mkdtemp(dir)) return;
    dir_ = dir;
    { UniqueFd probe = listen_loopback(port_); }
    const std::string conf = dir_ + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 100\n"
                        << "LogLevel Critical\nUser nobody\nGroup nogroup\n";
    std::vector<std::string> args = {"tinyproxy", "-d", "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; pid_ > 0 && i < 200 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return pid_ > 0 && static_cast<bool>(connect_loopback(port_)); }
  std::uint16_t port() const { return port_; }

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace app_lib::proxy;
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 6;
  const std::size_t total = mib << 20;

  const bench::CpuSplit cpus = bench::split_cpus();
  std::printf("proxies on CPUs %s, clients on CPUs %s, %d rounds of %zu MiB; load average before: %s\n",
              bench::cpu_text(cpus.servers).c_str(), bench::cpu_text(cpus.clients).c_str(), rounds, mib,
              bench::load_average().c_str());
  ProxyServerOptions options;
  options.refuse_private_destinations = false;  // the sink is on loopback
  options.max_connections = 2048;               // 1,100 tunnels at once, more than the program's cap
  bench::pin_this_thread(cpus.servers);         // the proxy's thread and its workers inherit it
  auto started = start_proxy_server(0, options);
  bench::pin_this_thread(cpus.clients);
  if (!started) {
    std::fprintf(stderr, "proxy: %s\n", started.error().c_str());
    return 1;
  }
  const std::uint16_t proxy = *started;

  std::vector<double> directs, proxied;
  double relay_cpu = 0;
  for (int i = 0; i < rounds; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool direct_turn = (turn == 0) == (i % 2 == 0);
      const double cpu_before = worker_cpu_seconds();
      const double rate = direct_turn ? transfer(total, [](std::uint16_t p) { return connect_loopback(p); })
                                      : transfer(total, [proxy](std::uint16_t p) { return tunnel(proxy, p); });
      if (!direct_turn) relay_cpu += worker_cpu_seconds() - cpu_before;
      std::printf("round %d %s: %.0f MiB/s\n", i + 1, direct_turn ? "direct" : "proxy", rate);
      (direct_turn ? directs : proxied).push_back(rate);
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double direct = median(directs), ours = median(proxied);
  std::printf("direct:    %8.0f MiB/s\nproxy:     %8.0f MiB/s (medians of %d rounds)\n", direct, ours, rounds);
  std::printf("proxy / direct:    %.2f (goal >= 0.9)\n", ours / direct);
  std::printf("proxy workers' CPU: %.0f ms per GiB relayed\n",
              relay_cpu * 1000.0 / (static_cast<double>(mib) * rounds / 1024.0));

  bench::pin_this_thread(cpus.servers);
  Tinyproxy tiny;
  bench::pin_this_thread(cpus.clients);
  if (tiny.ready()) {
    const double theirs = transfer(total / 4, [&tiny](std::uint16_t p) { return tunnel(tiny.port(), p); });
    std::printf("tinyproxy: %8.0f MiB/s\nproxy / tinyproxy: %.2f (goal >= 8)\n", theirs, ours / theirs);
  } else {
    std::printf("tinyproxy: not available (install the tinyproxy package)\n");
  }

  // Idle tunnels: a holding upstream that accepts and never reads; each tunnel carries a few bytes once.
  std::uint16_t hold_port = 0;
  UniqueFd hold = listen_loopback(hold_port, 4096);
  std::vector<UniqueFd> held;
  std::thread holder([&] {
    for (;;) {
      int fd = ::accept4(hold.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      held.emplace_back(fd);
    }
  });
  auto open_tunnels = [&](int n, std::vector<UniqueFd>& into) {
    for (int i = 0; i < n; ++i) {
      UniqueFd t = tunnel(proxy, hold_port);
      if (!t) throw std::runtime_error("tunnel " + std::to_string(i) + " failed");
      send_all(t.get(), "hello, upstream\n", 16);
      into.push_back(std::move(t));
    }
  };
  std::vector<UniqueFd> warm, idle;
  open_tunnels(100, warm);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = rss_kib();
  open_tunnels(1000, idle);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = rss_kib();
  std::printf("load average after: %s\n", bench::load_average().c_str());
  std::printf("1000 idle tunnels: %.1f KiB per tunnel (goal <= 8)\n", static_cast<double>(after - before) / 1000.0);

  ::shutdown(hold.get(), SHUT_RDWR);
  holder.join();
  idle.clear();
  warm.clear();
  held.clear();
  PROXY_RUNNING.store(false);
  wait_until_proxy_stopped(std::chrono::seconds(30));

  // Tunnels whose clients close while the upstream never reads.
  ProxyServerOptions bounded = options;
  bounded.half_closed_limit = std::chrono::milliseconds(2'000);
  auto again = start_proxy_server(0, bounded);
  if (!again) {
    std::fprintf(stderr, "proxy: %s\n", again.error().c_str());
    return 1;
  }
  std::uint16_t silent_port = 0;
  UniqueFd silent = listen_loopback(silent_port, 4096);
  std::vector<UniqueFd> never_read;
  std::thread acceptor([&] {
    for (;;) {
      int fd = ::accept4(silent.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      never_read.emplace_back(fd);
    }
  });
  constexpr int kRoundTunnels = 200;
  const std::vector<char> payload(256 * 1024, 'p');
  long baseline = 0;
  std::printf("silent upstream, %d tunnels a round, 256 KiB sent each, then the client closes:\n", kRoundTunnels);
  for (int round = 0; round <= 3; ++round) {  // round 0 warms the allocator's arenas and sets the baseline
    std::vector<UniqueFd> clients;
    for (int i = 0; i < kRoundTunnels; ++i) {
      UniqueFd t = tunnel(*again, silent_port);
      if (!t) throw std::runtime_error("tunnel " + std::to_string(i) + " failed");
      (void)::send(t.get(), payload.data(), payload.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      clients.push_back(std::move(t));
    }
    const long open_rss = rss_kib();
    clients.clear();
    const auto closed = Clock::now();
    while (open_proxy_connections() > 0 && Clock::now() - closed < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double seconds = std::chrono::duration<double>(Clock::now() - closed).count();
    if (round == 0) {
      baseline = rss_kib();
      continue;
    }
    std::printf(
        "round %d: open %+ld KiB, %zu connections left %.1f s after the close (bound 2 s + 1 s), "
        "%+ld KiB against the baseline of %ld KiB (goal: at the baseline, no growth from round to round)\n",
        round, open_rss - baseline, open_proxy_connections(), seconds, rss_kib() - baseline, baseline);
  }
  ::shutdown(silent.get(), SHUT_RDWR);
  acceptor.join();
  PROXY_RUNNING.store(false);
  wait_until_proxy_stopped(std::chrono::seconds(30));
  return 0;
}
