/*
 * Unpacks an update package, a ustar archive, straight into descriptors the caller opened, one per
 * expected file name. unpack_program_package reads the archive block by block. It checks each
 * header for the ustar magic, its checksum, a regular-file type, a name found in outputs and seen
 * only once, and a nonzero octal size. It then writes that many data bytes to the matching
 * descriptor. Reading stops at the first all-zero block or at the end of the file, and the result
 * is a fault unless every name in outputs appeared. A fault's flag is true for a malformed package
 * and false for a read or write error, which carries errno's text.
 */
#include "shell/facilities/updater/package.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include "util/unique_fd.hpp"

namespace shell::facilities {

namespace {

constexpr std::size_t kBlock = 512;
using Block = std::array<unsigned char, kBlock>;

enum class BlockRead { Whole, End, CutShort, Failed };

// Whole blocks only: the end of the file between blocks, or a block cut short, or a read that failed (errno).
BlockRead read_block(int fd, Block& b) {
  std::size_t got = 0;
  // read may return fewer bytes than asked, so the loop goes on until the block is whole.
  while (got < kBlock) {
    ssize_t n = ::read(fd, b.data() + got, kBlock - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return BlockRead::Failed;
    // Example: a 300-byte file gives CutShort on its first block.
    if (n == 0) return got == 0 ? BlockRead::End : BlockRead::CutShort;
    got += static_cast<std::size_t>(n);
  }
  return BlockRead::Whole;
}

// A tar field is padded with NULs but may fill its whole width with none; strnlen stops at len
// either way.
std::string field(const Block& b, std::size_t at, std::size_t len) {
  const char* p = reinterpret_cast<const char*>(b.data() + at);
  return std::string(p, strnlen(p, len));
}

// Octal digits, with leading blanks and a NUL or blank after them; GNU's base-256 form is not taken.
std::optional<std::uint64_t> octal(const Block& b, std::size_t at, std::size_t len) {
  std::size_t i = at, end = at + len;
  while (i < end && b[i] == ' ') ++i;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; i < end && b[i] >= '0' && b[i] <= '7'; ++i, ++digits) {
    // Above UINT64_MAX >> 3, a shift by 3 would lose high bits. Example: "0000644" followed by a
    // NUL gives 420.
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = (v << 3) | static_cast<std::uint64_t>(b[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  for (; i < end; ++i)
    if (b[i] != ' ' && b[i] != '\0') return std::nullopt;
  return v;
}

bool checksum_matches(const Block& b) {
  auto stored = octal(b, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  // The sum counts the checksum field itself as eight blanks; 512 bytes of at most 255 each cannot
  // overflow.
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : b[i];
  return sum == *stored;
}

}  // namespace

bool write_fully(int fd, const void* data, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is treated as a full disk, so that errno has a meaningful text for the
    // caller.
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<void, PackageFault> unpack_program_package(const std::filesystem::path& archive,
                                                         const std::map<std::string, int>& outputs) {
  auto io = [](const std::string& what) {
    // errno is read when the lambda is called, so it must be called straight after the failing
    // call.
    return std::unexpected(PackageFault{what + ": " + std::strerror(errno), false});
  };
  util::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return io("cannot read the update package");
  auto bad = [](const std::string& why) {
    return std::unexpected(PackageFault{"the update package is not a program package: " + why, true});
  };
  std::set<std::string> seen;
  Block b;
  for (;;) {
    const BlockRead r = read_block(fd.get(), b);
    if (r == BlockRead::Failed) return io("cannot read the update package");
    if (r == BlockRead::CutShort) return bad(seen.empty() ? "it is no ustar archive" : "it is cut short");
    // An empty file ends here with nothing seen, and the final check then reports the first
    // missing name.
    if (r == BlockRead::End || std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0; })) break;
    if (std::memcmp(b.data() + 257, "ustar", 5) != 0) return bad("it is no ustar archive");
    if (!checksum_matches(b)) return bad("a header's checksum does not match");
    std::string name = field(b, 0, 100);
    if (const std::string prefix = field(b, 345, 155); !prefix.empty()) name = prefix + "/" + name;
    while (name.starts_with("./")) name.erase(0, 2);
    const char type = static_cast<char>(b[156]);
    // Links, directories and other types are refused, so only regular file contents are written.
    if (type != '0' && type != '\0') return bad("\"" + name + "\" is not a regular file");
    auto out = outputs.find(name);
    if (out == outputs.end()) return bad("it holds \"" + name + "\", which is no part of the program");
    if (!seen.insert(name).second) return bad("it holds \"" + name + "\" twice");
    auto size = octal(b, 124, 12);
    if (!size) return bad("the size of \"" + name + "\" cannot be read");
    if (*size == 0) return bad("\"" + name + "\" is empty");
    for (std::uint64_t left = *size; left > 0;) {
      if (const BlockRead got = read_block(fd.get(), b); got != BlockRead::Whole) {
        if (got == BlockRead::Failed) return io("cannot read the update package");
        return bad("\"" + name + "\" is cut short");
      }
      // The last block's padding is not written. Example: a size of 1000 writes 512 bytes, then
      // 488.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
      if (!write_fully(out->second, b.data(), take)) return io("cannot write the update");
      left -= take;
    }
  }
  // Example: if outputs names both the executable and the module but the archive holds only the
  // executable, this reports the module as missing.
  for (const auto& [name, unused] : outputs)
    if (!seen.contains(name)) return bad("it has no \"" + name + "\"");
  return {};
}

}  // namespace shell::facilities
