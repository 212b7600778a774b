// The filesystem connector on real temporary folders: what it offers, and its four tools' answers and refusals.

#include "tools/connectors/filesystem/filesystem_connector.h"

#include "core/clock.h"
#include "core/crypto.h"
#include "core/json.h"
#include "support/temp_dir.h"
#include "support/tools/scripted_connector.h"
#include "tools/connectors/filesystem/glob.h"
#include "tools/icons/builtin_icons.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::tools::connectors::filesystem {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::read_test_file;
using test::TempDir;
using test::write_test_file;

// One allowed root "root" in a temporary folder, with "outside" beside it and a protected folder inside the root.
class FilesystemFixture : public ::testing::Test {
protected:
    // All three paths go through fs::canonical of the temporary folder. This makes them match the
    // resolved paths the connector writes into its answers and error messages, which the tests
    // compare as strings. The protected folder lies inside the allowed root, so the tests can show
    // that being under a root is not enough.
    FilesystemFixture()
        : root(fs::canonical(temp.path()) / "root")
        , outside(fs::canonical(temp.path()) / "outside")
        , protected_dir(fs::canonical(temp.path()) / "root" / "AppData")
    {
        fs::create_directories(root);
        fs::create_directories(outside);
        fs::create_directories(protected_dir);
    }

    // Each call builds a fresh scope with its own WriteSwitch, so write_enabled applies to that
    // one run only. The clock is left at its default here; the timing tests replace it on a copy.
    FilesystemScope scope(bool write_enabled = true) const
    {
        return FilesystemScope {
            .allowed_roots = { root },
            .protected_dirs = { protected_dir },
            .write_switch = std::make_shared<const WriteSwitch>(write_enabled),
        };
    }

    ToolResult<Json> run(std::string_view tool, const Json& input, bool write_enabled = true) const
    {
        // This flag is never set, so these runs are never cancelled. Tests about cancellation call
        // run_filesystem_tool directly with their own flag.
        std::atomic<bool> cancelled { false };
        return run_filesystem_tool(scope(write_enabled), tool, input, cancelled);
    }

    // A failure is recorded but does not stop the test. An empty Json is returned so that the
    // caller can go on.
    Json ok(std::string_view tool, const Json& input, bool write_enabled = true) const
    {
        auto result = run(tool, input, write_enabled);
        EXPECT_TRUE(result) << tool << " " << input.dump() << ": " << result.error().message();
        return result ? *result : Json();
    }

    // The reverse of ok: a success is recorded as a failure. The error message is returned, or an
    // empty string when the call wrongly succeeded.
    std::string error(std::string_view tool, const Json& input, bool write_enabled = true) const
    {
        auto result = run(tool, input, write_enabled);
        EXPECT_FALSE(result) << tool << " " << input.dump() << ": " << (result ? result->dump() : "");
        return result ? std::string() : result.error().message();
    }

    // temp must stay declared first. Members are initialised in declaration order, and the
    // constructor's initialisers for root, outside and protected_dir call temp.path().
    TempDir temp;
    fs::path root;
    fs::path outside;
    fs::path protected_dir;
};

// The names are sorted so that comparisons do not depend on the order in which the search walks
// the folders.
std::vector<std::string> names(const Json& search_result)
{
    std::vector<std::string> out;
    for (const auto& match : search_result.at("results"))
        out.push_back(match.at("name").get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FilesystemConnector, WithoutRootsIsNotReadyAndSaysSo)
{
    TempDir temp;
    // next_existing_roots drops paths that do not exist, so a list whose only folder is missing
    // yields no roots.
    auto roots = next_existing_roots({ (temp / "gone").string() });
    EXPECT_TRUE(roots.empty());
    // The third argument turns writing off, so only the reading tools are listed, as the next test
    // shows.
    FilesystemConnector connector(roots, {}, false);
    EXPECT_EQ(connector.id(), "filesystem");
    EXPECT_EQ(connector.status(), "Add a folder to grant access");
    EXPECT_EQ(connector_descriptor_to_json(connector.descriptor()).dump(),
        R"({"id":"filesystem","display_name":"Filesystem","version":"1.0.0","icon":")"
            + *builtin_connector_icon("filesystem") + R"(","auth":{"type":"none"}})");
    auto tools = connector.tools();
    // With no roots, the descriptions fall back to generic wording. The first tool's description
    // also says that no directories are configured.
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].input_schema.at("properties").at("root").at("description"),
        "Sub-path within an allowed root. Omit to search all roots.");
    EXPECT_EQ(tools[1].input_schema.at("properties").at("path").at("description"), "File path under an allowed root.");
    EXPECT_NE(tools[0].description.find("No allowed directories are configured yet."), std::string::npos);
}

