// Installing a package into the per-user install, and checking it against its minisign signature: real packages,
// real keys and signatures made by minisign, real folders.

#include "updater/install.h"
#include "updater/signature.h"

#include "core/crypto.h"
#include "support/temp_dir.h"
#include "support/update_package.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

namespace zelvo::updater {
namespace {

namespace fs = std::filesystem;
using test::PackageMember;
using Kind = test::PackageMember::Kind;

// Reads the whole file as raw bytes; binary mode keeps line ends and NULs as stored.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the parent folders first, so a path deep inside a version folder can be written in one
// call; binary mode writes the text byte for byte.
void write_file(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// An install of 0.5.11 (current), with the older 0.5.9 and 0.5.10 beside it.
struct Install {
    test::TempDir dir;
    // Relies on dir being declared first. Members initialise in declaration order, so dir.path()
    // already exists when layout is made. The install root is the "app" folder inside the
    // temporary folder.
    InstallLayout layout { dir.path() / "app", "zelvo-headless" };

    Install()
    {
        // Three version folders, each holding only a VERSION file with its number and a newline.
        for (const char* version : { "0.5.9", "0.5.10", "0.5.11" })
            write_file(layout.root / version / "VERSION", std::string(version) + "\n");
        // The target is relative, so "current" resolves inside the root, and contents() lists it
        // as "current -> 0.5.11".
        fs::create_directory_symlink("0.5.11", layout.current());
        write_file(layout.launcher(), "#!/bin/sh\n");
    }

    // The names in the install folder, sorted, with where "current" leads.
    std::vector<std::string> contents() const
    {
        std::vector<std::string> names;
        // Directory order is unspecified, hence the sort. A link is listed with its stored target
        // text, not a resolved path.
        for (const auto& item : fs::directory_iterator(layout.root))
            names.push_back(item.path().filename().string()
                + (item.is_symlink() ? " -> " + fs::read_symlink(item.path()).string() : ""));
        // A plain string sort, so "0.5.10" and "0.5.11" come before "0.5.9".
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A tree that install_package accepts. VERSION matches the version, and the program is members[2],
// which the program test replaces. A symlink resolves from its own folder to
// lib/zelvo-desktop/web-extension/x.so, and a hard link to that file is listed after it, since a
// hard link to a later member is refused.
std::vector<PackageMember> good_members(std::string version = "0.6.0")
{
    return { { "VERSION", Kind::File, version + "\n" }, { "bin", Kind::Folder, "", "", 0755 },
        { "bin/zelvo-headless", Kind::File, "#!/bin/sh\nexit 0\n", "", 0755 },
        { "lib/zelvo-desktop/web-extension/x.so" },
        { "lib/zelvo-desktop/current.so", Kind::Symlink, "", "web-extension/x.so" },
        { "share/icons/copy.png", Kind::Hardlink, "", "lib/zelvo-desktop/web-extension/x.so" } };
}

TEST(InstallPackage, UnpacksSwitchesCurrentAndKeepsOnlyThePreviousVersion)
{
    Install install;
    auto package = install.dir.path() / "package.tar.gz";
    test::write_package(package, good_members());
    auto installed = install_package(install.layout, package, "0.6.0");
    ASSERT_TRUE(installed) << installed.error().text();
    // After the install, only the just-replaced 0.5.11 and the new 0.6.0 remain. 0.5.9 and 0.5.10
    // are gone, and the launcher is untouched.
    EXPECT_EQ(
        install.contents(), (std::vector<std::string> { "0.5.11", "0.6.0", "current -> 0.6.0", "zelvo-headless" }));
    auto bin = install.layout.current() / "bin" / "zelvo-headless";
    EXPECT_EQ(read_file(bin), "#!/bin/sh\nexit 0\n");
    // The member's 0755 mode keeps the owner's execute bit.
    EXPECT_NE(fs::status(bin).permissions() & fs::perms::owner_exec, fs::perms::none);
    // The symlink keeps its relative target text exactly as written in the package.
    EXPECT_EQ(fs::read_symlink(install.layout.current() / "lib/zelvo-desktop/current.so"), "web-extension/x.so");
}

// Every refused package leaves the install exactly as it was, without a half-unpacked folder.
TEST(InstallPackage, RefusesBadPackagesWithNothingChanged)
{
    struct Case {
        const char* name;
        std::vector<PackageMember> members;
        std::string error;
    };
    // The good members and one or two more (a second one of no name is none).
    auto with = [](PackageMember extra, PackageMember more = { "" }) {
        auto members = good_members();
        members.push_back(std::move(extra));
        if (!more.name.empty())
            members.push_back(std::move(more));
        return members;
    };
    // The link rows count each climb from the folder the member really stands in. "lib/./up" and
    // "lib//up" stand in lib, so "../../escaped" goes past the tree's root, and "a//b/up" stands
    // in a/b and needs three climbs. In "hard link of a link", the symlink lib/a/up reaches the
    // root, and a hard link to it is refused as naming no earlier file.
    const std::vector<Case> cases = {
        { "older version inside", good_members("0.5.2"), "the package holds version \"0.5.2\", not the offered 0.6.0" },
        { "no version file", { { "bin/zelvo-headless", Kind::File, "x" } },
            "the package holds version \"\", not the offered 0.6.0" },
        { "dot-dot", with({ "bin/../../escaped" }), "the package member \"bin/../../escaped\" leads out of the tree" },
        { "absolute", with({ "/tmp/zelvo-absolute" }),
            "the package member \"/tmp/zelvo-absolute\" has an absolute name" },
        { "escaping link", with({ "bin/passwd", Kind::Symlink, "", "../../etc/passwd" }),
            "the package member \"bin/passwd\" links out of the tree" },
        { "absolute link", with({ "bin/passwd", Kind::Symlink, "", "/etc/passwd" }),
            "the package member \"bin/passwd\" links out of the tree" },
        { "link through a climb", with({ "bin/x", Kind::Symlink, "", "lib/../../y" }),
            "the package member \"bin/x\" links out of the tree" },
        { "hard link out", with({ "bin/shadow", Kind::Hardlink, "", "../etc/shadow" }),
            "the package member \"bin/shadow\" links out of the tree" },
        // "." and empty parts name no folder: the link's climb counts from where it really stands.
        { "dot part in the name", with({ "lib/./up", Kind::Symlink, "", "../../escaped" }),
            "the package member \"lib/./up\" links out of the tree" },
        { "dot parts before the name", with({ "./././lib/up", Kind::Symlink, "", "../../escaped" }),
            "the package member \"./././lib/up\" links out of the tree" },
        { "empty part in the name", with({ "lib//up", Kind::Symlink, "", "../../escaped" }),
            "the package member \"lib//up\" links out of the tree" },
        { "empty last part", with({ "lib/up/", Kind::Symlink, "", "../../escaped" }),
            "the package member \"lib/up/\" links out of the tree" },
        { "empty parts between folders", with({ "a//b/up", Kind::Symlink, "", "../../../escaped" }),
            "the package member \"a//b/up\" links out of the tree" },
        { "dot parts in the target", with({ "lib/up", Kind::Symlink, "", "./.././/../escaped" }),
            "the package member \"lib/up\" links out of the tree" },
        { "dot-dot in a member name behind a dot", with({ "./../escaped" }),
            "the package member \"./../escaped\" leads out of the tree" },
        // Chains: a link that stays inside from where it stands, reached another way.
        { "hard link of a link",
            with({ "lib/a/up", Kind::Symlink, "", "../.." }, { "up", Kind::Hardlink, "", "lib/a/up" }),
            "the package member \"up\" is a hard link to no file of the package before it" },
        { "member inside a link",
            with({ "lib/here", Kind::Symlink, "", "." }, { "lib/here/up", Kind::Symlink, "", "../../x" }),
            "the package member \"lib/here/up\" lies inside the link \"lib/here\"" },
        { "link over earlier members", with({ "lib/zelvo-desktop", Kind::Symlink, "", "../bin" }),
            "the package member \"lib/zelvo-desktop\" is a link over the earlier member "
            "\"lib/zelvo-desktop/current.so\"" },
        { "hard link to a later file", with({ "bin/early", Kind::Hardlink, "", "bin/late" }, { "bin/late" }),
            "the package member \"bin/early\" is a hard link to no file of the package before it" },
        { "file of no name", with({ "./.", Kind::File, "x" }), "the package member \"./.\" has no name" },
        { "member of an empty name", with({ "", Kind::File, "x" }), "the package member \"\" has no name" },
        { "device", with({ "lib/null", Kind::Device }), "the package member \"lib/null\" is no file, folder or link" },
        { "named pipe", with({ "lib/pipe", Kind::Fifo }),
            "the package member \"lib/pipe\" is no file, folder or link" },
    };
    // Each row gets a fresh Install, so one refusal cannot hide a change made by another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install install;
        auto before = install.contents();
        auto package = install.dir.path() / "package.tar.gz";
        test::write_package(package, c.members);
        auto installed = install_package(install.layout, package, "0.6.0");
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().text(), c.error);
        // Equal contents show that no version folder, half-unpacked or whole, was left behind and
        // that current still points at 0.5.11.
        EXPECT_EQ(install.contents(), before);
        // No refused member left an "escaped" entry directly in the temporary folder.
        EXPECT_FALSE(fs::exists(install.dir.path() / "escaped"));
    }

    // A file that is no archive at all is refused too and changes nothing; only the refusal is
    // checked here, not its wording.
    Install install;
    auto before = install.contents();
    write_file(install.dir.path() / "not-a-package.tar.gz", "plain text");
    auto installed = install_package(install.layout, install.dir.path() / "not-a-package.tar.gz", "0.6.0");
    ASSERT_FALSE(installed);
    EXPECT_EQ(install.contents(), before);
}

// The program must be one the system can start: an ELF file or a script with its interpreter line. Anything else
// (empty, text, the first bytes of either only) is refused before "current" is switched.
TEST(InstallPackage, TheProgramIsAnElfFileOrAScript)
{
    struct Case {
        const char* name;
        std::string program;
        std::string error; // empty: installed
    };
    const std::string not_program = "the package cannot start: its bin/zelvo-headless is no program: it starts with "
                                    "neither \"#!\" nor the ELF magic";
    // The ELF row passes all eight bytes so that its embedded NUL is kept; \177 is the byte 0x7F
    // that opens the ELF magic. "#" alone and the three bytes "\177EL" are only prefixes of the
    // two accepted forms, so both must be refused.
    const std::vector<Case> cases = {
        { "an ELF file", std::string("\177ELF\2\1\1\0", 8), "" },
        { "a script", "#!/bin/sh\n", "" },
        { "empty", "", "the package cannot start: its bin/zelvo-headless is empty" },
        { "text", "launch me", not_program },
        { "half an interpreter line", "#", not_program },
        { "the ELF magic cut short", "\177EL", not_program },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install install;
        auto before = install.contents();
        auto members = good_members();
        // Only the program's bytes change; its 0755 mode and every other member stay as in
        // good_members().
        members[2].content = c.program;
        auto package = install.dir.path() / "package.tar.gz";
        test::write_package(package, members);
        auto installed = install_package(install.layout, package, "0.6.0");
        // An empty expected error marks a row that must install, and the installed program must
        // then hold exactly the given bytes.
        if (c.error.empty()) {
            ASSERT_TRUE(installed) << installed.error().text();
            EXPECT_EQ(read_file(install.layout.current() / "bin" / "zelvo-headless"), c.program);
            continue;
        }
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().text(), c.error);
        EXPECT_EQ(install.contents(), before);
    }
}

// Names as `tar -C tree .` writes them ("./" first), and with "." and empty parts: the same tree, its links as far
// as they are allowed to reach.
TEST(InstallPackage, NamesWithDotAndEmptyPartsInstallTheSameTree)
{
    Install install;
    auto package = install.dir.path() / "package.tar.gz";
    // The names carry "./", "." and empty parts. The top link "./../.." stands in
    // lib/zelvo-desktop and climbs exactly to the tree's root, the furthest a link may reach.
    test::write_package(package,
        { { "./", Kind::Folder, "", "", 0755 }, { "./VERSION", Kind::File, "0.6.0\n" },
            { "./bin//zelvo-headless", Kind::File, "#!/bin/sh\n", "", 0755 },
            { "./lib/zelvo-desktop/./x.so", Kind::File, "so" },
            { "./lib/zelvo-desktop/top", Kind::Symlink, "", "./../.." },
            { "./share//x.so", Kind::Hardlink, "", "lib//zelvo-desktop/x.so" } });
    auto installed = install_package(install.layout, package, "0.6.0");
    ASSERT_TRUE(installed) << installed.error().text();
    auto tree = install.layout.root / "0.6.0";
    // canonical() resolves the link, so both sides naming the same folder shows that the link
    // landed on the tree's root.
    EXPECT_EQ(fs::canonical(tree / "lib/zelvo-desktop/top"), fs::canonical(tree));
    // The hard link's target "lib//zelvo-desktop/x.so" names the earlier
    // "./lib/zelvo-desktop/./x.so", so its bytes must match.
    EXPECT_EQ(read_file(tree / "share/x.so"), "so");
    EXPECT_EQ(read_file(tree / "bin/zelvo-headless"), "#!/bin/sh\n");
}

// Only the program's own passing entries, by name form and by the type each is made as.
TEST(InstallLeftovers, OnlyThePassingEntriesOfAnInstallationAreLeftovers)
{
    // The lower-case 8-4-4-4-12 form. The rows below change it by one character, by length or by
    // case to show that only this exact form counts.
    const std::string uuid = "3b241101-e2bb-4255-8caf-4136c566a962";
    struct Case {
        std::string name;
        bool file, folder, link;
        bool leftover;
    };
    // Each prefix counts only with its own type: .download- for a file, .unpacking- for a folder,
    // .current- for a link. None of these count: the same names made as another type, a uuid one
    // short or one long, upper case, a non-hex "g", a "+" in place of a "-", a bare prefix, or the
    // install's own names.
    const std::vector<Case> cases = {
        { ".download-" + uuid, true, false, false, true },
        { ".unpacking-" + uuid, false, true, false, true },
        { ".current-" + uuid, false, false, true, true },
        { ".download-" + uuid, false, true, false, false },
        { ".unpacking-" + uuid, false, false, true, false },
        { ".current-" + uuid, true, false, false, false },
        { ".download-" + uuid.substr(1), true, false, false, false },
        { ".download-" + uuid + "0", true, false, false, false },
        { ".download-3B241101-E2BB-4255-8CAF-4136C566A962", true, false, false, false },
        { ".download-3b241101-e2bb-4255-8caf-4136c566a96g", true, false, false, false },
        { ".download-3b241101+e2bb-4255-8caf-4136c566a962", true, false, false, false },
        { "current", false, false, true, false },
        { "0.5.11", false, true, false, false },
        { "zelvo-desktop", true, false, false, false },
        { ".download-", true, false, false, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_install_leftover(c.name, c.file, c.folder, c.link), c.leftover)
            << c.name << " " << c.file << c.folder << c.link;
}

// One installation or removal at a time per install folder: a second hold waits, a try gets none; the hold goes
// with its owner.
TEST(InstallLeftovers, AnInstallationUnderWayKeepsTheFolder)
{
    Install install;
    const std::string download = ".download-3b241101-e2bb-4255-8caf-4136c566a962";
    // One leftover for the removal below to find.
    write_file(install.layout.root / download, "part");
    std::future<Result<InstallHold>> waited;
    {
        // This hold lasts until the end of the enclosing block.
        auto hold = InstallHold::take(install.layout.root);
        ASSERT_TRUE(hold) << hold.error().text();
        // While the hold is kept, a try from the same process gets nothing.
        EXPECT_FALSE(InstallHold::try_take(install.layout.root));
        // The waiting take runs on another thread; 50 ms with no result shows it blocks rather
        // than failing. It captures install by reference, and install stays alive because get() is
        // called before it goes out of scope.
        waited = std::async(std::launch::async, [&] { return InstallHold::take(install.layout.root); });
        EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    }
    // The closing brace released the first hold, so the waiting take completes. The hold it
    // returns is dropped at the end of this statement, which frees the folder for try_take.
    EXPECT_TRUE(waited.get());
    auto hold = InstallHold::try_take(install.layout.root);
    ASSERT_TRUE(hold);
    // Runs under the hold just taken and deletes exactly the one .download file, leaving versions,
    // current and launcher as they were.
    auto removed = remove_install_leftovers(install.layout.root, *hold);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, 1u);
    EXPECT_EQ(install.contents(),
        (std::vector<std::string> { "0.5.10", "0.5.11", "0.5.9", "current -> 0.5.11", "zelvo-headless" }));
    // Taking a hold on a folder that does not exist fails.
    EXPECT_FALSE(InstallHold::take(install.dir.path() / "missing"));
}

TEST(RunningInstall, ATestProgramIsNoPerUserInstall)
{
    test::TempDir data;
    // A fresh temporary data folder is no per-user install, so no layout is found.
    auto layout = running_install(data.path());
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().text(),
        "this copy of Zelvo was not installed per user with its launcher (it is package-managed or a development "
        "build); update it the way it was installed");
}

// The signature covers the exact bytes, by the configured key, with its trusted comment.
TEST(PackageSignature, AcceptsOnlyTheExactBytesSignedByTheConfiguredKey)
{
    test::TempDir dir;
    auto key = test::SigningKey::make(dir.path() / "ours");
    auto other = test::SigningKey::make(dir.path() / "other");
    auto public_key = parse_minisign_public_key(key.public_base64());
    ASSERT_TRUE(public_key) << public_key.error().text();
    auto package = dir.path() / "package.tar.gz";
    // The 300000 bytes are fed in 65536-byte pieces: four full pieces and a last one of 37856
    // bytes.
    std::string bytes(300000, 'z');
    write_file(package, bytes);
    auto good = key.sign(package);

    // Parse errors and verification errors both come back as text, with "ok" for a pass, so every
    // row compares one string.
    auto check = [&](const std::string& content, const std::string& signature_base64) -> std::string {
        auto signature = parse_minisign_signature(signature_base64);
        if (!signature)
            return signature.error().text();
        SignatureCheck check;
        // In pieces, as a download arrives.
        for (std::size_t at = 0; at < content.size(); at += 65536)
            check.update(std::string_view(content).substr(at, 65536));
        auto verified = check.verify(*signature, *public_key);
        return verified ? "ok" : verified.error().text();
    };
    EXPECT_EQ(check(bytes, good), "ok");
    auto tampered = bytes;
    // Byte 123456 falls in the middle of the second piece, so a change inside a streamed piece
    // must be caught.
    tampered[123456] = 'y';
    EXPECT_EQ(check(tampered, good), "the package does not match its signature");
    // A single byte appended after the signed bytes fails the same way.
    EXPECT_EQ(check(bytes + "x", good), "the package does not match its signature");
    // A valid signature by the other key is reported as a key mismatch, not as a content mismatch.
    EXPECT_EQ(check(bytes, other.sign(package)), "the package was signed with another key");
    // When true is passed to sign, the resulting signature is refused for not being prehashed.
    EXPECT_EQ(check(bytes, key.sign(package, true)),
        "invalid update signature: only prehashed (ED) signatures are "
        "accepted");

    // Another trusted comment under the same signature: the global signature no longer matches.
    auto text = core::base64_decode(good).value();
    auto at = text.find("\ntrusted comment: ") + std::string("\ntrusted comment: ").size();
    text.insert(at, "not ");
    EXPECT_EQ(
        check(bytes, core::base64_encode(text)), "the signature's trusted comment does not match its global signature");
    // Text that is not base64, and base64 of text that is no minisign file, both fail at parsing,
    // each with its own message.
    EXPECT_EQ(check(bytes, "not base64!"), "invalid update signature: not base64");
    EXPECT_EQ(check(bytes, core::base64_encode("hello\nworld\n")),
        "invalid update signature: not a minisign "
        "signature file");
}

} // namespace
} // namespace zelvo::updater
