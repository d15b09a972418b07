// Throughput of the locker's GET /api/file against nginx (sendfile on) serving the same file, in the same
// run: one download of the whole file (goal: file / nginx >= 1.0), then many parallel downloads of one range
// each, against that nginx (goals: as fast, at no more CPU per GiB) and against one with `aio threads` (its
// sendfile on its thread pool, as the locker's bodies are sent from the blocking pool; printed beside it),
// with the locker server's peak memory. The locker runs in
// a child process of its own, so its memory is not mixed with the clients'. The file lives in nginx's temp
// folder and goes with it. The servers run on two CPUs and the clients on two others
// (bench/support/pinning.hpp); the servers take turns (ABBA) and the figures are medians.
//   lan_file_bench [file size in MiB, default 1024] [parallel downloads, default 100] [runs, default 5]
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lan_storage/host/mounts.hpp"
#include "lan_storage/server/server.hpp"
#include "runtime/runtime.hpp"
#include "support/nginx.hpp"
#include "support/pinning.hpp"
#include "support/proc_status.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::lan_storage;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * kMiB;

void write_file_of(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 4099);
  for (std::uint64_t left = size; left > 0;) {
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), n);
    left -= static_cast<std::uint64_t>(n);
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
  fs::permissions(path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

struct Locker {
  pid_t pid = -1;
  int control = -1;  // closing it ends the child
  std::uint16_t port = 0;
  std::string target_prefix{};  // "/api/file?mount_id=...&token=...&path="
};

// The locker in a child of its own: it shares `folder`, reports its port, mount id and a token, and runs
// until the control pipe closes. Forked before this process has any thread.
Locker start_locker(const fs::path& folder) {
  int report[2], control[2];
  // Close-on-exec: nginx, started later, must not hold the control pipe open.
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);  // else the child writes out what the parent has buffered, a second time
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(report[0]);
    ::close(control[1]);
    int code = 0;
    try {
      runtime::Runtime rt;
      LanLockerState state(LanLockerOptions{.server = LanServerSettings{.default_port = 0}});
      auto mounted = runtime::block_on(rt, lan_mount_folder(state, folder.string(), "bench"));
      if (!mounted) throw std::runtime_error(mounted.error());
      const auto info = lan_get_server_info(state);
      if (!info || !info->isRunning) throw std::runtime_error("the locker server did not start");
      const std::string token = "vorna_tok_bench";
      (*state.authorizedPeers->write())
          ->emplace(token, IssuedToken{AuthorizedPeer{.token = token, .peerId = "bench", .expiresAt = UINT64_MAX},
                                       UINT64_MAX});
      const std::string line = std::to_string(info->port) + " " + mounted->id + " " + token + "\n";
      if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) code = 1;
      ::close(report[1]);
      char byte;
      while (::read(control[0], &byte, 1) > 0) {
      }
      lan_stop_server(state);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "locker: %s\n", e.what());
      code = 1;
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  ::close(report[1]);
  ::close(control[0]);
  std::string line;
  char buffer[256];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  Locker locker{.pid = pid, .control = control[1]};
  char id[128] = {}, token[128] = {};
  unsigned port = 0;
  if (std::sscanf(line.c_str(), "%u %127s %127s", &port, id, token) != 3)
    throw std::runtime_error("the locker child did not report its port");
  locker.port = static_cast<std::uint16_t>(port);
  locker.target_prefix = std::string("/api/file?mount_id=") + id + "&token=" + token + "&path=";
  return locker;
}

void stop_locker(Locker& locker) {
  ::close(locker.control);
  ::waitpid(locker.pid, nullptr, 0);
}

// User and system time of the process and of its living direct children (nginx's workers), in seconds.
double cpu_seconds(pid_t pid) { return bench::cpu_seconds(pid, true); }

struct Download {
  std::string request{};
  std::uint64_t expected = 0;  // body bytes
  int fd = -1;
  std::string head{};
  bool head_done = false;
  std::uint64_t body = 0;
};

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect failed");
  return fd;
}

