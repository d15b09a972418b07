#pragma once
// The program's own executable. The kernel's link names the file that was started; once a new file is renamed
// over it (a package manager's upgrade, our updater), the link reads "<path> (deleted)". What the program
// starts or names as itself (a restart, the autostart entry, the link handler, its resource folder) is the
// program at the path, so every such place asks here.
#include <filesystem>

namespace util {

// The executable's path, without the kernel's " (deleted)" mark; empty when it cannot be read.
std::filesystem::path executable_path();

}  // namespace util
