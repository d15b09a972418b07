// The locker server's /health on new connections (one request per connection, as the server speaks) against
// nginx serving a small static file the same way, in the same run, both driven by wrk with "Connection:
// close". The servers share two CPUs (this process pins itself, so the runtime sizes itself to them, and
// nginx, started from here, runs two workers on them); wrk runs on the others, a thread each: with fewer than
// four it is often the limit, which the servers' busy share (of their CPUs) shows. Rounds alternate between the
// two servers (ABBA) and the figures are medians. nginx runs from a temp folder with its own config on a
// loopback port, never as the system service.
// Goals: requests/s at least 1.2 times nginx's, CPU time per request at most 1.1 times nginx's.
//   lan_health_bench [seconds per round, default 3] [rounds, default 6] [wrk connections, default 64]
//   VORNA_BENCH_SERVER_CPUS=2,3 VORNA_BENCH_CLIENT_CPUS=4,5: the CPUs (default: the first four allowed)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lan_storage/server/server.hpp"
#include "platform/process_runner.hpp"
#include "runtime/cpu_budget.hpp"
#include "runtime/runtime.hpp"
#include "support/nginx.hpp"
#include "support/pinning.hpp"

namespace {

using namespace app_lib::lan_storage;

struct Round {
  double requests_per_second = 0;
  double cpu_us_per_request = 0;
  double busy_cpus = 0;  // the server's CPU time over the round's time
};

// One wrk run against the URL, every request on a new connection; the server's CPU time meanwhile.
Round run_wrk(const std::string& url, int seconds, int connections, const std::vector<int>& client_cpus, pid_t server,
              bool with_children) {
  platform::PosixProcessRunner runner;
  const double cpu_before = bench::cpu_seconds(server, with_children);
  auto r = runner.run({.program = "taskset",
                       .args = {"-c", bench::cpu_text(client_cpus), "wrk", "-t" + std::to_string(client_cpus.size()),
                                "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s", "-H",
                                "Connection: close", url},
                       .out = platform::OutputMode::Capture,
                       .err = platform::OutputMode::Capture,
                       .timeout = std::chrono::seconds(seconds + 30)});
  const double cpu_after = bench::cpu_seconds(server, with_children);
  if (!r || !r->succeeded()) throw std::runtime_error("wrk failed (Debian package wrk): " + (r ? r->err : r.error()));
  const auto rps_at = r->out.find("Requests/sec:");
  const auto count_end = r->out.find(" requests in ");
  if (rps_at == std::string::npos || count_end == std::string::npos) throw std::runtime_error("unexpected wrk output");
  const auto count_begin = r->out.find_last_of(" \n", count_end - 1);
  const double requests = std::stod(r->out.substr(count_begin + 1, count_end - count_begin - 1));
  if (r->out.find("Non-2xx") != std::string::npos || r->out.find("Socket errors") != std::string::npos)
    std::printf("wrk reported errors:\n%s", r->out.c_str());
  Round round;
  round.requests_per_second = std::stod(r->out.substr(rps_at + 13));
  round.cpu_us_per_request = requests > 0 ? (cpu_after - cpu_before) * 1e6 / requests : 0;
  round.busy_cpus = (cpu_after - cpu_before) / seconds;
  return round;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 6;
  const int connections = argc > 3 ? std::atoi(argv[3]) : 64;
  try {
    const bench::CpuSplit cpus = bench::split_cpus();
    const std::vector<int>& server_cpus = cpus.servers;
    const std::vector<int>& client_cpus = cpus.clients;
    // Before any thread starts: the runtime's workers and nginx inherit it.
    bench::pin_this_thread(server_cpus);

    runtime::Runtime rt;
    LanLockerState state(LanLockerOptions{.server = LanServerSettings{.default_port = 0}});
    auto started = runtime::block_on(rt, run_lan_server(state, std::nullopt));
    if (!started) throw std::runtime_error(started.error());
    bench::Nginx nginx("", std::to_string(server_cpus.size()));
    std::ofstream(nginx.www() / "small.txt") << R"({"isRunning":true,"port":42880,"boundAddress":"0.0.0.0"})";
    nginx.start();

    const std::string health_url = "http://127.0.0.1:" + std::to_string(started->port) + "/health";
    const std::string nginx_url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/small.txt";
    std::printf(
        "servers on CPUs %s (locker: %zu workers, the CPUs it may use: %zu; nginx: %zu workers), wrk on "
        "CPUs %s, %d connections, %d rounds of %d s; load average before: %s\n",
        bench::cpu_text(server_cpus).c_str(), rt.worker_threads(), runtime::usable_cpus(), server_cpus.size(),
        bench::cpu_text(client_cpus).c_str(), connections, rounds, seconds, bench::load_average().c_str());

    (void)run_wrk(health_url, 1, connections, client_cpus, ::getpid(), false);  // warm-up
    (void)run_wrk(nginx_url, 1, connections, client_cpus, nginx.pid(), true);
    std::vector<double> health_rps, nginx_rps, health_cpu, nginx_cpu;
    for (int i = 0; i < rounds; ++i) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool health_turn = (turn == 0) == (i % 2 == 0);  // ABBA
        const Round r = health_turn ? run_wrk(health_url, seconds, connections, client_cpus, ::getpid(), false)
                                    : run_wrk(nginx_url, seconds, connections, client_cpus, nginx.pid(), true);
        std::printf("round %d %s: %.0f requests/s, %.1f us CPU per request, busy %.2f of %zu CPUs\n", i + 1,
                    health_turn ? "locker" : "nginx", r.requests_per_second, r.cpu_us_per_request, r.busy_cpus,
                    server_cpus.size());
        (health_turn ? health_rps : nginx_rps).push_back(r.requests_per_second);
        (health_turn ? health_cpu : nginx_cpu).push_back(r.cpu_us_per_request);
      }
    }
    lan_stop_server(state);

    const double hr = median(health_rps), nr = median(nginx_rps), hc = median(health_cpu), nc = median(nginx_cpu);
    std::printf("load average after: %s\n", bench::load_average().c_str());
    std::printf(
        "medians: locker %.0f requests/s, %.1f us CPU per request; nginx %.0f requests/s, %.1f us CPU per "
        "request\n",
        hr, hc, nr, nc);
    std::printf("health rps / nginx rps: %.2f (goal >= 1.20)\n", nr > 0 ? hr / nr : 0.0);
    std::printf("health cpu per request / nginx cpu per request: %.2f (goal <= 1.10)\n", nc > 0 ? hc / nc : 0.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lan_health_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
