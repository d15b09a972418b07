// Encoded images as a page sends them: the structure readers that bound a decode's work, and the decode with
// small bounds. A GIF cut after its first frame must end that frame where the whole file did.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "shell/facilities/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace shell::facilities;
  const std::span<const std::uint8_t> bytes(data, size);
  ResourceLimits limits;
  limits.image_side = 256;
  limits.image_pixels = 256 * 256;
  limits.jpeg_scans = 16;
  limits.decode_time = std::chrono::seconds(2);
  if (jpeg_scan_count(bytes, limits.jpeg_scans) > limits.jpeg_scans + 1) __builtin_trap();
  if (auto end = gif_first_frame_end(bytes)) {
    if (*end > size) __builtin_trap();
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*end));
    cut.push_back(0x3B);
    if (gif_first_frame_end(cut) != end) __builtin_trap();
  }
  auto image = decode_image(bytes, limits);
  if (image &&
      (image->width == 0 || image->height == 0 || image->width > limits.image_side ||
       image->height > limits.image_side || image->rgba.size() != std::size_t{image->width} * image->height * 4))
    __builtin_trap();
  return 0;
}
