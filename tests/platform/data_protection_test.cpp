// Runs against a real GNOME keyring in a private D-Bus session that the cases share (tests/support/with-keyring.sh):
// each case that counts or plants keys uses a purpose of its own, and the locked keyring is a child's own.

#include "platform/data_protection.h"

#include "support/bus/private_bus.h"
#include "support/child_test.h"
#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

namespace zelvo::platform {
namespace {

constexpr std::string_view kUnavailable = "secure storage is unavailable: ";

// Runs a shell command made of fixed text and returns its standard output.
std::string run_command(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    char buffer[512];
    while (auto got = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, got);
    int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return output;
}

std::size_t count_lines_starting_with(const std::string& text, std::string_view prefix)
{
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (std::string_view(text).substr(start, end - start).starts_with(prefix))
            ++count;
        start = end + 1;
    }
    return count;
}

TEST(DataProtection, ProtectsAndRecoversEveryPlaintext)
{
    std::string binary;
    for (int i = 0; i < 256; ++i)
        binary.push_back(static_cast<char>(i));
    struct Case {
        const char* name;
        std::string plaintext;
    };
    const Case cases[] = {
        { "empty", "" },
        { "one byte", "x" },
        { "a token", "ghp_0123456789abcdefghijklmnopqrstuvwxyz" },
        { "every byte value, NUL included", binary },
        { "64 KiB", std::string(64 * 1024, 'q') },
    };
    DataProtection protection;
    ASSERT_TRUE(protection.available()) << protection.available().error().text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto blob = protection.protect(c.plaintext);
        ASSERT_TRUE(blob) << blob.error().text();
        ASSERT_EQ(blob->size(), 1 + 24 + c.plaintext.size() + 16);
        EXPECT_EQ(static_cast<unsigned char>((*blob)[0]), 0x01);
        if (c.plaintext.size() >= 8) {
            EXPECT_EQ(blob->find(c.plaintext.substr(0, 8)), std::string::npos) << "the blob shows the plaintext";
        }

        auto again = protection.protect(c.plaintext);
        ASSERT_TRUE(again);
        EXPECT_NE(blob->substr(1, 24), again->substr(1, 24)) << "two blobs share a nonce";

        auto plain = protection.unprotect(*blob);
        ASSERT_TRUE(plain) << plain.error().text();
        EXPECT_EQ(plain->view(), c.plaintext);
        EXPECT_TRUE(DataProtection().unprotect(*again)) << "a second object must find the same key";
    }
}

TEST(DataProtection, RefusesDamagedBlobs)
{
    DataProtection protection;
    auto blob = protection.protect("the user's mail password");
    ASSERT_TRUE(blob) << blob.error().text();
    const std::string wrong_key
        = "the protected data does not decrypt with this user's key (damaged or made by another key)";

    auto flip = [&](std::size_t at) {
        std::string copy = *blob;
        copy[at] = static_cast<char>(copy[at] ^ 0x01);
        return copy;
    };
    struct Case {
        const char* name;
        std::string blob;
        std::string error;
    };
    const Case cases[] = {
        { "empty", "", "the protected data is too short" },
        { "version and nonce only", blob->substr(0, 25), "the protected data is too short" },
        { "one byte short of a tag", blob->substr(0, 1 + 24 + 15), "the protected data is too short" },
        { "version 2", std::string(1, '\x02') + blob->substr(1), "the protected data has an unknown version" },
        { "version 0", std::string(1, '\x00') + blob->substr(1), "the protected data has an unknown version" },
        { "nonce changed", flip(5), wrong_key },
        { "ciphertext changed", flip(1 + 24 + 3), wrong_key },
        { "tag changed", flip(blob->size() - 1), wrong_key },
        { "byte appended", *blob + "x", wrong_key },
        { "tag cut off", blob->substr(0, blob->size() - 16) + std::string(16, '\0'), wrong_key },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = protection.unprotect(c.blob);
        ASSERT_FALSE(plain);
        EXPECT_EQ(plain.error().text(), c.error);
    }
}