TEST(FilesystemConnector, ListsTheWritingToolsOnlyWhenWritingIsOn)
{
    TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    // The missing folder is dropped and the existing one is kept, so the list holds exactly root.
    const std::vector<fs::path> roots = next_existing_roots({ root.string(), (temp / "missing").string() });
    ASSERT_EQ(roots, std::vector<fs::path> { root });

    auto tool_names = [](const FilesystemConnector& c) {
        std::vector<std::string> out;
        for (const auto& t : c.tools())
            out.push_back(t.name);
        return out;
    };
    EXPECT_EQ(tool_names(FilesystemConnector(roots, {}, false)), (std::vector<std::string> { "fs_search", "fs_read" }));
    FilesystemConnector writing(roots, {}, true);
    EXPECT_EQ(tool_names(writing), (std::vector<std::string> { "fs_search", "fs_read", "fs_write", "fs_edit" }));
    EXPECT_EQ(writing.status(), std::nullopt);

    const auto tools = writing.tools();
    // The description and the schema embed each allowed root's path, so they change with the
    // configured roots. The exact comparison pins both the wording and the JSON key order.
    EXPECT_EQ(tools[2].description,
        "Create or overwrite a text file under an allowed directory. Allowed directories:\n- " + root.string()
            + "\nExisting files are replaced entirely. Parent directories must already exist.");
    EXPECT_EQ(tools[2].input_schema.dump(),
        R"({"properties":{"content":{"description":"Full file contents to write","type":"string"},"path":{"description":"File path under one of the allowed directories: )"
            + root.string()
            + R"(. Absolute paths must stay within an allowed root; otherwise they are resolved relative to )"
            + root.string() + R"(.","type":"string"}},"required":["path","content"],"type":"object"})");
    // Search runs without approval, while edit asks the user first.
    EXPECT_EQ(tools[0].policy, ToolPolicy::AutoApprove);
    EXPECT_EQ(tools[3].policy, ToolPolicy::Ask);

    ToolExposure reading { .private_data = true };
    ToolExposure changing { .private_data = true, .changes_files = true };
    EXPECT_EQ(writing.tool_exposure("fs_read"), reading);
    EXPECT_EQ(writing.tool_exposure("fs_search"), reading);
    EXPECT_EQ(writing.tool_exposure("fs_edit"), changing);
    // An unknown name gets the broadest exposure, the same as fs_edit. It does not get the empty
    // default the echo connector gives.
    EXPECT_EQ(writing.tool_exposure("unknown"), changing);
}

TEST(GlobPattern, MatchesWholeNamesAndReportsWhereAPatternIsBroken)
{
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // Patterns match whole names and are case-sensitive. "?" matches one character even when it is
    // several bytes long. A "]" right after "[" is taken literally. "/" in a pattern matches a
    // backslash in a name. The long row of "a" with no final "b" shows that repeated stars still
    // end in no match.
    const Case cases[] = {
        { .pattern = "*.pdf", .name = "a.pdf", .match = true },
        { .pattern = "*.PDF", .name = "a.pdf", .match = false },
        { .pattern = "?.txt", .name = "ab.txt", .match = false },
        { .pattern = "[a-c]x", .name = "bx", .match = true },
        { .pattern = "[!a-c]x", .name = "bx", .match = false },
        { .pattern = "[]]", .name = "]", .match = true },
        { .pattern = "*é*", .name = "café", .match = true },
        { .pattern = "?", .name = "é", .match = true },
        { .pattern = "a/b", .name = "a\\b", .match = true },
        { .pattern = "*a*a*b", .name = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", .match = false },
    };
    for (const auto& c : cases) {
        auto pattern = GlobPattern::compile(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern;
        EXPECT_EQ(pattern->matches(c.name), c.match) << c.pattern << " vs " << c.name;
    }
    // An unclosed class is reported at its "[", which is byte 2 in "ab[cd". A reversed range is
    // reported at its first character, which is byte 1 in "[z-a]".
    EXPECT_EQ(GlobPattern::compile("ab[cd").error(), "position 2: unclosed character class");
    EXPECT_EQ(GlobPattern::compile("[z-a]").error(), "position 1: the range's end comes before its start");
}

TEST_F(FilesystemFixture, NameSearchIsCaseSensitiveSkipsProtectedFoldersAndNeverFollowsLinks)
{
    write_test_file(root / "Q3 Report.pdf", "x");
    write_test_file(root / "deep" / "er" / "report-notes.txt", "x");
    write_test_file(protected_dir / "report-secret.txt", "x");
    write_test_file(outside / "report-outside.txt", "x");
    // The link into "outside" can be found by its own name, but the walk does not enter it, so
    // report-outside.txt never appears. report-secret.txt in the protected folder is skipped as
    // well.
    fs::create_directory_symlink(outside, root / "link-report");

    // A plain query matches parts of names and is case-sensitive. "Q3 Report.pdf" appears only for
    // "Report", and only names containing "report" appear for that query.
    EXPECT_EQ(names(ok("fs_search", { { "query", "report" } })),
        (std::vector<std::string> { "link-report", "report-notes.txt" }));
    EXPECT_EQ(names(ok("fs_search", { { "query", "Report" } })), (std::vector<std::string> { "Q3 Report.pdf" }));
    EXPECT_EQ(names(ok("fs_search", { { "query", "*.pdf" } })), (std::vector<std::string> { "Q3 Report.pdf" }));
    // root is resolved against the allowed root and narrows the walk to "deep" and the folders
    // below it.
    EXPECT_EQ(names(ok("fs_search", { { "query", "*.txt" }, { "root", "deep" } })),
        (std::vector<std::string> { "report-notes.txt" }));

    EXPECT_EQ(error("fs_search", { { "query", "[x" } }),
        "invalid input: invalid glob pattern: position 1: unclosed character class");
    EXPECT_EQ(
        error("fs_search", { { "query", "x" }, { "mode", "regex" } }), "invalid input: unsupported search mode: regex");
    EXPECT_EQ(error("fs_search", Json::object()), "invalid input: query is required");
    // A root that names a file is invalid input. A root outside every allowed root is denied
    // access. The two checks give different kinds of error.
    EXPECT_EQ(error("fs_search", { { "query", "x" }, { "root", "Q3 Report.pdf" } }),
        "invalid input: search root is not a directory: " + (root / "Q3 Report.pdf").string());
    EXPECT_EQ(error("fs_search", { { "query", "x" }, { "root", outside.string() } }),
        "access denied: path outside allowed roots: " + outside.string());
}

TEST_F(FilesystemFixture, SearchStopsAtTheLimitAndWhenTheCallIsDropped)
{
    // Sixty files exceed the largest cap tested, so each expected count shows the limit being
    // applied and not the number of files.
    for (int i = 0; i < 60; ++i)
        write_test_file(root / ("f" + std::to_string(i) + ".txt"), "needle\n");
    struct Case {
        Json max_results;
        std::size_t count;
    };
    // max_results is clamped. 500 is cut to 50, a negative value falls back to 20, 0 gives no
    // results, and 7 is kept. Both modes follow these rules.
    const Case cases[] = {
        { .max_results = 500, .count = 50 },
        { .max_results = -3, .count = 20 },
        { .max_results = 0, .count = 0 },
        { .max_results = 7, .count = 7 },
    };
    for (const auto& c : cases) {
        for (const char* mode : { "name", "content" }) {
            auto result = ok("fs_search",
                { { "query", mode == std::string("name") ? "f" : "NEEDLE" }, { "mode", mode },
                    { "max_results", c.max_results } });
            EXPECT_EQ(result.at("count"), c.count) << mode << " " << c.max_results;
            EXPECT_EQ(result.at("results").size(), c.count);
        }
    }
    // When the flag is already set, the search stops early and still succeeds. It returns count 0
    // and no error.
    std::atomic<bool> cancelled { true };
    auto dropped
        = run_filesystem_tool(scope(), "fs_search", { { "query", "needle" }, { "mode", "content" } }, cancelled);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->at("count"), 0);
}

// A clock that moves one second forward at each reading: a search's 30-second limit passes after 30 polls.
class SteppingClock final : public core::Clock {
public:
    // Each reading is one second later than the one before, starting 1 s after the epoch. A
    // search's 30-second budget is therefore used up after about 30 readings, whatever the real
    // time.
    std::chrono::steady_clock::time_point monotonic_now() const override
    {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(++m_readings));
    }
    std::chrono::system_clock::time_point wall_now() const override { return {}; }
    std::unique_ptr<core::ClockAlarm> start_alarm(
        std::chrono::steady_clock::time_point, std::function<void()>) const override
    {
        // This records a failure if the search ever arms an alarm, because this clock never fires
        // one.
        ADD_FAILURE() << "the search sets no alarm";
        return nullptr;
    }

private:
    // Mutable so that the const monotonic_now can advance it. Atomic so that readings stay
    // consistent if they come from more than one thread.
    mutable std::atomic<std::int64_t> m_readings { 0 };
};

