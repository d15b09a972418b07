// Rasterises the application icon's artwork (icons/vorna.icon) at build time: writes the packaging icons
// (32x32.png, 128x128.png, 128x128@2x.png, icon.ico, icon.icns) into a folder, and a C++ source with the
// 32 x 32 RGBA pixels that every window without an icon of its own gets.
//
//   icon_gen <artwork> <output folder> <output.cpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr double kCanvas = 32.0;
constexpr int kSamples = 8;  // per pixel and axis

struct Colour {
  double r = 0, g = 0, b = 0, a = 1;  // 0..1, straight alpha
};

struct Point {
  double x = 0, y = 0;
};

struct Shape {
  enum Kind { Circle, Polygon } kind = Circle;
  Colour colour;
  Point centre;
  double radius = 0;
  std::vector<Point> points;

  bool contains(Point p) const {
    if (kind == Circle) {
      double dx = p.x - centre.x, dy = p.y - centre.y;
      return dx * dx + dy * dy <= radius * radius;
    }
    bool inside = false;  // even-odd rule
    for (std::size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
      const Point& a = points[i];
      const Point& b = points[j];
      if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) inside = !inside;
    }
    return inside;
  }
};

Colour parse_colour(const std::string& text) {
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') throw std::runtime_error("bad colour " + text);
  auto byte = [&](std::size_t at) { return std::stoi(text.substr(at, 2), nullptr, 16) / 255.0; };
  return Colour{byte(1), byte(3), byte(5), text.size() == 9 ? byte(7) : 1.0};
}

std::vector<Shape> read_artwork(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::vector<Shape> shapes;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind) || kind[0] == '#') continue;
    Shape s;
    std::string colour;
    if (kind == "circle") {
      s.kind = Shape::Circle;
      if (!(words >> s.centre.x >> s.centre.y >> s.radius >> colour))
        throw std::runtime_error("line " + std::to_string(number) + ": circle <cx> <cy> <r> <colour>");
    } else if (kind == "polygon") {
      s.kind = Shape::Polygon;
      words >> colour;
      for (std::string pair; words >> pair;) {
        Point p;
        if (std::sscanf(pair.c_str(), "%lf,%lf", &p.x, &p.y) != 2)
          throw std::runtime_error("line " + std::to_string(number) + ": bad point " + pair);
        s.points.push_back(p);
      }
      if (s.points.size() < 3) throw std::runtime_error("line " + std::to_string(number) + ": fewer than 3 points");
    } else {
      throw std::runtime_error("line " + std::to_string(number) + ": unknown shape " + kind);
    }
    s.colour = parse_colour(colour);
    shapes.push_back(std::move(s));
  }
  if (shapes.empty()) throw std::runtime_error(path.string() + " holds no shape");
  return shapes;
}

// RGBA rows from the top, alpha not premultiplied; each pixel averages kSamples^2 premultiplied samples.
std::vector<std::uint8_t> rasterise(const std::vector<Shape>& shapes, int size) {
  std::vector<std::uint8_t> rgba;
  rgba.reserve(static_cast<std::size_t>(size) * size * 4);
  const double scale = kCanvas / size;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx) {
          Point p{(x + (sx + 0.5) / kSamples) * scale, (y + (sy + 0.5) / kSamples) * scale};
          double pr = 0, pg = 0, pb = 0, pa = 0;
          for (const auto& s : shapes) {
            if (!s.contains(p)) continue;
            const Colour& c = s.colour;
            pr = c.r * c.a + pr * (1 - c.a);
            pg = c.g * c.a + pg * (1 - c.a);
            pb = c.b * c.a + pb * (1 - c.a);
            pa = c.a + pa * (1 - c.a);
          }
          r += pr, g += pg, b += pb, a += pa;
        }
      const double n = kSamples * kSamples;
      r /= n, g /= n, b /= n, a /= n;
      auto channel = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
      if (a > 0) rgba.insert(rgba.end(), {channel(r / a), channel(g / a), channel(b / a), channel(a)});
      else rgba.insert(rgba.end(), {0, 0, 0, 0});
    }
  return rgba;
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
void put_le16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put_le32(std::string& out, std::uint32_t v) {
  put_le16(out, static_cast<std::uint16_t>(v & 0xffff));
  put_le16(out, static_cast<std::uint16_t>(v >> 16));
}

std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (unsigned char byte : data) c = table[(c ^ byte) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

std::uint32_t adler32(std::string_view data) {
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void png_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, crc32(body));
}