// Runs the downloads, `per_thread` at a time on each client thread, and checks every body's length.
void run_downloads(std::uint16_t port, std::vector<Download>& all, std::size_t per_thread) {
  std::vector<std::thread> threads;
  for (std::size_t from = 0; from < all.size(); from += per_thread) {
    threads.emplace_back([&all, port, from, to = std::min(all.size(), from + per_thread)] {
      std::vector<char> buffer(1 << 20);
      std::vector<pollfd> fds;
      for (std::size_t i = from; i < to; ++i) {
        all[i].fd = connect_loopback(port);
        if (::send(all[i].fd, all[i].request.data(), all[i].request.size(), MSG_NOSIGNAL) < 0)
          throw std::runtime_error("send failed");
        fds.push_back({all[i].fd, POLLIN, 0});
      }
      for (std::size_t open = fds.size(); open > 0;) {
        if (::poll(fds.data(), fds.size(), 30000) <= 0) throw std::runtime_error("downloads stalled");
        for (std::size_t k = 0; k < fds.size(); ++k) {
          if (fds[k].fd < 0 || fds[k].revents == 0) continue;
          Download& d = all[from + k];
          const ssize_t n = ::recv(d.fd, buffer.data(), buffer.size(), 0);
          if (n > 0) {
            if (!d.head_done) {
              d.head.append(buffer.data(), static_cast<std::size_t>(n));
              const auto end = d.head.find("\r\n\r\n");
              if (end == std::string::npos) continue;
              d.head_done = true;
              d.body = d.head.size() - end - 4;
              continue;
            }
            d.body += static_cast<std::size_t>(n);
            continue;
          }
          ::close(d.fd);
          fds[k].fd = -1;
          --open;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const Download& d : all)
    if (d.body != d.expected)
      throw std::runtime_error("a download got " + std::to_string(d.body) + " bytes of " + std::to_string(d.expected) +
                               ": " + d.head.substr(0, d.head.find("\r\n")));
}

double seconds_for(std::uint16_t port, const std::vector<Download>& plan, std::size_t per_thread) {
  std::vector<Download> downloads = plan;
  const auto begun = Clock::now();
  run_downloads(port, downloads, per_thread);
  return std::chrono::duration<double>(Clock::now() - begun).count();
}

struct Rates {
  double locker = 0;  // bytes per second, the median run
  double nginx = 0;
  double locker_cpu = 0;  // the server's CPU seconds per GiB sent, over all runs
  double nginx_cpu = 0;
  double locker_busy = 0;  // the server's CPU seconds over the runs' seconds: how many CPUs it kept busy
  double nginx_busy = 0;
};

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The two servers take turns (ABBA), so a change in the machine's load meets both alike. CPU time per byte is
// the steadier figure on a busy machine.
Rates compare(pid_t locker_pid, std::uint16_t locker_port, const std::vector<Download>& locker_plan, pid_t nginx_pid,
              std::uint16_t nginx_port, const std::vector<Download>& nginx_plan, std::size_t per_thread, int runs) {
  std::uint64_t total = 0;
  for (const Download& d : locker_plan) total += d.expected;
  Rates rates;
  std::vector<double> locker_rates, nginx_rates;
  double locker_seconds = 0, nginx_seconds = 0;
  for (int r = 0; r < runs; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool locker_turn = (turn == 0) == (r % 2 == 0);
      const pid_t pid = locker_turn ? locker_pid : nginx_pid;
      const double cpu = cpu_seconds(pid);
      const double seconds = locker_turn ? seconds_for(locker_port, locker_plan, per_thread)
                                         : seconds_for(nginx_port, nginx_plan, per_thread);
      (locker_turn ? rates.locker_cpu : rates.nginx_cpu) += cpu_seconds(pid) - cpu;
      (locker_turn ? locker_seconds : nginx_seconds) += seconds;
      (locker_turn ? locker_rates : nginx_rates).push_back(static_cast<double>(total) / seconds);
    }
  }
  rates.locker_busy = locker_seconds > 0 ? rates.locker_cpu / locker_seconds : 0;
  rates.nginx_busy = nginx_seconds > 0 ? rates.nginx_cpu / nginx_seconds : 0;
  rates.locker = median_of(locker_rates);
  rates.nginx = median_of(nginx_rates);
  const double gib = static_cast<double>(total) * runs / kGiB;
  rates.locker_cpu /= gib;
  rates.nginx_cpu /= gib;
  return rates;
}

// `cpu_goal`: where the locker's CPU per GiB has a goal against the reference's, that ratio is printed too.
void report(const char* title, const char* ratio_name, const Rates& r, int runs, const char* goal,
            const char* reference = "nginx", const char* cpu_goal = nullptr) {
  std::printf(
      "== %s (medians of %d)\nlocker %.2f GiB/s, %.0f ms CPU per GiB, busy %.2f CPUs\n"
      "%s  %.2f GiB/s, %.0f ms CPU per GiB, busy %.2f CPUs\n"
      "%s / %s: %.2f (%s)\nCPU %s / locker: %.2f\n",
      title, runs, r.locker / kGiB, r.locker_cpu * 1000, r.locker_busy, reference, r.nginx / kGiB, r.nginx_cpu * 1000,
      r.nginx_busy, ratio_name, reference, r.nginx > 0 ? r.locker / r.nginx : 0.0, goal, reference,
      r.locker_cpu > 0 ? r.nginx_cpu / r.locker_cpu : 0.0);
  if (cpu_goal != nullptr)
    std::printf("%s cpu per GiB / %s cpu per GiB: %.2f (%s)\n", ratio_name, reference,
                r.nginx_cpu > 0 ? r.locker_cpu / r.nginx_cpu : 0.0, cpu_goal);
}

std::vector<Download> whole_file(const std::string& target, std::uint64_t size) {
  return {Download{.request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                   .expected = size}};
}

std::vector<Download> ranges(const std::string& target, std::uint64_t size, std::size_t count) {
  std::vector<Download> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t start = size * i / count, end = size * (i + 1) / count - 1;
    out.push_back(Download{.request = "GET " + target +
                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: bytes=" +
                                      std::to_string(start) + "-" + std::to_string(end) + "\r\n\r\n",
                           .expected = end - start + 1});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size = static_cast<std::uint64_t>(argc > 1 ? std::atoll(argv[1]) : 1024) << 20;
  const std::size_t parallel = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 100;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  try {
    const bench::CpuSplit cpus = bench::split_cpus();
    std::printf("servers on CPUs %s, clients on CPUs %s; load average before: %s\n",
                bench::cpu_text(cpus.servers).c_str(), bench::cpu_text(cpus.clients).c_str(),
                bench::load_average().c_str());
    bench::pin_this_thread(cpus.servers);  // the locker's process and nginx inherit it
    bench::Nginx nginx("sendfile on;", std::to_string(cpus.servers.size()));
    // The anchor for file bodies read off the event loop: nginx's sendfile in its thread pool.
    bench::Nginx nginx_aio("sendfile on; aio threads;", std::to_string(cpus.servers.size()));
    std::printf("writing a file of %.0f MiB\n", static_cast<double>(size) / kMiB);
    write_file_of(nginx.www() / "big.bin", size);
    fs::create_hard_link(nginx.www() / "big.bin", nginx_aio.www() / "big.bin");
    Locker locker = start_locker(nginx.www());
    nginx.start();
    nginx_aio.start();
    bench::pin_this_thread(cpus.clients);
    const double idle = bench::status_mib(locker.pid, "VmRSS:");
    const std::string locker_target = locker.target_prefix + "big.bin";

    const Rates file = compare(locker.pid, locker.port, whole_file(locker_target, size), nginx.pid(), nginx.port(),
                               whole_file("/big.bin", size), 1, runs);
    report("one download of the whole file", "file", file, runs, "goal >= 1.00");

    const std::size_t per_thread = std::max<std::size_t>(1, (parallel + 3) / 4);
    const Rates many = compare(locker.pid, locker.port, ranges(locker_target, size, parallel), nginx.pid(),
                               nginx.port(), ranges("/big.bin", size, parallel), per_thread, runs);
    const std::string title = std::to_string(parallel) + " parallel downloads of one range each";
    report(title.c_str(), "parallel", many, runs, "goal >= 1.00", "nginx", "goal <= 1.00");
    const Rates many_aio = compare(locker.pid, locker.port, ranges(locker_target, size, parallel), nginx_aio.pid(),
                                   nginx_aio.port(), ranges("/big.bin", size, parallel), per_thread, runs);
    report(title.c_str(), "parallel", many_aio, runs, "no goal set", "nginx-aio-threads");
    std::printf("locker server memory: %.1f MiB at rest, peak %.1f MiB\n", idle,
                bench::status_mib(locker.pid, "VmHWM:"));
    std::printf("load average after: %s\n", bench::load_average().c_str());
    stop_locker(locker);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lan_file_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