TEST_F(FilesystemFixture, SearchRefusesLongQueriesAndGivesUpAtItsTimeLimit)
{
    for (int i = 0; i < 40; ++i)
        write_test_file(root / ("f" + std::to_string(i) + ".txt"), "needle\n");
    struct Case {
        std::string query;
        const char* mode;
        bool refused;
    };
    // The query limit is 1,024 bytes: 1,024 passes and 1,025 is refused in both modes. The
    // bracketed query is also 1,025 bytes long (1 + 1,023 + 1). It is refused for its length,
    // before it is compiled as a class.
    const Case cases[] = {
        { .query = std::string(1024, '?'), .mode = "name", .refused = false },
        { .query = std::string(1025, '?'), .mode = "name", .refused = true },
        { .query = "[" + std::string(1023, 'a') + "]", .mode = "name", .refused = true },
        { .query = std::string(1024, 'x'), .mode = "content", .refused = false },
        { .query = std::string(1025, 'x'), .mode = "content", .refused = true },
    };
    for (const auto& c : cases) {
        const Json input = { { "query", c.query }, { "mode", c.mode } };
        if (c.refused) {
            EXPECT_EQ(error("fs_search", input), "invalid input: query exceeds 1024 byte limit") << c.mode;
        } else {
            // 1,024 "?" would match only names of exactly 1,024 characters, and 1,024 "x" appears
            // in no file. An accepted query therefore finds nothing here.
            EXPECT_EQ(ok("fs_search", input).at("count"), 0) << c.mode;
        }
    }

    // The limit passes while the walk goes on: the search fails and asks for less, in both modes.
    SteppingClock clock;
    // A copy of the fixture's scope with only the clock replaced.
    FilesystemScope timed = scope();
    timed.clock = &clock;
    std::atomic<bool> cancelled { false };
    for (const char* mode : { "name", "content" }) {
        const Json input
            = { { "query", mode == std::string("name") ? "f" : "needle" }, { "mode", mode }, { "max_results", 50 } };
        // With 40 files to walk, SteppingClock passes 30 seconds before the walk ends. The search
        // then fails as a whole and does not return the hits found so far.
        auto result = run_filesystem_tool(timed, "fs_search", input, cancelled);
        ASSERT_FALSE(result) << mode << ": " << result->dump();
        EXPECT_EQ(result.error().message(),
            "execution failed: the search did not finish within 30 seconds; narrow the query or search a smaller "
            "folder with `root`")
            << mode;
    }
    // A search that ends within its limit answers as ever.
    write_test_file(root / "small" / "needle.txt", "needle\n");
    // The clock keeps its count from the failed searches, well past 30 readings. This search still
    // succeeds, so the limit is measured from each search's own start, and a one-file folder needs
    // too few readings to reach it.
    auto small = run_filesystem_tool(
        timed, "fs_search", { { "query", "needle" }, { "mode", "content" }, { "root", "small" } }, cancelled);
    ASSERT_TRUE(small) << small.error().message();
    EXPECT_EQ(small->at("count"), 1);
}

