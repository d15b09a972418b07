#pragma once
// Encoded images made in the test, whose cost lies in their structure rather than their size: a progressive
// JPEG of many scans (each scan is decoded over the whole image) and a GIF of many frames; and small BMP and
// ICO files whose headers the test can bend.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

namespace detail {

// Bits into bytes, most significant first, a 0xFF byte followed by a stuffed 0x00 as coded JPEG data wants;
// the last byte is padded with ones.
class JpegBits {
 public:
  void put(unsigned value, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
      byte_ = static_cast<std::uint8_t>(byte_ << 1 | ((value >> i) & 1));
      if (++filled_ == 8) flush();
    }
  }
  std::vector<std::uint8_t> finish() {
    while (filled_ != 0) put(1, 1);
    return std::move(out_);
  }

 private:
  void flush() {
    out_.push_back(byte_);
    if (byte_ == 0xFF) out_.push_back(0x00);
    byte_ = 0;
    filled_ = 0;
  }
  std::vector<std::uint8_t> out_;
  std::uint8_t byte_ = 0;
  unsigned filled_ = 0;
};

inline void segment(std::vector<std::uint8_t>& out, std::uint8_t marker, const std::vector<std::uint8_t>& body) {
  out.insert(out.end(), {0xFF, marker, static_cast<std::uint8_t>((body.size() + 2) >> 8),
                         static_cast<std::uint8_t>((body.size() + 2) & 0xFF)});
  out.insert(out.end(), body.begin(), body.end());
}

inline void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A 40-byte info header and 32-bit pixels, bottom row first, every pixel `bgra`; `rows` is the height the
// header states (an icon's counts its mask too).
inline std::vector<std::uint8_t> dib(unsigned width, unsigned height, unsigned rows, std::uint32_t bgra) {
  std::vector<std::uint8_t> out;
  put_le(out, 40, 4);
  put_le(out, width, 4);
  put_le(out, rows, 4);
  put_le(out, 1, 2);                              // planes
  put_le(out, 32, 2);                             // bits per pixel
  for (int i = 0; i < 6; ++i) put_le(out, 0, 4);  // no compression, sizes, colours
  for (unsigned i = 0; i < width * height; ++i) put_le(out, bgra, 4);
  return out;
}

}  // namespace detail

// A BMP of width x height 32-bit pixels, all opaque green.
inline std::vector<std::uint8_t> small_bmp(unsigned width, unsigned height) {
  const auto picture = detail::dib(width, height, height, 0xFF00FF00);
  std::vector<std::uint8_t> out = {'B', 'M'};
  detail::put_le(out, static_cast<std::uint32_t>(14 + picture.size()), 4);
  detail::put_le(out, 0, 4);
  detail::put_le(out, 14 + 40, 4);  // where the pixels start
  out.insert(out.end(), picture.begin(), picture.end());
  return out;
}

// An ICO of one picture of width x height 32-bit pixels (at most 255 a side), all opaque blue, with its
// (empty) mask; the picture's header is at offset 22.
inline std::vector<std::uint8_t> small_ico(unsigned width, unsigned height) {
  auto picture = detail::dib(width, height, 2 * height, 0xFFFF0000);
  const unsigned mask_row = (width + 31) / 32 * 4;
  picture.insert(picture.end(), std::size_t{mask_row} * height, 0);
  std::vector<std::uint8_t> out = {0, 0, 1, 0, 1, 0};
  out.insert(out.end(), {static_cast<std::uint8_t>(width), static_cast<std::uint8_t>(height), 0, 0});
  detail::put_le(out, 1, 2);
  detail::put_le(out, 32, 2);
  detail::put_le(out, static_cast<std::uint32_t>(picture.size()), 4);
  detail::put_le(out, 22, 4);
  out.insert(out.end(), picture.begin(), picture.end());
  return out;
}

// A grey progressive JPEG of side x side pixels (a multiple of 8, at most 1448): one DC scan, then `ac_scans`
// identical AC scans (12 bytes each at 1024 pixels), every one a single end-of-band run over all blocks. It
// has ac_scans + 1 scans in all.
inline std::vector<std::uint8_t> progressive_jpeg(unsigned side, std::size_t ac_scans) {
  const unsigned blocks = (side / 8) * (side / 8);
  unsigned run_bits = 0;  // the end-of-band run is 2^run_bits plus that many extra bits
  while ((2u << run_bits) <= blocks) ++run_bits;
  std::vector<std::uint8_t> out = {0xFF, 0xD8};
  std::vector<std::uint8_t> tables = {0x00};
  tables.insert(tables.end(), 64, 1);
  detail::segment(out, 0xDB, tables);
  detail::segment(out, 0xC2,
                  {8, static_cast<std::uint8_t>(side >> 8), static_cast<std::uint8_t>(side & 0xFF),
                   static_cast<std::uint8_t>(side >> 8), static_cast<std::uint8_t>(side & 0xFF), 1, 1, 0x11, 0});
  // One code each, of one bit: DC difference category 0, and the end-of-band run.
  std::vector<std::uint8_t> dc = {0x00, 1}, ac = {0x10, 1};
  dc.insert(dc.end(), 15, 0);
  ac.insert(ac.end(), 15, 0);
  dc.push_back(0x00);
  ac.push_back(static_cast<std::uint8_t>(run_bits << 4));
  detail::segment(out, 0xC4, dc);
  detail::segment(out, 0xC4, ac);
  detail::segment(out, 0xDA, {1, 1, 0x00, 0, 0, 0x00});
  detail::JpegBits dc_data;
  for (unsigned b = 0; b < blocks; ++b) dc_data.put(0, 1);
  const auto dc_bytes = dc_data.finish();
  out.insert(out.end(), dc_bytes.begin(), dc_bytes.end());
  detail::JpegBits ac_data;
  ac_data.put(0, 1);
  ac_data.put(blocks - (1u << run_bits), run_bits);
  const auto ac_bytes = ac_data.finish();
  for (std::size_t s = 0; s < ac_scans; ++s) {
    detail::segment(out, 0xDA, {1, 1, 0x00, 1, 63, 0x00});
    out.insert(out.end(), ac_bytes.begin(), ac_bytes.end());
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// A GIF of `frames` frames of 1 x 1 pixel, each behind a graphic control extension: frame i is red when i is
// even, blue when it is odd.
inline std::vector<std::uint8_t> many_frame_gif(std::size_t frames) {
  std::vector<std::uint8_t> out = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 255, 0, 0, 0, 0, 255};
  out.reserve(out.size() + frames * 23 + 1);
  for (std::size_t i = 0; i < frames; ++i) {
    out.insert(out.end(), {0x21, 0xF9, 4, 0, 0, 0, 0, 0});
    out.insert(out.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0});
    // Code size 2: the clear code, the pixel's index, the end code.
    out.insert(out.end(), {2, 2, static_cast<std::uint8_t>(i % 2 ? 0x4C : 0x44), 0x01, 0});
  }
  out.push_back(0x3B);
  return out;
}

}  // namespace testsupport
