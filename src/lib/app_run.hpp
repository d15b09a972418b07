#pragma once
// The program's start. The executable (main.cpp) settles single instance first, with nothing but libc and
// the socket; only the running copy loads the program's module, whose entry calls run: prepare the desktop,
// assemble the application, build its context on an 8 MiB thread, then hand the main thread to the event
// loop for good.
#include <cstdlib>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "shell/single_instance.hpp"

namespace app_lib {

// The process's own command line, program path first (bytes as given).
std::vector<std::string> process_args();

// A start that neither became the running copy nor handed its command line over (another copy runs but did
// not take it, or the place could not be checked) ends with this code, after one line on standard error.
inline constexpr int kNotStartedExitCode = 1;

// Names the single-instance socket in place of the identifier, so that copies that must not meet (tests
// running side by side) do not (docs/single_instance.md).
inline constexpr const char* kSingleInstanceNameSetting = "VORNA_SINGLE_INSTANCE_NAME";

// The same for the executable that decides and the module that serves.
inline shell::SingleInstanceOptions single_instance_options() {
  shell::SingleInstanceOptions o;
  o.identifier = config::kIdentifier;
  if (const char* name = std::getenv(kSingleInstanceNameSetting); name && *name) o.name = name;
  return o;
}

// The running copy's start, from the listener that the single-instance decision left it.
[[noreturn]] void run(shell::SingleInstanceServer primary);

}  // namespace app_lib