TEST_F(FilesystemFixture, ContentSearchFoldsCaseAndSkipsBinaryLargeAndBrokenText)
{
    // The file has CRLF line ends, yet the snippet is "TOTAL: 5" without the "\r", and lines are
    // numbered from 1.
    write_test_file(root / "totals.txt", "first\r\nTOTAL: 5\r\n");
    write_test_file(root / "äpfel.txt", "Ein ÄPFEL und eine Birne\n");
    write_test_file(root / "binary.bin", std::string("TOTAL\0", 6) + "TOTAL\n");
    write_test_file(root / "broken.txt", "total one\ntotal two\ntotal \xff three\ntotal four\n");
    write_test_file(root / "big.txt", "TOTAL\n" + std::string(5'242'881, 'x'));
    write_test_file(protected_dir / "total.txt", "TOTAL\n");

    auto result = ok("fs_search", { { "query", "Total" }, { "mode", "content" } });
    std::vector<std::string> hits;
    for (const auto& match : result.at("results"))
        hits.push_back(fs::path(match.at("path").get<std::string>()).filename().string() + ":"
            + std::to_string(match.at("line").get<int>()) + ":" + match.at("snippet").get<std::string>());
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits,
        (std::vector<std::string> { "broken.txt:1:total one", "broken.txt:2:total two", "totals.txt:2:TOTAL: 5" }));

    // Folding reaches letters beyond ASCII: "äpfel UND" matches "ÄPFEL und". The snippet keeps the
    // file's own case.
    auto unicode = ok("fs_search", { { "query", "äpfel UND" }, { "mode", "content" } });
    ASSERT_EQ(unicode.at("count"), 1);
    EXPECT_EQ(unicode.at("results")[0].at("snippet"), "Ein ÄPFEL und eine Birne");

    // A hit at byte 1,000 of a 2,000-byte line: the snippet is bytes 750 to 1,250.
    std::string line(2000, 'a');
    // The hit starts at byte 1,000. The snippet starts 250 bytes before it and is 500 bytes long,
    // which gives bytes 750 to 1,250 of the long line.
    line.replace(1000, 6, "NEEDLE");
    write_test_file(root / "long.txt", line);
    auto snippet = ok("fs_search", { { "query", "needle" }, { "mode", "content" } });
    ASSERT_EQ(snippet.at("count"), 1);
    EXPECT_EQ(snippet.at("results")[0].at("snippet"), line.substr(750, 500));
}

// Where a hit lies in a file never changes what is found: at the first block's end (binary or not), across the
// points where reading or lower-casing works in pieces, at a line's end before "\r", and after characters whose
// lower case is shorter or longer than they are (the snippet is cut from the file's own bytes).
TEST_F(FilesystemFixture, ContentSearchFindsTheSameLinesWhereverTheyLie)
{
    // Each of these 300 characters is two bytes in the file but one byte once lower-cased. Offsets
    // in the folded text therefore run up to 300 bytes behind the file's own offsets. The expected
    // snippet starts at byte 600 − 250 = 350, which holds only if the hit's position is mapped
    // back to file bytes.
    std::string dotted_i;
    for (int i = 0; i < 300; ++i)
        dotted_i += "\xC4\xB0"; // U+0130, whose lower case is the one byte "i"
    struct Case {
        // The punctuation rows use characters that sit next to the letters. "{`|}~" must not fold
        // to match "[@\\]^_", while "@abcxyz[" matches because only its letters fold.
        std::string content;
        // The query is folded but line ends are not. A query with "\n" never matches. "\r" matches
        // only when it lies inside the line, as in "\r\r\n", and not when it is the one just
        // before "\n".
        std::string query;
        std::vector<std::string> hits; // "line:snippet"
    };
    const std::vector<Case> cases = {
        { .content = std::string(511, 'a') + '\0' + "\nneedle\n", .query = "needle", .hits = {} },
        { .content = std::string(512, 'a') + '\0' + "\nneedle\n", .query = "needle", .hits = { "2:needle" } },
        { .content = "0123456789abcNEEDLE", .query = "needle", .hits = { "1:0123456789abcNEEDLE" } },
        { .content = std::string(8189, 'x') + "NEEDLE\n",
            .query = "needle",
            .hits = { "1:" + std::string(250, 'x') + "NEEDLE" } },
        { .content = "[@\\]^_ and more than sixteen\n", .query = "{`|}~", .hits = {} },
        { .content = "x @ABCXYZ[ 0123456789 abc\n", .query = "@abcxyz[", .hits = { "1:x @ABCXYZ[ 0123456789 abc" } },
        { .content = "needle\r\n", .query = "needle\r", .hits = {} },
        { .content = "needle\r\r\n", .query = "NEEDLE\r", .hits = { "1:needle\r" } },
        { .content = "one\ntwo\n", .query = "one\ntwo", .hits = {} },
        { .content = "x\n\nneedle", .query = "needle", .hits = { "3:needle" } },
        { .content = "\xC3\xA4\nneedle\n\xC3\x84 NEEDLE \xC3\xA4\nnone\n",
            .query = "needle",
            .hits = { "2:needle", "3:\xC3\x84 NEEDLE \xC3\xA4" } },
        { .content = "\xC3\xA9\n\xE2\x84\xAA"
                     "elvin scale\n",
            .query = "KELVIN",
            .hits = { "2:\xE2\x84\xAA"
                      "elvin scale" } },
        { .content = dotted_i + "NEEDLE\n", .query = "needle", .hits = { "1:" + dotted_i.substr(350) + "NEEDLE" } },
    };
    // Each case gets its own folder, and the search is rooted there, so one case's file never
    // appears in another case's hits.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string folder = "case" + std::to_string(i);
        write_test_file(root / folder / "f.txt", cases[i].content);
        auto result = ok("fs_search", { { "query", cases[i].query }, { "mode", "content" }, { "root", folder } });
        std::vector<std::string> hits;
        for (const auto& match : result.at("results"))
            hits.push_back(std::to_string(match.at("line").get<int>()) + ":" + match.at("snippet").get<std::string>());
        EXPECT_EQ(hits, cases[i].hits) << "case " << i;
    }
}

