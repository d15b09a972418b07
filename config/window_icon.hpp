#pragma once
// The application icon at 32 x 32: RGBA, rows from the top, alpha not premultiplied. Rasterised from the
// artwork in icons/ at build time (tools/icon_gen.cpp); the same image is the first entry of icons/icon.ico.
#include <cstdint>
#include <span>

namespace app_lib::config {

std::span<const std::uint8_t, 4096> window_icon_rgba();

}  // namespace app_lib::config
