#pragma once
// The program's start: decide single instance, prepare the desktop, assemble the application, build its
// context on an 8 MiB thread, then hand the main thread to the event loop for good.
#include <string>
#include <vector>

namespace app_lib {

// The process's own command line, program path first (bytes as given).
std::vector<std::string> process_args();

[[noreturn]] void run();

}  // namespace app_lib
