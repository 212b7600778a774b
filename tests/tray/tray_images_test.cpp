/*
 * Decodes embedded PNG images with gdk-pixbuf's PNG loader and checks their pixels. decode() feeds
 * a whole buffer to a loader, closes it, and copies the pixbuf's rows into a packed RGBA vector.
 * Any failure is reported as text in Decoded::error rather than stopping the test. The tray test
 * requires both theme images to be one-colour silhouettes at kTrayIconSize, white for the dark
 * theme and black for the light one. The window icon test requires clear corners and counts violet
 * and white pixels.
 */
#include "app_config/window_icon.h"
#include "tray/tray_images.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace zelvo::tray {
namespace {

// A PNG file decoded as the desktop's image loader decodes it: 4 bytes per pixel (red, green, blue, alpha), rows
// top to bottom without padding.
struct Decoded {
    // These stay zero and empty whenever error is set, so callers assert on error before indexing
    // rgba.
    int width { 0 };
    int height { 0 };
    std::vector<std::uint8_t> rgba;
    std::string error;
};

Decoded decode(std::span<const std::uint8_t> png)
{
    Decoded out;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    // A failed write still closes the loader, ignoring the close's own error, so the write's error
    // is the one reported.
    const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) != FALSE;
    const bool decoded = written ? gdk_pixbuf_loader_close(loader, &error) != FALSE
                                 : (gdk_pixbuf_loader_close(loader, nullptr), false);
    if (!decoded) {
        // The message is copied into a std::string before g_clear_error frees the GError.
        out.error = error ? error->message : "unknown error";
        g_clear_error(&error);
        g_object_unref(loader);
        return out;
    }
    // The pixbuf belongs to the loader and is not unreferenced here. Its pixels stay readable only
    // until the loader is released below, so copying must finish first.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (gdk_pixbuf_get_n_channels(pixbuf) != 4 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
        out.error = "not 8-bit RGBA";
    } else {
        out.width = gdk_pixbuf_get_width(pixbuf);
        out.height = gdk_pixbuf_get_height(pixbuf);
        const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
        // A pixbuf row may be padded beyond width × 4 bytes. Copying only width × 4 bytes from
        // each stride start drops that padding, so a 3-pixel-wide image yields 12 bytes per row
        // whatever the stride.
        const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
        for (int y = 0; y < out.height; ++y) {
            const guchar* row = pixels + static_cast<std::size_t>(y) * stride;
            out.rgba.insert(out.rgba.end(), row, row + static_cast<std::size_t>(out.width) * 4);
        }
    }
    g_object_unref(loader);
    return out;
}

// Each image is one silhouette: every pixel with any alpha is the image's one colour, the corners are clear, and
// the mark covers a fair part of the square.
TEST(TrayImages, AreMonochromeSilhouettesOnTransparency)
{
    struct Case {
        const char* name;
        std::span<const std::uint8_t> png;
        std::uint8_t level;
    };
    // level is the one colour every visible pixel must have in all three channels: 255 for the
    // dark theme's white mark, 0 for the light theme's black one.
    const Case cases[] = {
        { .name = "dark theme", .png = kDarkThemeIconPng, .level = 255 },
        { .name = "light theme", .png = kLightThemeIconPng, .level = 0 },
    };
    for (const auto& c : cases) {
        const auto image = decode(c.png);
        ASSERT_EQ(image.error, "") << c.name;
        ASSERT_EQ(image.width, kTrayIconSize) << c.name;
        ASSERT_EQ(image.height, kTrayIconSize) << c.name;
        std::size_t opaque = 0;
        std::size_t clear = 0;
        for (std::size_t i = 0; i < kTrayIconSize * kTrayIconSize; ++i) {
            const std::uint8_t* p = image.rgba.data() + i * 4;
            // Partly transparent edge pixels must still carry the colour, but they count as
            // neither clear nor opaque.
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
        EXPECT_EQ(image.rgba[3], 0) << c.name << ": the top-left corner is rounded off";
        // Integer thresholds: more than a third of the pixels must be fully opaque and more than a
        // tenth fully clear.
        EXPECT_GT(opaque, kTrayIconSize * kTrayIconSize / 3) << c.name;
        EXPECT_GT(clear, kTrayIconSize * kTrayIconSize / 10) << c.name << ": the mark is cut out";
    }
}

// The window icon decodes to the mark in colour: rounded-off clear corners, an opaque violet square, and the white
// stroke cut into it.
TEST(WindowIcon, DecodesToTheColouredMark)
{
    const auto image = decode(app_config::kWindowIconPng);
    ASSERT_EQ(image.error, "");
    ASSERT_EQ(image.width, app_config::kWindowIconSize);
    ASSERT_EQ(image.height, app_config::kWindowIconSize);
    const auto pixel = [&](int x, int y) {
        return image.rgba.data() + (static_cast<std::size_t>(y) * app_config::kWindowIconSize + x) * 4;
    };
    constexpr int last = app_config::kWindowIconSize - 1;
    for (const auto& [x, y] : { std::pair { 0, 0 }, { last, 0 }, { 0, last }, { last, last } })
        EXPECT_EQ(pixel(x, y)[3], 0) << "corner " << x << "," << y;
    std::size_t violet = 0;
    std::size_t white = 0;
    for (int y = 0; y <= last; ++y) {
        for (int x = 0; x <= last; ++x) {
            const std::uint8_t* p = pixel(x, y);
            if (p[3] != 255)
                continue;
            white += p[0] == 255 && p[1] == 255 && p[2] == 255;
            // Violet here means blue above green by more than 60 and red above green. The
            // comparison is done in int, so p[1] + 60 cannot wrap, and each boolean adds 0 or 1.
            violet += p[2] > p[1] + 60 && p[0] > p[1];
        }
    }
    // The thresholds are written for 256 × 256: more than 32768 violet pixels and more than 3276
    // white ones.
    EXPECT_GT(violet, std::size_t { 256 * 256 / 2 });
    EXPECT_GT(white, std::size_t { 256 * 256 / 20 });
}

} // namespace
} // namespace zelvo::tray