TEST(DataProtection, KeysOfOtherPurposesDoNotOpenBlobs)
{
    DataProtection store;
    DataProtection other("test-other-purpose");
    auto blob = store.protect("secret");
    ASSERT_TRUE(blob) << blob.error().text();
    auto plain = other.unprotect(*blob);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().text(),
        "the protected data does not decrypt with this user's key (damaged or made by another key)");
}

TEST(DataProtection, KeepsOneBase64KeyInTheKeyringAcrossRacingThreads)
{
    // A purpose no other case uses, so the first calls below are the ones that create its key.
    DataProtection protection("test-race");
    std::vector<std::string> blobs(8);
    std::vector<std::string> errors(8);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < blobs.size(); ++i)
            threads.emplace_back([&, i] {
                auto blob = protection.protect("value " + std::to_string(i));
                if (blob)
                    blobs[i] = *blob;
                else
                    errors[i] = blob.error().text();
            });
    }
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        ASSERT_EQ(errors[i], "") << "thread " << i;
        auto plain = protection.unprotect(blobs[i]);
        ASSERT_TRUE(plain) << "thread " << i << ": " << plain.error().text();
        EXPECT_EQ(plain->view(), "value " + std::to_string(i));
    }

    auto items = run_command("secret-tool search --all xdg:schema com.korvan.zelvo.MasterKey purpose test-race 2>&1");
    EXPECT_EQ(count_lines_starting_with(items, "[/"), 1u) << items;
    EXPECT_NE(items.find("label = Zelvo secret store key"), std::string::npos) << items;

    auto text = run_command("secret-tool lookup xdg:schema com.korvan.zelvo.MasterKey purpose test-race");
    ASSERT_EQ(text.size(), 44u) << "a 32-byte key is 44 characters of padded base64";
    unsigned char key[64];
    std::size_t decoded = 0;
    ASSERT_EQ(sodium_base642bin(key, sizeof key, text.data(), text.size(), nullptr, &decoded, nullptr,
                  sodium_base64_VARIANT_ORIGINAL),
        0);
    EXPECT_EQ(decoded, 32u);
}

TEST(DataProtection, ReportsAMalformedStoredKey)
{
    run_command("printf 'not a key' | secret-tool store --label=broken xdg:schema com.korvan.zelvo.MasterKey "
                "purpose test-malformed");
    DataProtection protection("test-malformed");
    auto available = protection.available();
    ASSERT_FALSE(available);
    EXPECT_EQ(available.error().text(), "secure storage is unavailable: the stored key is malformed");
    EXPECT_FALSE(protection.protect("x"));
    // The one state that only reading the key shows.
    EXPECT_TRUE(protection.reachable());
}

// reachable() tells whether the key can be had without reading or making it: an unlocked keyring with no key
// yet is fine and keeps no key afterwards; once a key exists it is fine too.
TEST(DataProtection, ReachableNeitherReadsNorMakesTheKey)
{
    const std::string search
        = "secret-tool search --all xdg:schema com.korvan.zelvo.MasterKey purpose test-reachable 2>&1";
    DataProtection protection("test-reachable");
    auto before = protection.reachable();
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_EQ(count_lines_starting_with(run_command(search), "[/"), 0u) << "the check made a key";

    ASSERT_TRUE(protection.protect("made now"));
    EXPECT_EQ(count_lines_starting_with(run_command(search), "[/"), 1u);
    auto after = protection.reachable();
    EXPECT_TRUE(after) << after.error().text();
}

TEST(DataProtection, FailsWithoutPromptWhenTheKeyringIsLocked)
{
    auto child = test::run_in_child("LockedKeyring", {}, { test::keyring_launcher() });
    EXPECT_EQ(child.exit_code, 0) << child.output;
}

