#include "tray/tray_images.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace zelvo::tray {
namespace {

// Each image is one silhouette: every pixel with any alpha is the image's one colour, the corners are clear, and
// the mark covers a fair part of the square.
TEST(TrayImages, AreMonochromeSilhouettesOnTransparency)
{
    struct Case {
        const char* name;
        const std::uint8_t* pixels;
        std::uint8_t level;
    };
    const Case cases[] = {
        { .name = "dark theme", .pixels = kDarkThemeIcon, .level = 255 },
        { .name = "light theme", .pixels = kLightThemeIcon, .level = 0 },
    };
    for (const auto& c : cases) {
        std::size_t opaque = 0;
        std::size_t clear = 0;
        for (std::size_t i = 0; i < kTrayIconSize * kTrayIconSize; ++i) {
            const std::uint8_t* p = c.pixels + i * 4;
            if (p[3] == 0) {
                ++clear;
                continue;
            }
            ASSERT_EQ(p[0], c.level) << c.name << " pixel " << i;
            ASSERT_EQ(p[1], c.level) << c.name << " pixel " << i;
            ASSERT_EQ(p[2], c.level) << c.name << " pixel " << i;
            if (p[3] == 255)
                ++opaque;
        }
        EXPECT_EQ(c.pixels[3], 0) << c.name << ": the top-left corner is rounded off";
        EXPECT_GT(opaque, kTrayIconSize * kTrayIconSize / 3) << c.name;
        EXPECT_GT(clear, kTrayIconSize * kTrayIconSize / 10) << c.name << ": the mark is cut out";
    }
}

} // namespace
} // namespace zelvo::tray
