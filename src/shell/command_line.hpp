#pragma once
// The process's own command line and working folder, as the kernel has them (bytes as given).
#include <string>
#include <vector>

namespace shell {

// Program path first.
std::vector<std::string> process_command_line();
// Empty when it cannot be read (removed, or longer than PATH_MAX).
std::string current_directory();

}  // namespace shell
