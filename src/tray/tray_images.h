#pragma once
// The tray icon's two images, drawn at build time from the product mark (tools/make_icons.cpp): 192×192-pixel PNG
// files with an alpha channel, a monochrome silhouette of the mark on a transparent background.

#include <cstdint>
#include <span>

namespace zelvo::tray {

inline constexpr int kTrayIconSize = 192;

// For a dark desktop: every visible pixel pure white.
extern const std::span<const std::uint8_t> kDarkThemeIconPng;
// For a light desktop: every visible pixel pure black.
extern const std::span<const std::uint8_t> kLightThemeIconPng;

} // namespace zelvo::tray
