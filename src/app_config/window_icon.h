#pragma once
// The default icon of every window: the product mark at 256×256 pixels, 4 bytes per pixel in the order red, green,
// blue, alpha, drawn at build time (tools/make_icons.cpp; the same image is installed as the desktop entry's icon).

#include <cstdint>

namespace zelvo::app_config {

inline constexpr int kWindowIconSize = 256;

extern const std::uint8_t kWindowIconRgba[kWindowIconSize * kWindowIconSize * 4];

} // namespace zelvo::app_config
