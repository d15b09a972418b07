#pragma once
// The update package: a ustar archive of the program's files (the executable and its module), read by our
// own reader. Only regular files under names the caller expects are taken, each exactly once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "shell/types.hpp"

namespace shell::facilities {

struct PackageFault {
  std::string message;
  bool not_a_program = false;  // the package itself is at fault, not reading or writing it
};

// Writes each member to the descriptor given for its name. Fails, saying why, on anything else in the
// archive (another name, a second copy, a link, a folder, an empty file, a bad header or checksum, data cut
// short) or a missing member, and on a read or write that fails; the descriptors then hold partial data and
// are the caller's to throw away.
std::expected<void, PackageFault> unpack_program_package(const std::filesystem::path& archive,
                                                         const std::map<std::string, int>& outputs);

// Every byte to a file (EINTR retried); false with errno set otherwise.
bool write_fully(int fd, const void* data, std::size_t len);

}  // namespace shell::facilities