// The real clock, with something done once at a given reading: the search reads it once per walked entry, so the
// deed lands in the middle of a walk.
class ClockWithADeed final : public core::Clock {
public:
    ClockWithADeed(int at_reading, std::function<void()> deed)
        : m_at_reading(at_reading)
        , m_deed(std::move(deed))
    {
    }
    // Readings are counted, and the deed runs on exactly the at_reading-th one before the real
    // time is returned. The side effect therefore happens between two entries of the walk.
    std::chrono::steady_clock::time_point monotonic_now() const override
    {
        if (++m_readings == m_at_reading)
            m_deed();
        return std::chrono::steady_clock::now();
    }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
    std::unique_ptr<core::ClockAlarm> start_alarm(
        std::chrono::steady_clock::time_point, std::function<void()>) const override
    {
        ADD_FAILURE() << "the search sets no alarm";
        return nullptr;
    }

private:
    int m_at_reading;
    std::function<void()> m_deed;
    mutable int m_readings { 0 };
};

// A folder moved out of the root while the search walks it, and files made in it out there: the walk still holds
// the folder and lists them, but nothing of theirs is shown. The folder is listed in several pieces (3,000 names),
// so the files made after the first piece turn up in a later one.
TEST_F(FilesystemFixture, AFolderMovedOutOfTheRootMeanwhileShowsNothingFromOutside)
{
    // With the deed at reading 100, the move happens after about 100 entries have been walked,
    // long before all 3,000 names are listed.
    for (int i = 0; i < 3000; ++i)
        write_test_file(root / "sub" / ("plain" + std::to_string(i) + ".txt"), "plain\n");
    ClockWithADeed clock(100, [&] {
        // Only the secret files contain "needle", since the plain files hold "plain". Any secret
        // file whose content was searched would raise the count above 0.
        fs::rename(root / "sub", outside / "sub");
        for (int i = 0; i < 20; ++i)
            write_test_file(outside / "sub" / ("secret" + std::to_string(i) + ".txt"), "needle\n");
    });
    FilesystemScope scope = this->scope();
    scope.clock = &clock;
    std::atomic<bool> cancelled { false };
    auto found = run_filesystem_tool(scope, "fs_search", { { "query", "needle" }, { "mode", "content" } }, cancelled);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->at("count"), 0) << found->dump();
    // Without this check the test could pass by omission: if the deed never ran, count 0 would
    // prove nothing.
    ASSERT_TRUE(fs::exists(outside / "sub" / "secret0.txt")); // the deed was done
}