// A PNG whose zlib stream holds stored (uncompressed) blocks: small icons need no real deflate.
std::string encode_png(const std::vector<std::uint8_t>& rgba, int size) {
  std::string raw;
  for (int y = 0; y < size; ++y) {
    raw += '\0';  // filter: none
    raw.append(reinterpret_cast<const char*>(&rgba[static_cast<std::size_t>(y) * size * 4]),
               static_cast<std::size_t>(size) * 4);
  }
  std::string z = "\x78\x01";
  for (std::size_t at = 0; at < raw.size() || at == 0;) {
    std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    bool last = at + n == raw.size();
    z += static_cast<char>(last ? 1 : 0);
    put_le16(z, static_cast<std::uint16_t>(n));
    put_le16(z, static_cast<std::uint16_t>(~n & 0xffff));
    z.append(raw, at, n);
    at += n;
    if (last) break;
  }
  put_be32(z, adler32(raw));

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, static_cast<std::uint32_t>(size));
  put_be32(ihdr, static_cast<std::uint32_t>(size));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
  png_chunk(png, "IHDR", ihdr);
  png_chunk(png, "IDAT", z);
  png_chunk(png, "IEND", "");
  return png;
}

// Windows icon with PNG entries; the 32 x 32 image comes first.
std::string encode_ico(const std::vector<std::pair<int, std::string>>& pngs) {
  std::string out;
  put_le16(out, 0);
  put_le16(out, 1);
  put_le16(out, static_cast<std::uint16_t>(pngs.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * pngs.size());
  for (const auto& [size, png] : pngs) {
    out += static_cast<char>(size >= 256 ? 0 : size);
    out += static_cast<char>(size >= 256 ? 0 : size);
    out += '\0';  // no palette
    out += '\0';
    put_le16(out, 1);   // planes
    put_le16(out, 32);  // bits per pixel
    put_le32(out, static_cast<std::uint32_t>(png.size()));
    put_le32(out, offset);
    offset += static_cast<std::uint32_t>(png.size());
  }
  for (const auto& entry : pngs) out += entry.second;
  return out;
}

std::string encode_icns(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string body;
  for (const auto& [type, png] : entries) {
    body += type;
    put_be32(body, static_cast<std::uint32_t>(png.size() + 8));
    body += png;
  }
  std::string out = "icns";
  put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
  return out + body;
}

std::string pixels_source(const std::vector<std::uint8_t>& rgba) {
  std::ostringstream o;
  o << "// Generated by icon_gen from icons/vorna.icon; do not edit.\n"
       "#include \"config/window_icon.hpp\"\n\nnamespace app_lib::config {\n\nnamespace {\n\n"
       "constexpr std::uint8_t kPixels[4096] = {";
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    if (i % 16 == 0) o << "\n   ";
    char buf[8];
    std::snprintf(buf, sizeof buf, " 0x%02x,", rgba[i]);
    o << buf;
  }
  o << "\n};\n\n}  // namespace\n\nstd::span<const std::uint8_t, 4096> window_icon_rgba() {\n"
       "  return std::span<const std::uint8_t, 4096>(kPixels);\n}\n\n}  // namespace app_lib::config\n";
  return o.str();
}

void write_file(const fs::path& target, const std::string& bytes) {
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, target);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: icon_gen <artwork> <output folder> <output.cpp>\n");
    return 2;
  }
  try {
    auto shapes = read_artwork(argv[1]);
    fs::path folder = argv[2];
    fs::create_directories(folder);
    auto px32 = rasterise(shapes, 32);
    std::string png16 = encode_png(rasterise(shapes, 16), 16);
    std::string png32 = encode_png(px32, 32);
    std::string png48 = encode_png(rasterise(shapes, 48), 48);
    std::string png128 = encode_png(rasterise(shapes, 128), 128);
    std::string png256 = encode_png(rasterise(shapes, 256), 256);
    write_file(folder / "32x32.png", png32);
    write_file(folder / "128x128.png", png128);
    write_file(folder / "128x128@2x.png", png256);
    write_file(folder / "icon.ico", encode_ico({{32, png32}, {16, png16}, {48, png48}, {256, png256}}));
    write_file(folder / "icon.icns", encode_icns({{"icp5", png32}, {"ic07", png128}, {"ic08", png256}}));
    write_file(argv[3], pixels_source(px32));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "icon_gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