TEST(InChild, LockedKeyring)
{
    ZELVO_CHILD_ONLY();
    DataProtection existing("test-existing");
    ASSERT_TRUE(existing.available()) << existing.available().error().text();
    auto blob = existing.protect("kept");
    ASSERT_TRUE(blob);

    run_command("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login");

    auto locked = existing.available();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().text(), "secure storage is unavailable: the keyring holding the key is locked");
    auto plain = existing.unprotect(*blob);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().text(), "secure storage is unavailable: the keyring holding the key is locked");

    auto fresh = DataProtection("test-fresh").available();
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().text(), "secure storage is unavailable: the default keyring is locked");

    // The check without reading the key says the same of both.
    for (const auto& [purpose, error] :
        { std::pair { "test-existing", locked.error().text() }, std::pair { "test-fresh", fresh.error().text() } }) {
        SCOPED_TRACE(purpose);
        auto reachable = DataProtection(purpose).reachable();
        ASSERT_FALSE(reachable);
        EXPECT_EQ(reachable.error().text(), error);
    }
}

TEST(DataProtection, FailsWithoutASecretService)
{
    test::TempDir runtime;
    auto child = test::run_in_child("NoSecretService", test::without_secret_service(runtime.path().string()));
    EXPECT_EQ(child.exit_code, 0) << child.output;
}

TEST(InChild, NoSecretService)
{
    ZELVO_CHILD_ONLY();
    DataProtection protection;
    auto available = protection.available();
    ASSERT_FALSE(available);
    EXPECT_TRUE(available.error().text().starts_with(std::string(kUnavailable) + "no Secret Service is running ("))
        << available.error().text();
    auto blob = protection.protect("x");
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error().text(), available.error().text());
    auto reachable = protection.reachable();
    ASSERT_FALSE(reachable);
    EXPECT_EQ(reachable.error().text(), available.error().text());
}

// A Secret Service that owns its name but never answers: each call gives up after the bound with its own error
// text, and nothing of that is remembered, so a keyring that comes up afterwards is used by the next call.
TEST(DataProtection, GivesUpOnASecretServiceThatNeverAnswersAndUsesOneThatComesUpLater)
{
    test::TempDir home;
    std::filesystem::create_directories(home.path() / "data");
    std::filesystem::create_directories(home.path() / "runtime");
    std::filesystem::permissions(home.path() / "runtime", std::filesystem::perms::owner_all);
    auto child = test::run_in_child("UnansweringSecretService",
        { { "XDG_DATA_HOME", (home.path() / "data").string() },
            { "XDG_RUNTIME_DIR", (home.path() / "runtime").string() }, { "DISPLAY", std::nullopt },
            { "WAYLAND_DISPLAY", std::nullopt } },
        { "/usr/bin/dbus-run-session", "--" });
    EXPECT_EQ(child.exit_code, 0) << child.output;
}

TEST(InChild, UnansweringSecretService)
{
    ZELVO_CHILD_ONLY();
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(address);
    const std::string no_answer = std::string(kUnavailable) + "the Secret Service did not answer within 2 s";
    {
        test::SilentBusName silent(address, "org.freedesktop.secrets");
        ASSERT_TRUE(silent.owned()) << silent.error();
        DataProtection protection;
        auto available = protection.available();
        ASSERT_FALSE(available);
        EXPECT_EQ(available.error().text(), no_answer);
        // A later operation asks again, under the same bound.
        auto blob = protection.protect("x");
        ASSERT_FALSE(blob);
        EXPECT_EQ(blob.error().text(), no_answer);
        auto reachable = protection.reachable();
        ASSERT_FALSE(reachable);
        EXPECT_EQ(reachable.error().text(), no_answer);
    }
    // The name is free again; a keyring that starts now (as with-keyring.sh starts one) serves the next call.
    run_command("printf %s zelvo-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
                " && gdbus wait --session --timeout 30 org.freedesktop.secrets");
    DataProtection protection;
    auto blob = protection.protect("late keyring");
    ASSERT_TRUE(blob) << blob.error().text();
    auto plain = protection.unprotect(*blob);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(std::string(plain->view()), "late keyring");
}

} // namespace
} // namespace zelvo::platform