TEST_F(FilesystemFixture, ReadsRangesWholeFilesAndImages)
{
    // The length is passed explicitly because the literal contains NUL bytes, which would
    // otherwise end the string early.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    write_test_file(root / "image.png", png);
    write_test_file(root / "doc.pdf", "%PDF-1.7\n...");
    write_test_file(root / "text.txt", "hello wörld");
    write_test_file(root / "big.txt", std::string(6 * 1024 * 1024, 'y'));

    // The "file" format returns the whole file base64-encoded, with a MIME type and a binary flag.
    // It accepts start 0 but refuses start 1, as the table below shows.
    auto image = ok("fs_read", { { "path", "image.png" }, { "format", "file" } });
    EXPECT_EQ(image.at("mime_type"), "image/png");
    EXPECT_EQ(image.at("binary"), true);
    EXPECT_EQ(image.at("data"), core::base64_encode(png));
    EXPECT_EQ(image.at("type"), "zelvo_file");
    EXPECT_EQ(image.at("file_id").get<std::string>().size(), 36u);
    EXPECT_EQ(ok("fs_read", { { "path", "doc.pdf" }, { "format", "file" } }).at("mime_type"), "application/pdf");
    auto text = ok("fs_read", { { "path", "text.txt" }, { "format", "file" }, { "start", 0 } });
    EXPECT_EQ(text.at("mime_type"), "application/octet-stream");
    EXPECT_EQ(text.at("binary"), false);

    // A format that is not a string, here 7, gives the raw read. "hello " is 6 bytes and "wörld"
    // is 6 more because ö takes two, so the range ends at byte 12, which is also the file's size.
    // An absolute path inside the root is accepted.
    auto range = ok("fs_read", { { "path", (root / "text.txt").string() }, { "start", 6 }, { "format", 7 } });
    EXPECT_EQ(range.dump(),
        R"({"binary":false,"content":"wörld","encoding":"utf-8","end":12,"path":")" + (root / "text.txt").string()
            + R"(","size":12,"start":6})");
    auto raw_png = ok("fs_read", { { "path", "image.png" } });
    EXPECT_EQ(raw_png.at("encoding"), "base64");

    // Raw reads stop at 5,242,880 bytes. end reports where reading stopped and size the full 6
    // MiB, whereas the "file" format refuses the same file outright.
    auto big = ok("fs_read", { { "path", "big.txt" } });
    EXPECT_EQ(big.at("end"), 5'242'880);
    EXPECT_EQ(big.at("size"), 6 * 1024 * 1024);
    EXPECT_EQ(big.at("content").get<std::string>().size(), 5'242'880u);

    struct Case {
        Json input;
        std::string error;
    };
    // A path of the wrong type is reported as missing. "." resolves to the root itself, which is
    // not a file. A path inside the protected folder gets its own refusal even though it lies
    // under the root.
    const Case cases[] = {
        { .input = { { "path", "big.txt" }, { "format", "file" } },
            .error = "invalid input: File exceeds the 5 MiB desktop read limit." },
        { .input = { { "path", "text.txt" }, { "format", "file" }, { "start", 1 } },
            .error = "invalid input: File processing requires a whole file; omit start and end." },
        { .input = { { "path", "text.txt" }, { "start", 10 }, { "end", 5 } },
            .error = "invalid input: end must be >= start" },
        { .input = { { "path", "text.txt" }, { "format", "pdf" } },
            .error = "invalid input: format must be raw or file" },
        { .input = { { "path", 3 } }, .error = "invalid input: path is required" },
        { .input = { { "path", "." } }, .error = "invalid input: not a file: " + root.string() },
        { .input = { { "path", "AppData/x" } },
            .error = "access denied: Zelvo's own settings and data are not available to tools" },
    };
    // The protected file is created before the loop, so the refusal for AppData/x cannot be caused
    // by the file being absent.
    write_test_file(protected_dir / "x", "secret");
    for (const auto& c : cases)
        EXPECT_EQ(error("fs_read", c.input), c.error) << c.input.dump();
}

TEST_F(FilesystemFixture, ReadRefusesAFifoAndALinkOutOfTheRoot)
{
    // A FIFO is refused as "not a file". Opening one for reading would otherwise wait for a
    // writer.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(error("fs_read", { { "path", "pipe" } }), "invalid input: not a file: " + (root / "pipe").string());
    write_test_file(outside / "secret.txt", "secret");
    // The link's name lies in the root but its target does not. Both the read and the write report
    // the target's path, and the target keeps its content.
    fs::create_symlink(outside / "secret.txt", root / "innocent.txt");
    EXPECT_EQ(error("fs_read", { { "path", "innocent.txt" } }),
        "access denied: path outside allowed roots: " + (outside / "secret.txt").string());
    EXPECT_EQ(error("fs_write", { { "path", "innocent.txt" }, { "content", "x" } }),
        "access denied: path outside allowed roots: " + (outside / "secret.txt").string());
    EXPECT_EQ(read_test_file(outside / "secret.txt"), "secret");
}

TEST_F(FilesystemFixture, WritesWholeFilesKeepingTheModeAndOnlyWhenWritingIsOn)
{
    auto created = ok("fs_write", { { "path", "new.txt" }, { "content", "one" } });
    EXPECT_EQ(created.dump(), R"({"bytes_written":3,"created":true,"path":")" + (root / "new.txt").string() + R"("})");
    // A mode other than the default is set so the overwrite below can show that the file keeps it.
    ASSERT_EQ(::chmod((root / "new.txt").c_str(), 0640), 0);
    auto replaced = ok("fs_write", { { "path", "new.txt" }, { "content", "second" } });
    EXPECT_EQ(replaced.at("created"), false);
    EXPECT_EQ(read_test_file(root / "new.txt"), "second");
    struct stat info { };
    ASSERT_EQ(::stat((root / "new.txt").c_str(), &info), 0);
    // Masking with 07777 keeps the permission bits and the setuid, setgid and sticky bits, and
    // drops the file type.
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    // Writing is checked on each call through the scope's switch. Both writing tools are refused,
    // and the file is left as it was.
    EXPECT_EQ(error("fs_write", { { "path", "new.txt" }, { "content", "x" } }, false),
        "access denied: file editing is disabled in Zelvo settings");
    EXPECT_EQ(error("fs_edit", { { "path", "new.txt" }, { "old_string", "s" }, { "new_string", "x" } }, false),
        "access denied: file editing is disabled in Zelvo settings");
    EXPECT_EQ(read_test_file(root / "new.txt"), "second");

    EXPECT_EQ(error("fs_write", { { "path", "new.txt" } }), "invalid input: content is required");
    // 5,242,880 bytes (5 MiB) is the content limit; one byte more is refused.
    EXPECT_EQ(error("fs_write", { { "path", "new.txt" }, { "content", std::string(5'242'881, 'x') } }),
        "invalid input: content exceeds 5242880 byte limit");
    EXPECT_EQ(
        error("fs_write", { { "path", "." }, { "content", "x" } }), "invalid input: not a file: " + root.string());
    // A missing parent folder is not created. The call fails, and no "missing" folder appears.
    EXPECT_TRUE(error("fs_write", { { "path", "missing/new.txt" }, { "content", "x" } })
                    .starts_with("invalid input: parent directory does not exist: "));
    EXPECT_FALSE(fs::exists(root / "missing"));
    EXPECT_EQ(error("fs_write", { { "path", "AppData/planted" }, { "content", "x" } }),
        "access denied: Zelvo's own settings and data are not available to tools");
}

