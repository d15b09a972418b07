// Peak memory of this copy while it fetches folder trees from a hostile peer that answers every request with
// 10 MiB of tree: parallel "lan_fetch_peer_tree" calls, each reply read and turned into the command's JSON as
// the command row does. Two replies: 10 MiB of empty nodes (past the record limit: refused), and the most
// nodes the limit lets through, padded to 10 MiB (read whole). The figure is set beside its bound: what the
// fetches that may run at once take. Each phase runs in a fresh child process, so each peak is its own.
//   lan_peer_reply_bench [parallel fetches, 16]
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lan_storage/peers/peer_commands.hpp"
#include "lan_storage/peers/peer_replies.hpp"
#include "runtime/runtime.hpp"
#include "support/proc_status.hpp"

namespace {

using namespace app_lib::lan_storage;

constexpr std::size_t kReplyBytes = 10 * 1024 * 1024;

// A tree reply of `nodes` children under the root, each padded so that the body is about 10 MiB.
std::string hostile_tree(std::size_t nodes) {
  const std::string head =
      R"({"mountId":"m","label":"l","root":{"name":"","path":"","isDir":true,"size":0,"modifiedAt":0,"children":[)";
  const std::string bare = R"({"name":"","path":"","isDir":false,"size":0,"modifiedAt":0})";
  // Within the client's limit on a declared body (10,485,760 bytes), with room for the brackets.
  const std::size_t each = std::max(bare.size() + 1, (kReplyBytes - 4096) / nodes);
  const std::string padding(each - bare.size() - 1, 'x');
  std::string body = head;
  body.reserve(kReplyBytes + 256);
  for (std::size_t i = 0; i < nodes; ++i) {
    body += i ? "," : "";
    body += R"({"name":")" + padding + R"(","path":"","isDir":false,"size":0,"modifiedAt":0})";
  }
  body += "]}}";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Answers every connection with `reply`, each on a thread of its own, until destroyed.
class HostilePeer {
 public:
  explicit HostilePeer(std::string reply) : reply_(std::move(reply)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(listen_, 128) != 0)
      throw std::runtime_error("bind failed");
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([this, fd] {
          char request[4096];
          (void)::recv(fd, request, sizeof request, 0);
          for (std::size_t done = 0; done < reply_.size();) {
            const ssize_t n = ::send(fd, reply_.data() + done, reply_.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  ~HostilePeer() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string reply_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A fresh child, forked before the reply is built and before any thread: it waits for the peer's port, runs
// `parallel` fetches at once (each result turned into JSON and dropped) and reports its peak.
struct Child {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
};

Child spawn_child(int parallel) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    std::uint16_t port = 0;
    if (::read(down[0], &port, sizeof port) != sizeof port) ::_exit(1);
    const double rest = bench::status_mib(::getpid(), "VmRSS:");
    runtime::Runtime rt;
    LanLockerState me(LanLockerOptions{.server = LanServerSettings{.default_port = 0}});
    std::atomic<int> read{0}, refused{0}, ended{0};
    for (int i = 0; i < parallel; ++i) {
      auto fetch = [](LanLockerState& state, std::uint16_t p, std::atomic<int>& ok, std::atomic<int>& no,
                      std::atomic<int>& done) -> asio::awaitable<void> {
        auto tree = co_await lan_fetch_peer_tree_json(state, "127.0.0.1", p, "hostile", "m");  // the command's
        if (tree) {
          if (tree->is_object()) ++ok;
        } else {
          ++no;
        }
        ++done;
      };
      (void)rt.spawn(fetch(me, port, read, refused, ended));
    }
    while (ended.load() < parallel) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    char line[128];
    const double peak = bench::status_mib(::getpid(), "VmHWM:");
    const int n = std::snprintf(line, sizeof line, "%f %f %d %d\n", rest, peak, read.load(), refused.load());
    (void)::write(up[1], line, static_cast<std::size_t>(n));
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  return Child{pid, down[1], up[0]};
}

struct Phase {
  double rest = 0;
  double peak = 0;
  int read = 0;
  int refused = 0;
};

Phase run_child(Child& child, std::uint16_t port) {
  if (::write(child.to, &port, sizeof port) != sizeof port) throw std::runtime_error("the child went");
  ::close(child.to);
  std::string line;
  char buffer[128];
  for (ssize_t n; (n = ::read(child.from, buffer, sizeof buffer)) > 0;)
    line.append(buffer, static_cast<std::size_t>(n));
  ::close(child.from);
  ::waitpid(child.pid, nullptr, 0);
  Phase phase;
  if (std::sscanf(line.c_str(), "%lf %lf %d %d", &phase.rest, &phase.peak, &phase.read, &phase.refused) != 4)
    throw std::runtime_error("the fetching child failed");
  return phase;
}

}  // namespace

int main(int argc, char** argv) {
  const int parallel = argc > 1 ? std::atoi(argv[1]) : 16;
  const int at_once = static_cast<int>(PeerClientOptions{}.max_parallel_fetches);
  try {
    struct Reply {
      const char* what;
      std::size_t nodes;
    } replies[] = {{"10 MiB of empty nodes", kReplyBytes / 64},
                   {"the most nodes the limit lets through", kMaxReplyRecords}};
    for (const auto& r : replies) {
      Child one = spawn_child(1), bound_child = spawn_child(at_once), many_child = spawn_child(parallel);
      const std::string body = hostile_tree(r.nodes);
      HostilePeer peer(body);
      const Phase single = run_child(one, peer.port());
      const Phase bound_phase = run_child(bound_child, peer.port());
      const Phase many = run_child(many_child, peer.port());
      // The fetches that may run at once, each at a single fetch's peak, and 10 % for the allocator.
      const double bound = (single.rest + at_once * (single.peak - single.rest)) * 1.10;
      std::printf("%s (%zu nodes, a %.1f MiB reply): at rest %.1f MiB; one fetch: peak %.1f MiB, %s\n", r.what, r.nodes,
                  static_cast<double>(body.size()) / (1024.0 * 1024.0), single.rest, single.peak,
                  single.read ? "read whole" : "refused");
      std::printf("  %d at once: peak %.1f MiB\n", at_once, bound_phase.peak);
      std::printf(
          "  %d parallel fetches: peak %.1f MiB   bound %.1f MiB (rest + %d x one fetch, + 10 %%)   %s   (%d read, %d "
          "refused)\n",
          parallel, many.peak, bound, at_once, many.peak <= bound ? "within" : "OVER", many.read, many.refused);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lan_peer_reply_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
