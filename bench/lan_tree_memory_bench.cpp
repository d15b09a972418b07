// Peak memory of the locker server under parallel "/api/tree" calls on a share of 90,000 files (its reply of
// about 9.6 MiB under the 10 MiB another copy reads; 100,000 of these names are past it), next to its bound: what
// max_tree_walks calls at once take (calls past them are refused with 503). Each phase runs a fresh server in
// a child process of its own, so each peak is that phase's own; the phases take turns over several rounds and
// the medians are printed, since how the allocator's arenas share memory varies by run. Then a share of
// 300,000 files, larger than another copy reads: the route's calls (refused as too large to list) and the
// tree command's, with what the server holds after them.
//   lan_tree_memory_bench [parallel calls, 32] [rounds, 5] [files of the large share, 300000] [command calls, 6]
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lan_storage/host/mounts.hpp"
#include "lan_storage/server/server.hpp"
#include "runtime/runtime.hpp"
#include "support/file_tree.hpp"
#include "support/proc_status.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::lan_storage;

// A locker sharing `share`, its server started on a port the system chose.
struct SharingLocker {
  explicit SharingLocker(const fs::path& share)
      : mounted([&] {
          auto m = runtime::block_on(rt, lan_mount_folder(state, share.string(), "bench"));
          if (!m) throw std::runtime_error(m.error());
          return std::move(*m);
        }()) {}
  runtime::Runtime rt;
  LanLockerState state{LanLockerOptions{.server = LanServerSettings{.default_port = 0}}};
  MountedFolder mounted;
};

struct Locker {
  pid_t pid = -1;
  int control = -1;
  std::uint16_t port = 0;
  std::string request{};
};

