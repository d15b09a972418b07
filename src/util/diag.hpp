#pragma once
// Diagnostic lines. A line goes out whole: one writer at a time per descriptor, every byte written (a write
// cut short by a signal is finished), nothing kept in a buffer when the process ends. A line that cannot be
// written (the reader has gone) is dropped; SIGPIPE must be ignored for that (the program does so at start).
#include <string_view>

namespace util {

void print_line(std::string_view line);   // standard output
void eprint_line(std::string_view line);  // standard error
// `line` and a newline to `fd`, with the same guarantees; lines to one descriptor never interleave.
void write_line(int fd, std::string_view line);

// Flushes C and C++ stdio buffers (for code that wrote through them).
void flush_std_streams();

inline constexpr int kFatalExitCode = 101;

// One line on standard error, then the process ends with exit code 101 without running static destructors
// (other threads may still be using them).
[[noreturn]] void fatal(std::string_view message);

}  // namespace util
