// Draws the product mark's icons at build time from one shape: a rounded square with the "Z" stroke and the dot
// cut out of it (the mark of images/zelvo-mark.svg, on its 56-unit grid). Writes
//   <out>/tray_images.cpp   the two 192×192 tray silhouettes as PNG files (white for dark desktops, black for light
//                           ones)
//   <out>/window_icon.cpp   the 256×256 window icon as a PNG file (the mark in its colours)
//   <out>/zelvo-desktop.png the same 256×256 image, for the desktop entry's icon
//   <out>/zelvo-desktop-32.png, -128.png, -128@2x.png  the install tree's hicolor icons (32, 128 and 256 pixels)
// Edges are anti-aliased by 8×8 supersampling.
//
//   make_icons <out-folder>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

namespace {

constexpr double kGrid = 56.0;

double segment_distance(double px, double py, double ax, double ay, double bx, double by)
{
    double dx = bx - ax;
    double dy = by - ay;
    double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

bool in_rounded_square(double x, double y)
{
    constexpr double r = 14.0;
    double cx = std::clamp(x, r, kGrid - r);
    double cy = std::clamp(y, r, kGrid - r);
    return x >= 0 && y >= 0 && x <= kGrid && y <= kGrid && std::hypot(x - cx, y - cy) <= r;
}

bool in_stroke(double x, double y)
{
    constexpr std::array<std::array<double, 2>, 4> z { { { 15, 18.5 }, { 34, 18.5 }, { 15, 37.5 }, { 34, 37.5 } } };
    for (std::size_t i = 0; i + 1 < z.size(); ++i)
        if (segment_distance(x, y, z[i][0], z[i][1], z[i + 1][0], z[i + 1][1]) <= 5.5 / 2)
            return true;
    return false;
}

bool in_dot(double x, double y)
{
    return std::hypot(x - 41.5, y - 37.5) <= 2.75;
}

// Coverage of the square, of the stroke and of the dot in one pixel of an image `size` wide.
struct Coverage {
    double square { 0 };
    double stroke { 0 };
    double dot { 0 };
};

Coverage coverage(int size, int px, int py)
{
    constexpr int kSamples = 8;
    Coverage c;
    for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
            double x = (px + (sx + 0.5) / kSamples) * kGrid / size;
            double y = (py + (sy + 0.5) / kSamples) * kGrid / size;
            if (!in_rounded_square(x, y))
                continue;
            c.square += 1;
            if (in_stroke(x, y))
                c.stroke += 1;
            else if (in_dot(x, y))
                c.dot += 1;
        }
    }
    constexpr double n = kSamples * kSamples;
    return { c.square / n, c.stroke / n, c.dot / n };
}

std::uint8_t byte(double value)
{
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255));
}

// The silhouette: the square without the stroke and the dot, in one colour.
std::vector<std::uint8_t> silhouette(int size, std::uint8_t level)
{
    std::vector<std::uint8_t> rgba;
    rgba.reserve(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            auto c = coverage(size, x, y);
            rgba.insert(rgba.end(), { level, level, level, byte(c.square - c.stroke - c.dot) });
        }
    return rgba;
}

// The mark in colour: a violet diagonal gradient, the stroke white, the dot white at 75 %.
std::vector<std::uint8_t> coloured(int size)
{
    std::vector<std::uint8_t> rgba;
    rgba.reserve(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            auto c = coverage(size, x, y);
            double t = (x + y + 1.0) / (2.0 * size);
            double r = (0x82 + (0x5A - 0x82) * t) / 255.0;
            double g = (0x66 + (0x3A - 0x66) * t) / 255.0;
            double b = (0xFF + (0xE6 - 0xFF) * t) / 255.0;
            double white = c.square > 0 ? (c.stroke + 0.75 * c.dot) / c.square : 0;
            rgba.insert(rgba.end(),
                { byte(r + (1 - r) * white), byte(g + (1 - g) * white), byte(b + (1 - b) * white), byte(c.square) });
        }
    return rgba;
}

void append_be32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void append_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data)
{
    append_be32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    append_be32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

std::vector<std::uint8_t> png(int size, const std::vector<std::uint8_t>& rgba)
{
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < size; ++y) {
        raw.push_back(0); // no filter
        auto row = rgba.begin() + static_cast<std::ptrdiff_t>(y) * size * 4;
        raw.insert(raw.end(), row, row + size * 4);
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        return {};
    packed.resize(packed_size);

    std::vector<std::uint8_t> out { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
    std::vector<std::uint8_t> header;
    append_be32(header, static_cast<std::uint32_t>(size));
    append_be32(header, static_cast<std::uint32_t>(size));
    header.insert(header.end(), { 8, 6, 0, 0, 0 }); // 8 bits, RGBA, deflate, no filter set, no interlace
    append_chunk(out, "IHDR", header);
    append_chunk(out, "IDAT", packed);
    append_chunk(out, "IEND", {});
    return out;
}

// The bytes as a static array and `name`, a span over them (declared in the module's header).
std::string array_text(const char* name, const std::vector<std::uint8_t>& bytes)
{
    const std::string array = std::string(name) + "Bytes";
    std::string text = "namespace {\n\nconst std::uint8_t " + array + "[" + std::to_string(bytes.size()) + "] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0)
            text += "\n   ";
        text += " " + std::to_string(bytes[i]) + ",";
    }
    return text + "\n};\n\n} // namespace\n\nconst std::span<const std::uint8_t> " + name + " { " + array + " };\n";
}

bool write(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icons <out-folder>\n");
        return 2;
    }
    const std::string out = argv[1];
    constexpr const char* kHead = "// Generated by tools/make_icons.cpp. Do not edit.\n#include <cstdint>\n\n";

    auto icon = coloured(256);
    const auto dark_tray = png(192, silhouette(192, 255));
    const auto light_tray = png(192, silhouette(192, 0));
    const auto window_png = png(256, icon);
    if (dark_tray.empty() || light_tray.empty() || window_png.empty()) {
        std::fprintf(stderr, "make_icons: compressing the PNG failed\n");
        return 1;
    }
    std::string tray = std::string(kHead) + "#include \"tray/tray_images.h\"\n\nnamespace zelvo::tray {\n\n";
    tray += array_text("kDarkThemeIconPng", dark_tray);
    tray += array_text("kLightThemeIconPng", light_tray);
    tray += "\n} // namespace zelvo::tray\n";

    std::string window
        = std::string(kHead) + "#include \"app_config/window_icon.h\"\n\nnamespace zelvo::app_config {\n\n";
    window += array_text("kWindowIconPng", window_png);
    window += "\n} // namespace zelvo::app_config\n";

    if (!write(out + "/tray_images.cpp", tray) || !write(out + "/window_icon.cpp", window)) {
        std::fprintf(stderr, "make_icons: could not write into %s\n", out.c_str());
        return 1;
    }
    const std::pair<const char*, int> pngs[] = { { "zelvo-desktop.png", 256 }, { "zelvo-desktop-32.png", 32 },
        { "zelvo-desktop-128.png", 128 }, { "zelvo-desktop-128@2x.png", 256 } };
    for (const auto& [name, size] : pngs) {
        auto encoded = size == 256 ? window_png : png(size, coloured(size));
        if (encoded.empty()) {
            std::fprintf(stderr, "make_icons: compressing the PNG failed\n");
            return 1;
        }
        if (!write(out + "/" + name, std::string(encoded.begin(), encoded.end()))) {
            std::fprintf(stderr, "make_icons: could not write into %s\n", out.c_str());
            return 1;
        }
    }
    return 0;
}
