// A library loaded with its first use: the errors of one that is missing or lacks a function, and the function of
// one that is there; a releasable one loaded while leased, unloaded when released idle, and its failures.

#include "core/lazy_library.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <tuple>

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

// libexpat, which this test program does not link, as a releasable library: its start looks up its version
// function (or `symbol`) and fails when asked to; starts and stops are counted.
class Expat final : public ReleasableLibrary {
public:
    explicit Expat(
        const char* soname = "libexpat.so.1", const char* symbol = "XML_ExpatVersion", bool fail_start = false)
        : ReleasableLibrary(soname, "expat")
        , m_symbol(symbol)
        , m_fail_start(fail_start)
    {
    }

    int starts { 0 };
    int stops { 0 };
    const char* (*version)() { nullptr };

private:
    Result<void> start(const LoadedLibrary& library) override
    {
        ++starts;
        TRY(library.find(m_symbol, version));
        if (m_fail_start)
            return fail("expat did not start");
        return {};
    }
    void stop() override
    {
        ++stops;
        version = nullptr;
    }

    const char* m_symbol;
    bool m_fail_start;
};

bool expat_mapped()
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libexpat.so") != std::string::npos)
            return true;
    return false;
}

TEST(ReleasableLibrary, LoadedWhileLeasedAndUnloadedOnceReleasedAndIdle)
{
    if (expat_mapped())
        GTEST_SKIP() << "libexpat is mapped already (pinned by an earlier case of this process)";
    Expat expat;
    EXPECT_FALSE(expat.release_when_idle()) << "nothing was loaded";
    {
        auto first = expat.lease();
        ASSERT_TRUE(first) << first.error().text();
        auto second = expat.lease();
        ASSERT_TRUE(second);
        EXPECT_EQ(expat.starts, 1);
        EXPECT_EQ(std::string(expat.version()).rfind("expat_", 0), 0u);
        EXPECT_FALSE(expat.release_when_idle()) << "unloaded under two leases";
        EXPECT_TRUE(expat_mapped());
    }
    EXPECT_EQ(expat.stops, 1) << "the release waited for the leases";
    EXPECT_FALSE(expat_mapped());

    // Loaded again by the next lease; released at once when no lease is held.
    std::ignore = expat.lease();
    EXPECT_EQ(expat.starts, 2);
    EXPECT_TRUE(expat.release_when_idle());
    EXPECT_EQ(expat.stops, 2);
    EXPECT_FALSE(expat_mapped());

    // A lease taken after the release was asked for shows the library in use again.
    {
        auto held = expat.lease();
        EXPECT_FALSE(expat.release_when_idle());
        std::ignore = expat.lease();
    }
    EXPECT_EQ(expat.stops, 2);
    EXPECT_TRUE(expat_mapped());

    // Pinned, it stays for the rest of the process.
    expat.lease()->pin();
    EXPECT_FALSE(expat.release_when_idle());
    EXPECT_EQ(expat.stops, 2);
    EXPECT_TRUE(expat_mapped());
}

TEST(ReleasableLibrary, AFailedLoadOrStartIsEveryLeasesErrorAndLeavesNothingLoaded)
{
    struct Case {
        const char* name;
        Expat library;
        const char* error; // the start of the lease's error
        int starts;
    };
    Case cases[] = {
        { "absent", Expat("libzelvo-absent.so.7"),
            "could not load expat: libzelvo-absent.so.7: cannot open shared object file", 0 },
        { "a function missing", Expat("libexpat.so.1", "zelvo_no_such_function"),
            "could not load expat: zelvo_no_such_function is missing", 1 },
        { "the start failing", Expat("libexpat.so.1", "XML_ExpatVersion", true), "expat did not start", 1 },
    };
    // Unchanged by a failure (a test before this one in the same process may have pinned libexpat).
    const bool mapped_before = expat_mapped();
    for (auto& c : cases) {
        for (int attempt = 0; attempt < 2; ++attempt) { // a second lease answers as the first, without a new try
            auto lease = c.library.lease();
            ASSERT_FALSE(lease) << c.name;
            EXPECT_EQ(lease.error().text().rfind(c.error, 0), 0u) << c.name << ": " << lease.error().text();
            EXPECT_EQ(c.library.starts, c.starts) << c.name;
            EXPECT_EQ(c.library.stops, 0) << c.name;
            EXPECT_EQ(expat_mapped(), mapped_before) << c.name;
        }
    }
}

} // namespace
} // namespace zelvo::core
