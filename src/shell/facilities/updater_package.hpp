#pragma once
// The update package: a ustar archive of the program's files (the executable and its module), read by our
// own reader. Only regular files under names the caller expects are taken, each exactly once.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "shell/types.hpp"

namespace shell::facilities {

// Writes each member to the descriptor given for its name. Fails, saying why, on anything else in the
// archive (another name, a second copy, a link, a folder, a bad header or checksum, data cut short) or a
// missing member; the descriptors then hold partial data and are the caller's to throw away.
Result<> unpack_program_package(const std::filesystem::path& archive, const std::map<std::string, int>& outputs);

// Every byte to a file (EINTR retried); false with errno set otherwise.
bool write_fully(int fd, const void* data, std::size_t len);

}  // namespace shell::facilities
