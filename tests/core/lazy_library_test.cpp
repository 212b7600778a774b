// A library loaded with its first use: the errors of one that is missing or lacks a function, and the function of
// one that is there.

#include "core/lazy_library.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvo::core {
namespace {

TEST(LazyLibrary, LoadsOnceAndNamesWhatIsMissing)
{
    struct Case {
        const char* name;
        const char* soname;
        const char* library;
        const char* error; // the start of load()'s error; null: it loads
    };
    const Case cases[] = {
        { "present", "libz.so.1", "zlib", nullptr },
        { "absent", "libzelvo-absent.so.7", "the absent library",
            "could not load the absent library: libzelvo-absent.so.7: cannot open shared object file" },
    };
    for (const auto& c : cases) {
        const LazyLibrary library(c.soname, c.library);
        for (int attempt = 0; attempt < 2; ++attempt) { // a second call answers as the first
            auto loaded = library.load();
            if (!c.error) {
                EXPECT_TRUE(loaded) << c.name << ": " << loaded.error().text();
                continue;
            }
            ASSERT_FALSE(loaded) << c.name;
            EXPECT_EQ(loaded.error().text().rfind(c.error, 0), 0u) << c.name << ": " << loaded.error().text();
        }
    }
}

TEST(LazyLibrary, AFunctionIsTheLibrarysOwn)
{
    const LazyLibrary library("libz.so.1", "zlib");
    using Version = const char*();
    auto* version = reinterpret_cast<Version*>(library.function("zlibVersion"));
    EXPECT_EQ(std::string(version()).rfind("1.", 0), 0u) << version();
}

// A function reached without its library ends the process with the error, as a library missing at start would.
TEST(LazyLibraryDeathTest, AMissingLibraryOrFunctionEndsTheProcessWithItsName)
{
    const LazyLibrary absent("libzelvo-absent.so.7", "the absent library");
    EXPECT_DEATH(absent.function("anything"), "could not load the absent library: libzelvo-absent.so.7");
    const LazyLibrary zlib("libz.so.1", "zlib");
    EXPECT_DEATH(zlib.function("zelvo_no_such_function"), "could not load zlib: zelvo_no_such_function is missing");
}

} // namespace
} // namespace zelvo::core
