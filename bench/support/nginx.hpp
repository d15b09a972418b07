#pragma once
// An nginx of the benchmark's own: a config in a temp folder, a loopback port, `daemon off`, never the system
// service. Files to serve go into www() before start(); everything is removed with the object.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace bench {

// A port of 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();
// True when something accepts connections on 127.0.0.1:port.
bool answers(std::uint16_t port);

// CPU time (user + system) that a process has used so far, in seconds; with_children adds its living child
// processes (nginx's workers), not those that have ended.
double cpu_seconds(pid_t pid, bool with_children = false);

class Nginx {
 public:
  // `http_lines` go into the config's http block as they stand (such as "sendfile on;"); `workers` is the
  // worker_processes value ("auto": one per CPU of the machine, whatever the affinity).
  explicit Nginx(std::string http_lines = "", std::string workers = "auto");
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  const std::filesystem::path& www() const { return www_; }
  // Writes the config, starts nginx and waits until it answers; throws when it does not.
  void start();
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path www_;
  std::string http_lines_;
  std::string workers_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace bench
