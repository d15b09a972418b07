#pragma once
// Copies of the program started by tests find each other by a name for the user, whatever their runtime
// folder; each test gives its copies a name of its own (VORNA_SINGLE_INSTANCE_NAME), so that tests running
// at the same time, and a copy the user runs, never meet them.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

namespace testsupport {

// A fresh name each call: copies that should meet share one, copies that should not take one each.
inline std::string single_instance_setting() {
  static std::atomic<int> n{0};
  return "VORNA_SINGLE_INSTANCE_NAME=test-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// Whether a running copy holds the name a setting of single_instance_setting() gives (the kernel's list of
// Unix sockets shows an abstract name with a leading "@"), without connecting to it.
inline bool single_instance_held(const std::string& setting) {
  const std::string name = "@" + setting.substr(setting.find('=') + 1) + "-" + std::to_string(::geteuid());
  std::ifstream table("/proc/net/unix");
  for (std::string line; std::getline(table, line);) {
    const auto at = line.rfind(' ');
    if (at != std::string::npos && line.compare(at + 1, std::string::npos, name) == 0) return true;
  }
  return false;
}

}  // namespace testsupport
