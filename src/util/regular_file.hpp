#pragma once
// Small files a user or another program may have put anything in place of (user-dirs.dirs, an autostart
// entry, mimeapps.list). Opening a FIFO for reading waits for a writer, so the open never waits
// (O_NONBLOCK) and only a regular file is read.
#include <cstddef>
#include <expected>
#include <string>

namespace util {

struct RegularFileText {
  std::string text;
  bool cut = false;  // the file holds more than max_bytes; text has the first max_bytes
};

// Errors: "cannot open <path>: <why>", "<path> is not a regular file", "cannot read <path>: <why>".
std::expected<RegularFileText, std::string> read_regular_file(const std::string& path, std::size_t max_bytes);

}  // namespace util
