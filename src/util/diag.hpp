#pragma once
// Diagnostic lines. Each line goes out in one write so that lines from several threads never interleave, and
// nothing sits in a buffer when the process ends.
#include <string_view>

namespace util {

void print_line(std::string_view line);   // standard output
void eprint_line(std::string_view line);  // standard error

// Flushes C and C++ stdio buffers (for code that wrote through them).
void flush_std_streams();

inline constexpr int kFatalExitCode = 101;

// One line on standard error, then the process ends with exit code 101 without running static destructors
// (other threads may still be using them).
[[noreturn]] void fatal(std::string_view message);

}  // namespace util
