/*
 * Checks an icon-directory file and picks the image whose width and height are nearest a requested
 * size. It validates the header, the directory and each image's bounds and format, and rejects the
 * whole file on the first bad entry. LinuxTaskbar::set_overlay_icon passes show_ only the icon's
 * count, and resource_dir returns the folder of the running executable.
 */
#include "platform/taskbar.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <system_error>

#include "util/executable.hpp"

namespace platform {

TaskbarApi::~TaskbarApi() = default;

namespace {

// Sizes of the directory header and of one entry, and the value of a bitmap info header's own size
// field.
constexpr std::size_t kIconDirSize = 6;
constexpr std::size_t kIconEntrySize = 16;
constexpr std::uint32_t kBitmapInfoHeaderSize = 40;
// Badge icons are a few kilobytes; anything this large is not one.
constexpr std::uintmax_t kMaxIconFile = 4 * 1024 * 1024;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Little-endian: bytes 01 00 give 1. The caller must have checked that at + 1 is in range.
std::uint16_t u16_at(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(d[at]) | static_cast<std::uint8_t>(d[at + 1]) << 8);
}

std::uint32_t u32_at(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(u16_at(d, at)) | static_cast<std::uint32_t>(u16_at(d, at + 2)) << 16;
}

// A width or height byte of 0 means 256.
std::uint32_t dimension(char byte) {
  const auto v = static_cast<std::uint8_t>(byte);
  return v == 0 ? 256 : v;
}

// Absolute difference computed without unsigned wrap-around.
std::uint32_t gap(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

std::unexpected<std::string> bad(const std::filesystem::path& path, std::string_view why) {
  return std::unexpected(path.string() + ": not an icon file (" + std::string(why) + ")");
}

}  // namespace

// The size is checked before reading, so a file over kMaxIconFile is rejected without being
// loaded.
std::expected<BadgeIcon, std::string> load_badge_icon(const std::filesystem::path& path, std::uint32_t size) {
  std::error_code ec;
  const auto file_size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(path.string() + ": " + ec.message());
  if (file_size > kMaxIconFile) return bad(path, "too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path.string() + ": " + std::strerror(errno));
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(path.string() + ": read failed");

  if (data.size() < kIconDirSize) return bad(path, "shorter than its header");
  // The first field must be 0 and the type field 1.
  if (u16_at(data, 0) != 0 || u16_at(data, 2) != 1) return bad(path, "wrong header");
  const std::size_t count = u16_at(data, 4);
  if (count == 0) return bad(path, "no images");
  // Three images need 6 + 3 * 16 = 54 bytes before any image data.
  if (data.size() < kIconDirSize + count * kIconEntrySize) return bad(path, "directory past the end");

  std::optional<BadgeIcon> best;
  std::uint32_t best_distance = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = kIconDirSize + i * kIconEntrySize;
    const std::uint32_t width = dimension(data[entry]);
    const std::uint32_t height = dimension(data[entry + 1]);
    const std::uint32_t bytes = u32_at(data, entry + 8);
    const std::uint32_t offset = u32_at(data, entry + 12);
    // The offset must lie past the directory and inside the file. The length is then compared with
    // what is left after the offset, so offset + bytes is never added up.
    if (bytes == 0 || offset < kIconDirSize + count * kIconEntrySize || offset > data.size() ||
        bytes > data.size() - offset)
      return bad(path, "image " + std::to_string(i) + " outside the file");
    const std::string_view image = std::string_view(data).substr(offset, bytes);
    const bool png = image.starts_with(kPngSignature);
    // A bitmap image starts with a header whose size field is 40.
    const bool bitmap = image.size() >= kBitmapInfoHeaderSize && u32_at(image, 0) == kBitmapInfoHeaderSize;
    if (!png && !bitmap) return bad(path, "image " + std::to_string(i) + " is neither PNG nor bitmap");
    // For size 32, a 16x16 entry and a 48x48 entry both score 32. The strict < keeps the earlier
    // one.
    const std::uint32_t distance = gap(width, size) + gap(height, size);
    if (distance < best_distance) {
      best_distance = distance;
      best = BadgeIcon{path, width, height};
    }
  }
  return *best;
}

Step LinuxTaskbar::set_overlay_icon(const std::string& window, const BadgeIcon* icon) {
  // A null icon or a count of 0 passes nullopt; only the count is passed, not the path or the
  // size.
  return show_(window, icon && icon->count > 0 ? std::optional(icon->count) : std::nullopt);
}

std::expected<std::filesystem::path, std::string> resource_dir() {
  const auto exe = util::executable_path();
  // An empty path means the executable's location could not be read.
  if (exe.empty()) return std::unexpected(std::string("cannot read the executable's path from /proc/self/exe"));
  return exe.parent_path();
}

}  // namespace platform