TEST_F(FilesystemFixture, EditsReplaceTheFirstOrEveryOccurrence)
{
    struct Case {
        const char* before;
        const char* old_string;
        const char* new_string;
        bool replace_all;
        const char* after;
        int replacements;
    };
    // Matches do not overlap and are taken left to right, so "aa" in "aaa" is replaced once. An
    // empty old_string inserts at the start, or with replace_all at each character boundary and
    // the end. "äb" is two characters in three bytes, so it gives 3 insertions, not 4.
    const Case cases[] = {
        { .before = "aXa",
            .old_string = "a",
            .new_string = "b",
            .replace_all = false,
            .after = "bXa",
            .replacements = 1 },
        { .before = "aXa",
            .old_string = "a",
            .new_string = "b",
            .replace_all = true,
            .after = "bXb",
            .replacements = 2 },
        { .before = "aaa",
            .old_string = "aa",
            .new_string = "b",
            .replace_all = true,
            .after = "ba",
            .replacements = 1 },
        { .before = "ab",
            .old_string = "",
            .new_string = "-",
            .replace_all = false,
            .after = "-ab",
            .replacements = 1 },
        { .before = "äb",
            .old_string = "",
            .new_string = "-",
            .replace_all = true,
            .after = "-ä-b-",
            .replacements = 3 },
    };
    for (const auto& c : cases) {
        write_test_file(root / "edit.txt", c.before);
        auto result = ok("fs_edit",
            { { "path", "edit.txt" }, { "old_string", c.old_string }, { "new_string", c.new_string },
                { "replace_all", c.replace_all } });
        EXPECT_EQ(read_test_file(root / "edit.txt"), c.after) << c.before << " " << c.old_string;
        EXPECT_EQ(result.at("replacements"), c.replacements) << c.before << " " << c.old_string;
        // bytes_written equals the size of the edited file in bytes.
        EXPECT_EQ(result.at("bytes_written"), std::string(c.after).size());
    }
    write_test_file(root / "edit.txt", "abc");
    EXPECT_EQ(error("fs_edit", { { "path", "edit.txt" }, { "old_string", "z" }, { "new_string", "y" } }),
        "invalid input: old_string was not found in file");
    EXPECT_EQ(
        error("fs_edit", { { "path", "edit.txt" }, { "old_string", "z" } }), "invalid input: new_string is required");
    EXPECT_EQ(error("fs_edit",
                  { { "path", "edit.txt" }, { "old_string", "a" }, { "new_string", std::string(5'242'881, 'x') } }),
        "invalid input: edited content exceeds 5242880 byte limit");
    // A file that is not valid UTF-8 fails the edit as an execution error and is left unchanged.
    // edit.txt also keeps "abc" after the three refused edits above.
    write_test_file(root / "latin1.txt", "caf\xe9");
    EXPECT_EQ(error("fs_edit", { { "path", "latin1.txt" }, { "old_string", "c" }, { "new_string", "C" } }),
        "execution failed: stream did not contain valid UTF-8");
    EXPECT_EQ(read_test_file(root / "latin1.txt"), "caf\xe9");
    EXPECT_EQ(read_test_file(root / "edit.txt"), "abc");
}

// The edited size is known from the number of matches before the text is built: exactly the limit is written,
// one byte more is refused and leaves the file as it was.
TEST_F(FilesystemFixture, EditsWhoseResultPassesTheLimitAreRefusedBeforeTheyAreBuilt)
{
    struct Case {
        std::string before;
        std::string old_string;
        std::string new_string;
        bool replace_all;
        bool fits;
    };
    // 1,048,576 × 5 = 5,242,880, exactly the limit. With six bytes per "a" the result is
    // 6,291,456, which is over it.
    const std::string mib_of_a(1'048'576, 'a');
    const Case cases[] = {
        // 1 MiB of "a", each made five or six bytes.
        { .before = mib_of_a, .old_string = "a", .new_string = "bbbbb", .replace_all = true, .fits = true },
        { .before = mib_of_a, .old_string = "a", .new_string = "bbbbbb", .replace_all = true, .fits = false },
        // An empty old_string: before each character and at the end (1,747,626 + 1,747,627 × 2 bytes).
        { .before = std::string(1'747'626, 'a'),
            .old_string = "",
            .new_string = "bc",
            .replace_all = true,
            .fits = true },
        { .before = std::string(1'747'627, 'a'),
            .old_string = "",
            .new_string = "bc",
            .replace_all = true,
            .fits = false },
        // One replacement that grows the file to the limit, or past it.
        { .before = std::string(5'242'876, 'a') + "XY",
            .old_string = "XY",
            .new_string = "XYZW",
            .replace_all = false,
            .fits = true },
        { .before = std::string(5'242'876, 'a') + "XY",
            .old_string = "XY",
            .new_string = "XYZWV",
            .replace_all = false,
            .fits = false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before.size()) + " bytes, " + c.new_string);
        write_test_file(root / "edit.txt", c.before);
        const Json input = { { "path", "edit.txt" }, { "old_string", c.old_string }, { "new_string", c.new_string },
            { "replace_all", c.replace_all } };
        if (c.fits) {
            // Each fitting case lands on exactly 5,242,880 bytes: 1,048,576 × 5, then 1,747,626 +
            // 2 × 1,747,627, then 5,242,876 + 4.
            EXPECT_EQ(ok("fs_edit", input).at("bytes_written"), 5'242'880u);
            EXPECT_EQ(fs::file_size(root / "edit.txt"), 5'242'880u);
        } else {
            EXPECT_EQ(error("fs_edit", input), "invalid input: edited content exceeds 5242880 byte limit");
            // A refused edit leaves the file byte for byte as it was.
            EXPECT_EQ(read_test_file(root / "edit.txt"), c.before);
        }
    }
}

