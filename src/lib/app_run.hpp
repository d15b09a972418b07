#pragma once
// The program's start: decide single instance, prepare the desktop, assemble the application, build its
// context on an 8 MiB thread, then hand the main thread to the event loop for good.
#include <string>
#include <vector>

namespace app_lib {

// The process's own command line, program path first (bytes as given).
std::vector<std::string> process_args();

// A start that neither became the running copy nor handed its command line over (another copy runs but did
// not take it, or the place could not be checked) ends with this code, after one line on standard error.
inline constexpr int kNotStartedExitCode = 1;

[[noreturn]] void run();

}  // namespace app_lib
