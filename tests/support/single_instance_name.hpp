#pragma once
// Copies of the program started by tests find each other by a name for the user, whatever their runtime
// folder; each test gives its copies a name of its own (VORNA_SINGLE_INSTANCE_NAME), so that tests running
// at the same time, and a copy the user runs, never meet them.
#include <unistd.h>

#include <atomic>
#include <string>

namespace testsupport {

// A fresh name each call: copies that should meet share one, copies that should not take one each.
inline std::string single_instance_setting() {
  static std::atomic<int> n{0};
  return "VORNA_SINGLE_INSTANCE_NAME=test-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

}  // namespace testsupport
