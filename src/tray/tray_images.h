#pragma once
// The tray icon's two images, drawn at build time from the product mark (tools/make_icons.cpp): 192×192 pixels,
// 4 bytes per pixel in the order red, green, blue, alpha (147,456 bytes each), a monochrome silhouette of the mark
// on a transparent background.

#include <cstdint>

namespace zelvo::tray {

inline constexpr int kTrayIconSize = 192;

// For a dark desktop: every visible pixel pure white.
extern const std::uint8_t kDarkThemeIcon[kTrayIconSize * kTrayIconSize * 4];
// For a light desktop: every visible pixel pure black.
extern const std::uint8_t kLightThemeIcon[kTrayIconSize * kTrayIconSize * 4];

} // namespace zelvo::tray