// Forked while this process runs no other thread; runs until the control pipe closes.
Locker start_locker(const fs::path& share) {
  int report[2], control[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Servers forked earlier end when their control pipe closes: this one must not hold their write ends.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != report[1] && fd != control[0]) ::close(fd);
    int code = 0;
    try {
      SharingLocker locker(share);
      LanLockerState& state = locker.state;
      const std::string token = "vorna_tok_bench";
      (*state.authorizedPeers->write())
          ->emplace(token, IssuedToken{AuthorizedPeer{.token = token, .peerId = "bench", .expiresAt = UINT64_MAX},
                                       UINT64_MAX});
      const std::string line = std::to_string(lan_get_server_info(state)->port) + " " + locker.mounted.id + "\n";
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
  unsigned port = 0;
  char id[128] = {};
  if (std::sscanf(line.c_str(), "%u %127s", &port, id) != 2) throw std::runtime_error("the locker did not start");
  Locker locker{.pid = pid, .control = control[1], .port = static_cast<std::uint16_t>(port)};
  locker.request = std::string("GET /api/tree?mount_id=") + id +
                   " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nAuthorization: Bearer vorna_tok_bench\r\n\r\n";
  return locker;
}

// The whole reply to one request (the server closes the connection after it).
std::string fetch_reply(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return reply;
}

struct Phase {
  double rest = 0;
  double peak = 0;
  double after = 0;  // once every reply has gone
  int whole = 0;
  int refused = 0;
  int too_large = 0;
  std::size_t reply_bytes = 0;
};

// A fresh server (so its peak is this phase's own), `parallel` tree calls at once.
Phase run_phase(Locker locker, int parallel, const std::string& expected) {
  Phase phase;
  phase.rest = bench::status_mib(locker.pid, "VmRSS:");
  std::vector<std::string> replies(static_cast<std::size_t>(parallel));
  std::vector<std::thread> callers;
  for (int i = 0; i < parallel; ++i)
    callers.emplace_back([&, i] { replies[static_cast<std::size_t>(i)] = fetch_reply(locker.port, locker.request); });
  for (auto& t : callers) t.join();
  phase.peak = bench::status_mib(locker.pid, "VmHWM:");
  phase.after = bench::status_mib(locker.pid, "VmRSS:");
  for (const auto& r : replies) {
    // Each server names its mount anew ("mount_" + its own milliseconds): the same tree has the same length.
    if (r.starts_with("HTTP/1.1 200 OK") && r.size() == expected.size()) ++phase.whole;
    else if (r.starts_with("HTTP/1.1 503 Service Unavailable")) ++phase.refused;
    else if (r.starts_with("HTTP/1.1 500 ") && r.find("too large to list") != std::string::npos) ++phase.too_large;
    phase.reply_bytes = std::max(phase.reply_bytes, r.size());
  }
  ::close(locker.control);
  ::waitpid(locker.pid, nullptr, 0);
  return phase;
}

// The tree command, as the program's command row runs it, `calls` times one after another in a fresh child:
// each reply is freed on the calling thread, as the main loop frees it. Prints the child's memory after each
// call, once the reply has had time to be handed back.
void run_command_calls(const fs::path& share, int calls) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int code = 0;
    try {
      SharingLocker locker(share);
      const double rest = bench::status_mib(::getpid(), "VmRSS:");
      std::printf("command: at rest %.1f MiB\n", rest);
      for (int i = 1; i <= calls; ++i) {
        std::size_t nodes = 0;
        {
          auto tree = runtime::block_on(locker.rt, lan_get_folder_tree_json(locker.state, locker.mounted.id));
          if (!tree) throw std::runtime_error(tree.error());
          nodes = (*tree)["root"]["children"].size();
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::printf("command call %d (%zu top folders): peak so far %.1f MiB, after it %.1f MiB\n", i, nodes,
                    bench::status_mib(::getpid(), "VmHWM:"), bench::status_mib(::getpid(), "VmRSS:"));
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "command child: %s\n", e.what());
      code = 1;
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the command child failed");
}

// The phase whose peak is the median one (the counts of its replies with it).
Phase median(std::vector<Phase> phases) {
  std::sort(phases.begin(), phases.end(), [](const Phase& a, const Phase& b) { return a.peak < b.peak; });
  return phases[phases.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int parallel = argc > 1 ? std::atoi(argv[1]) : 32;
  const int rounds = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 1);
  const int bound_calls = static_cast<int>(kDefaultMaxTreeWalks);
  const int large_files = std::max(argc > 3 ? std::atoi(argv[3]) : 300'000, 1000);
  const int command_calls = std::max(argc > 4 ? std::atoi(argv[4]) : 6, 1);
  try {
    constexpr int kListableTops = 90;
    std::printf("building a share of %d files\n", kListableTops * 1000);
    const fs::path share = bench::make_file_tree("vorna-tree-bench", nullptr, kListableTops);
    std::string expected;
    {
      Locker locker = start_locker(share);
      expected = fetch_reply(locker.port, locker.request);
      ::close(locker.control);
      ::waitpid(locker.pid, nullptr, 0);
    }
    if (!expected.starts_with("HTTP/1.1 200 OK"))
      throw std::runtime_error("the tree call failed: " + expected.substr(0, 200));
    // Every server is forked before any phase runs, so none starts with what the phases left in this process.
    std::vector<Locker> lockers;
    for (int i = 0; i < 3 * rounds; ++i) lockers.push_back(start_locker(share));
    std::printf("building a share of %d files\n", large_files);
    const fs::path large = bench::make_file_tree("vorna-large-tree-bench", nullptr, large_files / 1000);
    std::vector<Locker> large_lockers;
    for (int i = 0; i < 2 * rounds; ++i) large_lockers.push_back(start_locker(large));
    // The command first, while this process holds none of the phases' replies for the child to start with.
    run_command_calls(large, command_calls);
    std::vector<Phase> ones, at_bounds, manys;
    for (int round = 0; round < rounds; ++round) {
      ones.push_back(run_phase(lockers[3 * round], 1, expected));
      at_bounds.push_back(run_phase(lockers[3 * round + 1], bound_calls, expected));
      manys.push_back(run_phase(lockers[3 * round + 2], parallel, expected));
      std::printf(
          "round %d: one call %.1f MiB, %d at once %.1f MiB, %d parallel %.1f MiB from %.1f at rest"
          " (%d whole, %d refused)\n",
          round + 1, ones.back().peak, bound_calls, at_bounds.back().peak, parallel, manys.back().peak,
          manys.back().rest, manys.back().whole, manys.back().refused);
    }
    std::error_code ec;
    fs::remove_all(share, ec);
    const Phase one = median(ones), at_bound = median(at_bounds), many = median(manys);
    std::vector<double> growths;
    for (const auto& p : ones) growths.push_back(p.peak - p.rest);
    std::sort(growths.begin(), growths.end());
    const double growth = growths[growths.size() / 2];

    std::printf(
        "one tree reply: %.1f MiB of JSON; server at rest %.1f MiB; one call: peak %.1f MiB, %.1f MiB over its"
        " rest (medians of %d)\n",
        static_cast<double>(expected.size()) / (1024.0 * 1024.0), one.rest, one.peak, growth, rounds);
    std::printf("%d calls at once (max_tree_walks): peak %.1f MiB, %d whole replies\n", bound_calls, at_bound.peak,
                at_bound.whole);
    // The walks that may run at once, each at a single call's peak, and 10 % for the allocator.
    const double bound = (many.rest + bound_calls * growth) * 1.10;
    std::printf(
        "%d parallel tree calls: peak %.1f MiB   bound %.1f MiB (rest + %d x one call's growth, + 10 %%)"
        "   %s\n",
        parallel, many.peak, bound, bound_calls, many.peak <= bound ? "within" : "OVER");
    std::printf("  %d whole replies (the same tree as a single call's), %d refused with 503, %d other\n", many.whole,
                many.refused, parallel - many.whole - many.refused);

    // A share past what another copy reads: every call is refused once its walk has counted past the bound, so
    // each costs at most that much, given back before its reply goes out.
    std::vector<Phase> large_at_bounds, large_manys;
    for (int round = 0; round < rounds; ++round) {
      large_at_bounds.push_back(run_phase(large_lockers[2 * round], bound_calls, expected));
      large_manys.push_back(run_phase(large_lockers[2 * round + 1], parallel, expected));
      const Phase& m = large_manys.back();
      std::printf(
          "round %d, %d files: %d at once %.1f MiB, %d parallel %.1f MiB from %.1f at rest, %.1f after"
          " (%d too large to list, %d refused, %d other)\n",
          round + 1, large_files, bound_calls, large_at_bounds.back().peak, parallel, m.peak, m.rest, m.after,
          m.too_large, m.refused, parallel - m.too_large - m.refused);
    }
    const Phase large_at_bound = median(large_at_bounds), large_many = median(large_manys);
    std::printf("%d files, %d route calls at once: peak %.1f MiB from %.1f at rest, %.1f MiB after (medians)\n",
                large_files, bound_calls, large_at_bound.peak, large_at_bound.rest, large_at_bound.after);
    std::printf(
        "%d files, %d parallel route calls: peak %.1f MiB from %.1f at rest, %.1f MiB after; %d too large to"
        " list, %d refused with 503\n",
        large_files, parallel, large_many.peak, large_many.rest, large_many.after, large_many.too_large,
        large_many.refused);
    fs::remove_all(large, ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lan_tree_memory_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
