#include "core/file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace core = zelvo::core;

// A name from outside keeps what a file system takes and loses only control characters and the bytes past 255.
TEST(FileNames, CleaningReplacesControlCharactersAndCutsBeforeTheExtension)
{
    std::string e_200;
    for (int i = 0; i < 200; ++i)
        e_200 += "\u00e9";
    struct Case {
        const char* name;
        std::string given;
        std::string also_replaced {};
        std::string cleaned;
    };
    const Case cases[] = {
        { .name = "kept as it is", .given = "Quarterly report: Q1.pdf", .cleaned = "Quarterly report: Q1.pdf" },
        { .name = "C0, DEL, C1 and NUL",
            .given = std::string("a\n\tb\x7f\u0085\u009f\0c", 11),
            .cleaned = "a--b----c" },
        { .name = "the caller's own characters", .given = "a/b:c\\d", .also_replaced = "/:\\", .cleaned = "a-b-c-d" },
        { .name = "255 bytes fit", .given = std::string(255, 'x'), .cleaned = std::string(255, 'x') },
        { .name = "256 bytes", .given = std::string(256, 'x'), .cleaned = std::string(255, 'x') },
        { .name = "two-byte letters, cut between two", .given = e_200, .cleaned = e_200.substr(0, 254) },
        { .name = "the extension kept",
            .given = std::string(300, 'r') + ".Tar.GZ",
            .cleaned = std::string(252, 'r') + ".GZ" },
        { .name = "a two-byte letter before the extension",
            .given = e_200 + ".pdf",
            .cleaned = e_200.substr(0, 250) + ".pdf" },
        { .name = "a dot in a sentence is no extension",
            .given = "a." + std::string(300, 's'),
            .cleaned = "a." + std::string(253, 's') },
        { .name = "a leading dot is no extension",
            .given = "." + std::string(300, 'h'),
            .cleaned = "." + std::string(254, 'h') },
    };
    for (const auto& c : cases) {
        auto cleaned = core::clean_file_name(c.given, c.also_replaced);
        EXPECT_EQ(cleaned, c.cleaned) << c.name;
        EXPECT_LE(cleaned.size(), core::kMaxFileNameBytes) << c.name;
    }
    EXPECT_EQ(core::fit_file_name(std::string(300, 'n'), " (12).txt"), std::string(246, 'n') + " (12).txt");
}