// Another thread keeps swapping a folder and a file of the root with links to outside while reads, writes and
// edits run through them: whatever the interleaving, nothing outside the root is read, written or created.
TEST_F(FilesystemFixture, ALinkSwappedInMeanwhileNeverLeadsOutOfTheRoot)
{
    write_test_file(root / "sub" / "file.txt", "inside");
    write_test_file(root / "f.txt", "inside");
    write_test_file(outside / "file.txt", "outside");
    write_test_file(outside / "f.txt", "outside");
    fs::create_directory_symlink(outside, root / "alt");
    fs::create_symlink(outside / "f.txt", root / "g.txt");

    std::atomic<bool> stop { false };
    // RENAME_EXCHANGE swaps two names in one step. At any moment "sub" is either the real folder
    // or the link to outside, and "f.txt" is either the real file or the link. Failed swaps are
    // ignored, and the loop runs until stop is set.
    std::thread swapper([&] {
        while (!stop.load()) {
            ::renameat2(AT_FDCWD, (root / "sub").c_str(), AT_FDCWD, (root / "alt").c_str(), RENAME_EXCHANGE);
            ::renameat2(AT_FDCWD, (root / "f.txt").c_str(), AT_FDCWD, (root / "g.txt").c_str(), RENAME_EXCHANGE);
        }
    });
    int reads_inside = 0;
    for (int i = 0; i < 200; ++i) {
        for (const char* path : { "sub/file.txt", "f.txt" }) {
            (void)run("fs_write", { { "path", path }, { "content", "inside" } });
            (void)run("fs_edit", { { "path", path }, { "old_string", "inside" }, { "new_string", "inside" } });
            auto read = run("fs_read", { { "path", path } });
            if (read) {
                // A read that succeeds may only ever return the content inside the root.
                EXPECT_EQ(read->at("content"), "inside") << path;
                ++reads_inside;
            }
        }
        // The search walks the folders while they are swapped: it never reads a file outside the root.
        auto found = run("fs_search", { { "query", "outside" }, { "mode", "content" } });
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ(found->at("count"), 0) << found->dump();
        // Nor does one whose root is the folder being swapped list a name from outside ("f.txt" is only there);
        // the guard may refuse the root while it is the link.
        auto below = run("fs_search", { { "query", "f.txt" }, { "root", "sub" } });
        if (below) {
            EXPECT_EQ(below->at("count"), 0) << below->dump();
        }
    }
    // stop must be set before join; otherwise the swapper never leaves its loop and join waits
    // forever.
    stop = true;
    swapper.join();
    EXPECT_EQ(read_test_file(outside / "file.txt"), "outside");
    EXPECT_EQ(read_test_file(outside / "f.txt"), "outside");
    // Listing outside shows that no file was created there through "alt" or a swapped "sub".
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(outside))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string> { "f.txt", "file.txt" }));
    // The loop did reach the files at least once (no assertion on how often: that is up to the scheduler).
    EXPECT_GT(reads_inside, 0);
}

// Through the connector interface: the call runs on the blocking pool and answers as the operation does.
TEST_F(FilesystemFixture, CallsThroughTheConnectorInterface)
{
    write_test_file(root / "note.txt", "hi");
    // Writing is off here, so fs_write is not among the tools at all.
    auto connector
        = std::make_shared<FilesystemConnector>(std::vector<fs::path> { root }, std::vector<fs::path> {}, false);
    auto read = test::await_call(connector->call_tool("fs_read", { { "path", "note.txt" } }));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->at("content"), "hi");
    // Through call_tool an unknown name gives unknown_tool, while a writing tool through
    // call_tool_read_only is denied access.
    auto unknown = test::await_call(connector->call_tool("fs_delete", Json::object()));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), ToolError::unknown_tool("fs_delete"));
    // A read-only scheduled run may read but not write.
    auto refused
        = test::await_call(connector->call_tool_read_only("fs_write", { { "path", "x" }, { "content", "y" } }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ToolError::access_denied(std::string(kReadOnlyRefusal)));
}

} // namespace
} // namespace zelvo::tools::connectors::filesystem
