/*
 * Checks clean_file_name against a table of names from outside and the names expected from them,
 * under the default rules or rules for PDF files, then checks fit_file_name on one name. Cleaning
 * replaces unwanted characters with '-', strips leading dots and white space, falls back to a
 * fixed name when nothing visible is left, and cuts the result to at most kMaxFileNameBytes bytes
 * without splitting a UTF-8 character, keeping the last extension or the required ending.
 */
#include "core/file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace core = zelvo::core;

// A name from outside keeps what a file system takes and shows; it loses control, bidirectional and invisible
// characters, what would make it a hidden file, and the bytes past 255.
TEST(FileNames, CleaningReplacesUnwantedCharactersDropsLeadingDotsAndCutsBeforeTheExtension)
{
    // 200 copies of U+00E9, two bytes each in UTF-8: 400 bytes, so a cut must fall between
    // letters.
    std::string e_200;
    for (int i = 0; i < 200; ++i)
        e_200 += "\u00e9";
    struct Case {
        const char* name;
        std::string given;
        // Unless a case gives rules of its own, a result with nothing visible becomes "download".
        core::FileNameRules rules { .fallback = "download" };
        std::string cleaned;
    };
    // Path separators and ':' are also replaced, the fallback is "Document", and ".pdf" is added
    // unless the name already ends with it in any case, as "Summary.PDF" shows.
    const core::FileNameRules pdf { .also_replaced = "/:\\", .fallback = "Document", .required_ending = ".pdf" };
    // Worked cuts: 300 'r' plus ".Tar.GZ" keeps only ".GZ", 252 + 3 = 255 bytes; 300 'x' under the
    // PDF rules gives 251 + 4 = 255; the 400 bytes of letters are cut to 254, as 255 would split a
    // letter, and with ".pdf" after them to 250 + 4 = 254.
    const Case cases[] = {
        { .name = "kept as it is", .given = "Quarterly report: Q1.pdf", .cleaned = "Quarterly report: Q1.pdf" },
        { .name = "C0, DEL, C1 and NUL",
            .given = std::string("a\n\tb\x7f\u0085\u009f\0c", 11),
            .cleaned = "a--b----c" },
        { .name = "an override cannot turn the name round",
            .given = "report\u202egnp.exe",
            .cleaned = "report-gnp.exe" },
        { .name = "every bidirectional control and invisible character",
            .given = "a\u200bb\u200ec\u200fd\u202ae\u202bf\u202cg\u202dh\u2060i\u2066j\u2067k\u2068l\u2069m\ufeffn",
            .cleaned = "a-b-c-d-e-f-g-h-i-j-k-l-m-n" },
        // Read in display order, the mark would turn the date round: "invoice 30-11-2024.pdf".
        { .name = "an Arabic letter mark",
            .given = "invoice \u061c2024-11-30.pdf",
            .cleaned = "invoice -2024-11-30.pdf" },
        { .name = "characters that show as nothing",
            .given = "a\u00adb\u3164c\u17b4d\u180fe\u2064f\u206fg\uffa0h\ufffbi\U0001d17aj",
            .cleaned = "a-b-c-d-e-f-g-h-i-j" },
        { .name = "the joiners, selectors and tags stay, and the characters beside the set",
            .given = "\u0915\u094d\u200d\u0937 \U0001F469\u200d\U0001F4BB \u2764\ufe0f\U0001F3F4\U000E0067\U000E007F "
                     "\u200c\u200a\u202f\u2065\ufefe\ufffcx",
            .cleaned = "\u0915\u094d\u200d\u0937 \U0001F469\u200d\U0001F4BB \u2764\ufe0f\U0001F3F4\U000E0067\U000E007F "
                       "\u200c\u200a\u202f\u2065\ufefe\ufffcx" },
        { .name = "an invalid byte is kept", .given = "a\xff\x85z", .cleaned = "a\xff\x85z" },
        { .name = "the caller's own characters", .given = "a/b:c\\d", .rules = pdf, .cleaned = "a-b-c-d.pdf" },
        // Where the download folder is the home folder, a hidden file's name would be a login script.
        { .name = "a hidden file", .given = ".bash_profile", .cleaned = "bash_profile" },
        { .name = "white space and dots in turns", .given = " \u3000. ..bashrc \u2003", .cleaned = "bashrc" },
        { .name = "an invisible character before the dot shows",
            .given = "\u200b.xsessionrc",
            .cleaned = "-.xsessionrc" },
        { .name = "inner dots and spaces stay", .given = "a . b..c", .cleaned = "a . b..c" },
        { .name = "dots alone", .given = "..", .cleaned = "download" },
        // A name of stand-ins alone shows nothing of its own.
        { .name = "nothing visible", .given = "\u3164\u115f \u00ad\u200b", .cleaned = "download" },
        { .name = "nothing visible but dots", .given = "\u2060.\u2061..", .rules = pdf, .cleaned = "Document.pdf" },
        { .name = "control characters alone", .given = "\t\u0085", .cleaned = "download" },
        { .name = "an invisible character before the ending", .given = "\u3164.pdf", .rules = pdf, .cleaned = "-.pdf" },
        { .name = "white space alone", .given = " \u00a0 ", .rules = pdf, .cleaned = "Document.pdf" },
        { .name = "empty", .given = "", .cleaned = "download" },
        { .name = "the ending in another case", .given = "Summary.PDF", .rules = pdf, .cleaned = "Summary.PDF" },
        { .name = "the ending alone is no name", .given = ".pdf", .rules = pdf, .cleaned = "pdf.pdf" },
        { .name = "255 bytes fit", .given = std::string(255, 'x'), .cleaned = std::string(255, 'x') },
        { .name = "256 bytes", .given = std::string(256, 'x'), .cleaned = std::string(255, 'x') },
        { .name = "two-byte letters, cut between two", .given = e_200, .cleaned = e_200.substr(0, 254) },
        { .name = "the extension kept",
            .given = std::string(300, 'r') + ".Tar.GZ",
            .cleaned = std::string(252, 'r') + ".GZ" },
        { .name = "the required ending kept",
            .given = std::string(300, 'x'),
            .rules = pdf,
            .cleaned = std::string(251, 'x') + ".pdf" },
        { .name = "a two-byte letter before the extension",
            .given = e_200 + ".pdf",
            .cleaned = e_200.substr(0, 250) + ".pdf" },
        { .name = "a dot in a sentence is no extension",
            .given = "a." + std::string(300, 's'),
            .cleaned = "a." + std::string(253, 's') },
    };
    for (const auto& c : cases) {
        auto cleaned = core::clean_file_name(c.given, c.rules);
        EXPECT_EQ(cleaned, c.cleaned) << c.name;
        // Every result, fallback or cut, stays within the byte limit.
        EXPECT_LE(cleaned.size(), core::kMaxFileNameBytes) << c.name;
    }
    // fit_file_name keeps the suffix whole and cuts before it: " (12).txt" is 9 bytes, leaving 255
    // - 9 = 246 of the 300 'n'.
    EXPECT_EQ(core::fit_file_name(std::string(300, 'n'), " (12).txt"), std::string(246, 'n') + " (12).txt");
}
