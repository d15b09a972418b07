// Requests per second of the locker server's /health on new connections (one request per connection, as the
// server speaks), against nginx serving a small static file the same way, in the same run, both driven by wrk
// with "Connection: close". nginx runs from a temp folder with its own config on a loopback port, never as the
// system service. The goal is health / nginx >= 0.5.
//   lan_health_bench [seconds per run, default 5] [wrk connections, default 64]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "lan_storage/server.hpp"
#include "platform/process_runner.hpp"
#include "runtime/runtime.hpp"
#include "support/nginx.hpp"

namespace {

using namespace app_lib::lan_storage;

// wrk's "Requests/sec" for the URL, every request on a new connection.
double requests_per_second(const std::string& url, int seconds, int connections) {
  platform::PosixProcessRunner runner;
  auto r = runner.run({.program = "wrk",
                       .args = {"-t2", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s",
                                "-H", "Connection: close", url},
                       .out = platform::OutputMode::Capture,
                       .err = platform::OutputMode::Capture,
                       .timeout = std::chrono::seconds(seconds + 30)});
  if (!r || !r->succeeded()) throw std::runtime_error("wrk failed (Debian package wrk): " + (r ? r->err : r.error()));
  std::fputs(r->out.c_str(), stdout);
  const auto at = r->out.find("Requests/sec:");
  if (at == std::string::npos) throw std::runtime_error("no Requests/sec in wrk's output");
  return std::stod(r->out.substr(at + 13));
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 64;
  try {
    runtime::Runtime rt;
    LanLockerState state(LanLockerOptions{.server = LanServerSettings{.default_port = 0}});
    auto started = runtime::block_on(rt, run_lan_server(state, std::nullopt));
    if (!started) throw std::runtime_error(started.error());
    bench::Nginx nginx;
    std::ofstream(nginx.www() / "small.txt") << R"({"isRunning":true,"port":42880,"boundAddress":"0.0.0.0"})";
    nginx.start();

    std::printf("== locker /health on port %u\n", static_cast<unsigned>(started->port));
    const double health =
        requests_per_second("http://127.0.0.1:" + std::to_string(started->port) + "/health", seconds, connections);
    std::printf("== nginx /small.txt on port %u\n", static_cast<unsigned>(nginx.port()));
    const double static_file =
        requests_per_second("http://127.0.0.1:" + std::to_string(nginx.port()) + "/small.txt", seconds, connections);
    lan_stop_server(state);

    std::printf("health rps: %.0f\nnginx static rps: %.0f\nhealth / nginx: %.2f (goal >= 0.50)\n", health,
                static_file, static_file > 0 ? health / static_file : 0.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lan_health_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
