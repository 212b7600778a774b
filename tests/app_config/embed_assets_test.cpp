// The build-time generator run as a child process on small fixture folders: file order, which files get a
// script hash and its value, and its refusals.

#include "core/crypto.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace zelvo::app_config {
namespace {

namespace fs = std::filesystem;

// Runs the generator; returns its exit status (-1 when it could not be started or did not exit).
int run_generator(const std::vector<std::string>& args)
{
    std::vector<std::string> argv_storage = { ZV_EMBED_ASSETS };
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string script_hash(const std::string& content)
{
    auto digest = core::sha256(content);
    return "'sha256-"
        + core::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "'";
}

TEST(EmbedAssets, OrderAndScriptHashes)
{
    test::TempDir dir;
    const auto dist = dir / "dist";
    const std::string script_b = "console.log(\"b\");\n";
    const std::string script_a = "export const a = '\\u0000?\?=';\n";
    test::write_test_file(dist / "scripts" / "b.js", script_b);
    test::write_test_file(dist / "scripts" / "a.js", script_a);
    test::write_test_file(dist / "scripts.css", "body {}\n"); // not under /scripts/
    test::write_test_file(dist / "images" / "scripts" / "x.js", "nested\n"); // not under /scripts/ either
    test::write_test_file(dist / "index.html", std::string("<!doctype html>\0\"\\", 18));
    fs::create_directories(dist / "empty");

    const auto output = dir / "embedded.cpp";
    ASSERT_EQ(run_generator({ dist.string(), output.string() }), 0);
    const auto source = test::read_test_file(output);

    // Every file, in byte order of its path; folders are not files.
    const char* expected_order[] = { "\"/images/scripts/x.js\"", "\"/index.html\"", "\"/scripts.css\"",
        "\"/scripts/a.js\"", "\"/scripts/b.js\"" };
    std::size_t at = 0;
    for (const char* path : expected_order) {
        auto found = source.find(path, at);
        ASSERT_NE(found, std::string::npos) << path << " missing or out of order";
        at = found;
    }
    EXPECT_EQ(source.find("/empty"), std::string::npos);
    EXPECT_NE(source.find("std::array<shell::EmbeddedFile, 5>"), std::string::npos);

    // Hashes of the two scripts only, in path order, over the uncompressed bytes.
    EXPECT_NE(source.find("std::array<std::string_view, 2>"), std::string::npos);
    auto hash_a = source.find("\"" + script_hash(script_a) + "\"");
    auto hash_b = source.find("\"" + script_hash(script_b) + "\"");
    ASSERT_NE(hash_a, std::string::npos) << source;
    ASSERT_NE(hash_b, std::string::npos) << source;
    EXPECT_LT(hash_a, hash_b);
    EXPECT_EQ(source.find(script_hash("nested\n")), std::string::npos);
}

TEST(EmbedAssets, Refusals)
{
    test::TempDir dir;
    test::write_test_file(dir / "dist" / "index.html", "<!doctype html>\n");
    test::write_test_file(dir / "not-a-folder", "x");
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        { "no arguments", {} },
        { "one argument", { (dir / "dist").string() } },
        { "missing folder", { (dir / "missing").string(), (dir / "out.cpp").string() } },
        { "a file instead of a folder", { (dir / "not-a-folder").string(), (dir / "out.cpp").string() } },
        { "output folder missing", { (dir / "dist").string(), (dir / "no" / "such" / "out.cpp").string() } },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_generator(c.args), 1) << c.name;
        EXPECT_FALSE(fs::exists(dir / "out.cpp")) << c.name;
    }
}

} // namespace
} // namespace zelvo::app_config
