#include "support/nginx.hpp"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/process_runner.hpp"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

namespace {

std::string nginx_build_options() {
  platform::PosixProcessRunner runner;
  auto r = runner.run(
      {.program = "nginx", .args = {"-V"}, .out = platform::OutputMode::Capture, .err = platform::OutputMode::Capture});
  return r ? r->out + r->err : std::string();
}

}  // namespace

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

namespace {

// utime + stime of /proc/<pid>/stat in clock ticks, and the parent's pid.
// A process may end while it is read: that is no error, it just has nothing to add.
bool read_stat(pid_t pid, long long& ticks, pid_t& parent) try {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 4) parent = static_cast<pid_t>(std::stol(field));
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      ticks = utime + stime;
      return true;
    }
  }
  return false;
} catch (const std::exception&) {
  return false;
}

}  // namespace

double cpu_seconds(pid_t pid, bool with_children) {
  long long total = 0, ticks = 0;
  pid_t parent = 0;
  if (read_stat(pid, ticks, parent)) total += ticks;
  if (with_children) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (read_stat(static_cast<pid_t>(std::stol(name)), ticks, parent) && parent == pid) total += ticks;
    }
  }
  return static_cast<double>(total) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Nginx::Nginx(std::string http_lines, std::string workers)
    : http_lines_(std::move(http_lines)), workers_(std::move(workers)) {
  std::string tmpl = (fs::temp_directory_path() / "vorna-nginx-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  www_ = dir_ / "www";
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);  // its workers may run as nobody
  fs::create_directories(www_);
}

void Nginx::start() {
  port_ = free_loopback_port();
  std::string temp_paths;
  const std::string built = nginx_build_options();
  for (const char* module : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    const std::string name = module;
    if (name != "client_body" && built.find("--without-http_" + name + "_module") != std::string::npos) continue;
    temp_paths += "  " + name + "_temp_path " + (dir_ / ("tmp_" + name)).string() + ";\n";
  }
  std::ofstream(dir_ / "nginx.conf") << "daemon off;\nworker_processes " << workers_ << ";\npid "
                                     << (dir_ / "nginx.pid").string() << ";\nerror_log "
                                     << (dir_ / "error.log").string()
                                     << ";\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
                                     << temp_paths << "  " << http_lines_
                                     << "\n  server {\n    listen 127.0.0.1:" << port_ << ";\n    root "
                                     << www_.string() << ";\n    location / { }\n  }\n}\n";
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

Nginx::~Nginx() {
  if (pid_ > 0) {
    ::kill(pid_, SIGQUIT);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace bench
