// Writes the taskbar badge icons badge_1.ico ... badge_99.ico into the folder given as the only argument:
// a 16 x 16 32-bit icon each, a red disc with the count in white.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 16;

// 3 x 5 digits, one row per entry, the top bit of 3 on the left.
constexpr std::array<std::array<std::uint8_t, 5>, 10> kDigits = {{
    {7, 5, 5, 5, 7},  // 0
    {2, 6, 2, 2, 7},  // 1
    {7, 1, 7, 4, 7},  // 2
    {7, 1, 7, 1, 7},  // 3
    {5, 5, 7, 1, 1},  // 4
    {7, 4, 7, 1, 7},  // 5
    {7, 4, 7, 5, 7},  // 6
    {7, 1, 1, 2, 2},  // 7
    {7, 5, 7, 5, 7},  // 8
    {7, 5, 7, 1, 7},  // 9
}};

struct Pixel {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};
using Canvas = std::array<std::array<Pixel, kSize>, kSize>;  // [y][x], top row first

void draw_disc(Canvas& c) {
  constexpr double kCentre = kSize / 2.0;
  constexpr double kRadius = kSize / 2.0 - 0.25;
  constexpr int kSamples = 4;
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      int inside = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx) {
          const double px = x + (sx + 0.5) / kSamples - kCentre;
          const double py = y + (sy + 0.5) / kSamples - kCentre;
          if (px * px + py * py <= kRadius * kRadius) ++inside;
        }
      c[y][x] = Pixel{0xD9, 0x30, 0x25, static_cast<std::uint8_t>(255 * inside / (kSamples * kSamples))};
    }
}

void draw_digit(Canvas& c, int digit, int left, int top, int scale_x, int scale_y) {
  for (int row = 0; row < 5; ++row)
    for (int col = 0; col < 3; ++col) {
      if (!(kDigits[digit][row] & (4 >> col))) continue;
      for (int dy = 0; dy < scale_y; ++dy)
        for (int dx = 0; dx < scale_x; ++dx)
          c[top + row * scale_y + dy][left + col * scale_x + dx] = {255, 255, 255, 255};
    }
}

Canvas badge(int count) {
  Canvas c{};
  draw_disc(c);
  if (count < 10) {
    draw_digit(c, count, 5, 3, 2, 2);  // 6 x 10
  } else {
    draw_digit(c, count / 10, 4, 3, 1, 2);  // 3 x 10 each, two columns apart
    draw_digit(c, count % 10, 9, 3, 1, 2);
  }
  return c;
}

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

std::string ico(const Canvas& c) {
  constexpr std::uint32_t kHeader = 40;
  constexpr std::uint32_t kPixels = kSize * kSize * 4;
  constexpr std::uint32_t kMaskRow = 4;  // 16 bits, padded to 32
  constexpr std::uint32_t kMask = kMaskRow * kSize;
  std::string out;
  put16(out, 0);  // reserved
  put16(out, 1);  // icon
  put16(out, 1);  // one image
  out += static_cast<char>(kSize);
  out += static_cast<char>(kSize);
  out += '\0';    // no palette
  out += '\0';    // reserved
  put16(out, 1);  // planes
  put16(out, 32);
  put32(out, kHeader + kPixels + kMask);
  put32(out, 6 + 16);
  // BITMAPINFOHEADER; the height counts the colour rows and the mask rows.
  put32(out, kHeader);
  put32(out, kSize);
  put32(out, 2 * kSize);
  put16(out, 1);
  put16(out, 32);
  for (int i = 0; i < 6; ++i) put32(out, i == 1 ? kPixels + kMask : 0);
  for (int y = kSize - 1; y >= 0; --y)
    for (int x = 0; x < kSize; ++x) {
      const Pixel& p = c[y][x];
      out += static_cast<char>(p.b);
      out += static_cast<char>(p.g);
      out += static_cast<char>(p.r);
      out += static_cast<char>(p.a);
    }
  for (int y = kSize - 1; y >= 0; --y) {
    std::uint16_t bits = 0;
    for (int x = 0; x < kSize; ++x)
      if (c[y][x].a == 0) bits = static_cast<std::uint16_t>(bits | (0x8000 >> x));
    out += static_cast<char>(bits >> 8);
    out += static_cast<char>(bits & 0xff);
    out += '\0';
    out += '\0';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: badge_icons <output folder>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "badge_icons: %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  for (int n = 1; n <= 99; ++n) {
    const auto path = dir / ("badge_" + std::to_string(n) + ".ico");
    const std::string data = ico(badge(n));
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!file.flush()) {
      std::fprintf(stderr, "badge_icons: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
