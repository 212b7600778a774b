#pragma once
// The default icon of every window: the product mark at 256×256 pixels as a PNG file with an alpha channel, drawn
// at build time (tools/make_icons.cpp; the same file is installed as the desktop entry's icon).

#include <cstdint>
#include <span>

namespace zelvo::app_config {

inline constexpr int kWindowIconSize = 256;

extern const std::span<const std::uint8_t> kWindowIconPng;

} // namespace zelvo::app_config
