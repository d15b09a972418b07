#pragma once
// Failure text for task boundaries. A report is one line on standard error, written with a single write(2)
// so that lines from several threads never interleave and nothing waits in a buffer at process end.
#include <exception>
#include <string>
#include <string_view>

namespace runtime {

// what() of a std::exception, "unknown exception" for anything else (and for a null pointer).
std::string describe_exception(std::exception_ptr error);

// Writes `line` and a newline to standard error in one write(2) call. Line breaks inside `line` become spaces
// and very long lines are cut, so that a report stays one line. Never throws.
void write_stderr_line(std::string_view line) noexcept;

}  // namespace runtime
