// Requests per second of the locker server's /health on new connections (one request per connection, as the
// server speaks), against nginx serving a small static file the same way, in the same run, both driven by wrk
// with "Connection: close". nginx runs from a temp folder with its own config on a loopback port, never as the
// system service. The goal is health / nginx >= 0.5.
//   lan_health_bench [seconds per run, default 5] [wrk connections, default 64]
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "lan_storage/server.hpp"
#include "platform/process_runner.hpp"
#include "runtime/runtime.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace app_lib::lan_storage;

std::uint16_t free_loopback_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool answers(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// nginx with a config of its own under a temp folder; stopped with the object.
class Nginx {
 public:
  Nginx() {
    std::string tmpl = (fs::temp_directory_path() / "vorna-nginx-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);  // its workers may run as www-data
    fs::create_directories(dir_ / "www");
    std::ofstream(dir_ / "www" / "small.txt") << R"({"isRunning":true,"port":42880,"boundAddress":"0.0.0.0"})";
    port_ = free_loopback_port();
    std::string temp_paths;
    const std::string built = nginx_build_options();
    for (const char* module : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      const std::string name = module;
      if (name != "client_body" && built.find("--without-http_" + name + "_module") != std::string::npos) continue;
      temp_paths += "  " + name + "_temp_path " + (dir_ / ("tmp_" + name)).string() + ";\n";
    }
    std::ofstream(dir_ / "nginx.conf") << "daemon off;\nworker_processes auto;\npid " << (dir_ / "nginx.pid").string()
                                       << ";\nerror_log " << (dir_ / "error.log").string()
                                       << ";\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
                                       << temp_paths << "  server {\n    listen 127.0.0.1:" << port_
                                       << ";\n    root " << (dir_ / "www").string()
                                       << ";\n    location / { }\n  }\n}\n";
    const std::string conf = (dir_ / "nginx.conf").string();
    const std::string prefix = dir_.string() + "/";
    std::vector<std::string> args{"nginx", "-p", prefix, "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("nginx could not be started (Debian package nginx-light)");
    for (int i = 0; i < 500 && !answers(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!answers(port_)) throw std::runtime_error("nginx did not come up; see " + (dir_ / "error.log").string());
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::uint16_t port() const { return port_; }

 private:
  static std::string nginx_build_options() {
    platform::PosixProcessRunner runner;
    auto r = runner.run({.program = "nginx", .args = {"-V"}, .out = platform::OutputMode::Capture,
                         .err = platform::OutputMode::Capture});
    return r ? r->out + r->err : std::string();
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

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
    Nginx nginx;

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
