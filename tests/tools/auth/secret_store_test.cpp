// Runs against a real GNOME keyring in a private D-Bus session that the cases share (tests/support/with-keyring.sh);
// each case keeps its secrets below a root of its own.

#include "tools/auth/secret_store.h"

#include "core/build_info.h"
#include "core/crypto.h"
#include "crash/crash.h"
#include "shell/app_inner.h"
#include "support/child_test.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "tools/auth/pending_deletes.h"
#include "tools/auth/secure_storage.h"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zelvo::tools::auth {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The build's app identifier, the folder name between the data root and "secrets" in every path
// below.
constexpr std::string_view kAppId = build::kAppIdentifier;

account::AccountId id(std::string_view text)
{
    return account::validate_account_id(text).value();
}

// The queue lives in one configuration folder for the whole process (its folder is set once, at the first
// call).
const fs::path& queue_file()
{
    // The folder outlives every test in the process, since the queue path cannot be moved once it
    // has been set.
    static TempDir config;
    // A static local is initialised on the first call only, so set_pending_deletes_dir runs once
    // per process; ThePendingDeletesFolderIsSetOnce relies on that, and the NoQueueFolder child
    // never calls this, so it has no folder at all.
    static const fs::path file = [] {
        set_pending_deletes_dir(config.path());
        return config / "pending_secret_deletes.json";
    }();
    return file;
}

unsigned mode_of(const fs::path& path)
{
    struct stat info { };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // lstat does not follow links, and the mask keeps the permission bits plus setuid, setgid and
    // sticky, so 0700 and 0600 are checked exactly.
    return info.st_mode & 07777;
}

ino_t inode_of(const fs::path& path)
{
    struct stat info { };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // Equal inodes before and after show that the queue file was not replaced by a newly created
    // one.
    return info.st_ino;
}

std::string text_of(const Result<void>& result)
{
    // Success maps to "", so ASSERT_EQ against "" prints the error text when a call fails.
    return result ? "" : result.error().text();
}

// check_secure_storage, waited for on this thread (block_on takes tasks whose result can carry an error).
bool checked_secure_storage()
{
    return core::block_on([]() -> core::Task<Result<bool>> { co_return co_await check_secure_storage(); }()).value();
}

// A secrets root of its own, below LOCALAPPDATA, for one test.
struct Store {
    // Every test starts with an empty queue.
    Store() { fs::remove(queue_file()); }
    // Each call builds a fresh AccountSecretStore for the account, so a read never reuses the
    // object an earlier write used.
    Result<void> write(std::string_view name, std::string_view value, std::string_view account = "acct")
    {
        return core::block_on(
            AccountSecretStore(id(account)).write_secret(std::string(name), core::SecretBytes::copy_of(value)));
    }
    // Flattens the store's answer: an error passes through, a missing secret becomes an empty
    // optional, and a found value is copied into a std::string.
    Result<std::optional<std::string>> read(std::string_view name, std::string_view account = "acct")
    {
        auto value = core::block_on(AccountSecretStore(id(account)).read_secret(std::string(name)));
        if (!value)
            return fail(value.error());
        if (!*value)
            return std::optional<std::string> {};
        return std::optional<std::string>(std::string((*value)->view()));
    }
    Result<void> erase(std::string_view name, std::string_view account = "acct")
    {
        return core::block_on(AccountSecretStore(id(account)).delete_secret(std::string(name)));
    }
    // The layout the tests expect the store to use: LOCALAPPDATA, the app id, "secrets", then a
    // SHA-256 hex folder per account and a SHA-256 hex file per name; ChecksTheKeyAfterTheRoot
    // expects secret_file_path to give the same paths.
    fs::path root() const { return m_local.path() / kAppId / "secrets"; }
    fs::path account_dir(std::string_view account = "acct") const { return root() / core::sha256_hex(account); }
    fs::path file(std::string_view name, std::string_view account = "acct") const
    {
        return account_dir(account) / core::sha256_hex(name);
    }
    // Makes the secret's file impossible to unlink: a folder that is not empty stands in its place.
    void block(std::string_view name, std::string_view account = "acct")
    {
        // A non-empty folder in place of the file makes the store's removal fail, which the tests
        // see as "Is a directory".
        fs::remove(file(name, account));
        test::write_test_file(file(name, account) / "obstacle", "x");
    }
    // remove_all takes the folder and its obstacle together, so no file is left at the path
    // afterwards.
    void unblock(std::string_view name, std::string_view account = "acct") { fs::remove_all(file(name, account)); }

    TempDir m_local;
    // Declared after m_local, so the folder exists before LOCALAPPDATA points at it; members are
    // destroyed in reverse order, so this guard goes before the folder does.
    ScopedEnv m_env { "LOCALAPPDATA", m_local.path().c_str() };
};

TEST(SecretStore, WritesReadsReplacesAndDeletes)
{
    Store store;
    EXPECT_EQ(store.read("token").value(), std::nullopt) << "nothing written yet, no folder either";
    ASSERT_EQ(text_of(store.write("token", "first value")), "");
    EXPECT_EQ(store.read("token").value(), "first value");
    ASSERT_EQ(text_of(store.write("token", "second")), "");
    EXPECT_EQ(store.read("token").value(), "second");

    // The layout: hashed names, private folders and file, and nothing of the value on disk.
    auto file = store.file("token");
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(mode_of(store.root()), 0700u);
    EXPECT_EQ(mode_of(store.account_dir()), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    auto bytes = test::read_test_file(file);
    // For "second" this is 1 + 24 + 6 + 16 = 47 bytes: the value's own length plus a fixed 41, and
    // the next check shows that the plaintext is not among them.
    EXPECT_EQ(bytes.size(), 1 + 24 + std::string("second").size() + 16);
    EXPECT_EQ(bytes.find("second"), std::string::npos);
    EXPECT_EQ(test::entries(store.account_dir()), std::vector<std::string> { core::sha256_hex("token") })
        << "no temporary file is left";

    // Names with colons; the same name in two accounts.
    ASSERT_EQ(text_of(store.write("oauth:client:secret", "c")), "");
    EXPECT_EQ(store.read("oauth:client:secret").value(), "c");
    ASSERT_EQ(text_of(store.write("token", "other account's", "other")), "");
    // Same name, other account: the file name is the same hash, so only the account folder keeps
    // the two values apart.
    EXPECT_EQ(store.file("token", "other").filename(), file.filename());
    EXPECT_EQ(store.read("token").value(), "second");
    EXPECT_EQ(store.read("token", "other").value(), "other account's");

    ASSERT_EQ(text_of(store.erase("token")), "");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(store.read("token").value(), std::nullopt);
    EXPECT_EQ(text_of(store.erase("token")), "") << "deleting what is gone succeeds";
    EXPECT_EQ(text_of(store.erase("never", "nobody")), "");
    // No delete was deferred, so the queue file was never created.
    EXPECT_FALSE(fs::exists(queue_file()));
}

TEST(SecretStore, ReportsDamagedFilesAndValuesThatAreNotText)
{
    Store store;
    ASSERT_EQ(text_of(store.write("token", "value")), "");
    auto file = store.file("token");
    auto blob = test::read_test_file(file);

    struct Case {
        const char* name;
        std::string content;
        std::string error;
    };
    std::string flipped = blob;
    // XOR with 0x40 flips one bit of byte 30 inside the 46-byte blob for "value"; the read then
    // fails instead of returning a wrong value.
    flipped[30] = static_cast<char>(flipped[30] ^ 0x40);
    // The version row replaces only the first byte with 0x02 and gets its own message, so that
    // byte is checked before decryption is tried; three bytes are too short for anything else to
    // be checked.
    const Case cases[] = {
        { "a changed byte", flipped,
            "could not decrypt secret: the protected data does not decrypt with this user's key (damaged or made by "
            "another key)" },
        { "cut short", blob.substr(0, 3), "could not decrypt secret: the protected data is too short" },
        { "another version", "\x02" + blob.substr(1),
            "could not decrypt secret: the protected data has an unknown version" },
    };
    // Each case overwrites the same file, and each damaged form must come back as an error, not as
    // a missing secret.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_test_file(file, c.content);
        auto read = store.read("token");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(), c.error);
    }

    // A value stored as bytes that are not UTF-8 is refused on the way out.
    ASSERT_EQ(text_of(store.write("binary", std::string("ok\xff", 3))), "");
    auto read = store.read("binary");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "could not load secret: invalid UTF-8 at byte 2");

    // A secret file that cannot be read as a file.
    fs::remove(file);
    // A folder left at the file's path: the read reports the system error behind "could not load
    // secret: ".
    fs::create_directories(file);
    auto unreadable = store.read("token");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().text(), "could not load secret: Is a directory");

    // Files that are never read: one above the limit (refused from its size: this one is sparse), and what is no
    // regular file (a FIFO would block, a device would never end).
    struct Odd {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string error;
    };
    const Odd odd[] = {
        { "above the limit",
            [](const fs::path& path) {
                test::write_test_file(path, "");
                // Resizing an empty file leaves a hole, so the file is one byte past
                // kMaxSecretBytes without that much being written; its error lacks the "could not
                // load secret" prefix that the read errors carry.
                fs::resize_file(path, kMaxSecretBytes + 1);
            },
            "secret is too large" },
        { "a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
            "could not load secret: not a regular file" },
        { "a link to an endless device", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
            "could not load secret: not a regular file" },
    };
    for (const auto& c : odd) {
        SCOPED_TRACE(c.name);
        // remove_all is needed because the first pass finds the folder made above, and each later
        // pass finds the FIFO or link of the previous case.
        fs::remove_all(file);
        c.make(file);
        auto read = store.read("token");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(), c.error);
    }
}

TEST(SecretStore, AValueThatIsNotTextSendsOneCrashReportMessage)
{
    test::HttpServer server;
    // The DSN sends reports to the local test server's port, so the requests the child makes can
    // be counted here.
    auto dsn = "http://3f9c2a71d84e4b6fa05c7e12b9d86a40@127.0.0.1:" + std::to_string(server.port())
        + "/api/core/v4/reports/sentry/101";
    // The child process runs InChild.CredentialDecoding with the DSN in its environment and
    // ZELVO_E2E_TESTING removed.
    auto child = test::run_in_child(
        "CredentialDecoding", { { "ZELVO_TEST_DSN", dsn }, { "ZELVO_E2E_TESTING", std::nullopt } });
    ASSERT_EQ(child.exit_code, 0) << child.output;
    auto requests = server.requests();
    // One request only: the child's good read and its read of a missing name send nothing, while
    // the non-UTF-8 value sends one report.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("Credential decoding failed"), std::string::npos) << requests[0].body;
}

TEST(InChild, CredentialDecoding)
{
    ZELVO_CHILD_ONLY();
    crash::CrashOptions options;
    options.dsn = std::getenv("ZELVO_TEST_DSN");
    ASSERT_TRUE(crash::install(options));
    Store store;
    ASSERT_EQ(text_of(store.write("text", "fine")), "");
    ASSERT_EQ(text_of(store.write("binary", std::string("\xc3(", 2))), "");
    EXPECT_EQ(store.read("text").value(), "fine");
    EXPECT_EQ(store.read("missing").value(), std::nullopt);
    auto read = store.read("binary");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "could not load secret: invalid UTF-8 at byte 0");
    // Flushing before the child exits gives the report time to reach the server, which the parent
    // checks only after the exit; 60 seconds is the upper bound.
    EXPECT_TRUE(crash::flush_crash_reports(std::chrono::seconds(60)));
}

TEST(SecretStore, ChecksTheKeyAfterTheRoot)
{
    Store store;
    auto root = store.root();
    struct Case {
        std::string key;
        std::string expect; // a path below the root, or an error text
        bool ok;
    };
    // Keys are "connector:<account>:<name>", the name being everything after the second colon:
    // "acct::" gives the name ":", "connector::" fails as malformed before the empty account is
    // looked at, and "connector::name" reaches the account check and fails on its length of 0; the
    // prefix must match exactly, case included.
    const Case cases[] = {
        { "connector:acct:name", (root / core::sha256_hex("acct") / core::sha256_hex("name")).string(), true },
        { "connector:acct:a:b", (root / core::sha256_hex("acct") / core::sha256_hex("a:b")).string(), true },
        { "connector:acct::", (root / core::sha256_hex("acct") / core::sha256_hex(":")).string(), true },
        { "connector::name", "account id has an unexpected length: 0", false },
        { "connector::", "invalid account-scoped secret key", false },
        { "connector:acct", "invalid account-scoped secret key", false },
        { "connector:acct:", "invalid account-scoped secret key", false },
        { "connector:", "invalid account-scoped secret key", false },
        { "connector", "invalid account-scoped secret key", false },
        { "", "invalid account-scoped secret key", false },
        { "Connector:acct:name", "invalid account-scoped secret key", false },
        { "xconnector:acct:name", "invalid account-scoped secret key", false },
        { "connector:bad id:name", "account id contains an unexpected character: ' '", false },
        { "connector:" + std::string(129, 'a') + ":name", "account id has an unexpected length: 129", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto path = secret_file_path(c.key);
        if (c.ok) {
            ASSERT_TRUE(path) << path.error().text();
            EXPECT_EQ(path->string(), c.expect);
        } else {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error().text(), c.expect);
        }
    }

    // Without any root, every key fails on the root first, even a malformed one.
    ScopedEnv no_local("LOCALAPPDATA", nullptr);
    ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv no_home("HOME", nullptr);
    // With all three variables unset the root lookup fails, and it runs before the key is parsed,
    // so "nonsense" gets the root error too.
    for (const char* key : { "connector:acct:name", "nonsense" }) {
        auto path = secret_file_path(key);
        ASSERT_FALSE(path);
        EXPECT_EQ(
            path.error().text(), "secure storage is unavailable: Could not find local data directory: HOME is not set");
    }
}

TEST(SecretStore, FindsItsRootInLocalAppDataElseTheLocalDataFolder)
{
    TempDir dir;
    auto local = (dir / "local").string();
    auto xdg = (dir / "xdg").string();
    auto home = (dir / "home").string();
    struct Case {
        const char* name;
        const char* localappdata;
        const char* xdg;
        const char* home;
        fs::path root;
    };
    // LOCALAPPDATA is used only when set to an absolute path; empty or relative, it is skipped for
    // XDG_DATA_HOME, and with neither set the root falls back to HOME's .local/share.
    const Case cases[] = {
        { "LOCALAPPDATA set", local.c_str(), xdg.c_str(), home.c_str(), fs::path(local) / kAppId / "secrets" },
        { "LOCALAPPDATA unset", nullptr, xdg.c_str(), home.c_str(), fs::path(xdg) / kAppId / "secrets" },
        { "LOCALAPPDATA empty", "", xdg.c_str(), home.c_str(), fs::path(xdg) / kAppId / "secrets" },
        { "LOCALAPPDATA relative", "relative", xdg.c_str(), home.c_str(), fs::path(xdg) / kAppId / "secrets" },
        { "only HOME", nullptr, nullptr, home.c_str(), fs::path(home) / ".local/share" / kAppId / "secrets" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv a("LOCALAPPDATA", c.localappdata);
        ScopedEnv b("XDG_DATA_HOME", c.xdg);
        ScopedEnv h("HOME", c.home);
        auto root = secrets_root_dir();
        ASSERT_TRUE(root) << root.error().text();
        EXPECT_EQ(*root, c.root);
        EXPECT_FALSE(fs::exists(*root)) << "resolving touches nothing";
    }
}

TEST(SecretStore, QueuesADeleteThatFailsAndSettlesItAtTheNextUse)
{
    Store store;
    ASSERT_EQ(text_of(store.write("token", "withdrawn")), "");
    // From here the token's file cannot be removed, so the delete below has to be deferred.
    store.block("token");

    EXPECT_EQ(text_of(store.erase("token")), "") << "a deferred delete is a success";
    // The queued key has the form "connector:<account>:<name>", written as an indented JSON array
    // with no final newline.
    EXPECT_EQ(test::read_test_file(queue_file()), "[\n  \"connector:acct:token\"\n]");
    EXPECT_EQ(mode_of(queue_file()), 0600u);

    // A second delete that fails again leaves the file as it is (not even rewritten).
    auto inode = inode_of(queue_file());
    EXPECT_EQ(text_of(store.erase("token")), "");
    EXPECT_EQ(inode_of(queue_file()), inode);

    // While the file resists, a read refuses to hand anything out.
    auto read = store.read("token");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(),
        "a withdrawn credential could not be cleared yet: could not delete secret: Is a directory");

    // Once it can go, the read removes it, answers none, and the last key takes the queue file with it.
    store.unblock("token");
    // A new blob written after unblocking shows that the read deletes the queued key's file
    // instead of decrypting it.
    test::write_test_file(store.file("token"), "stale blob");
    EXPECT_EQ(store.read("token").value(), std::nullopt);
    EXPECT_FALSE(fs::exists(store.file("token")));
    EXPECT_FALSE(fs::exists(queue_file()));
    EXPECT_EQ(test::entries(queue_file().parent_path()), std::vector<std::string> {}) << "no temporary file is left";

    // A write of a queued key takes it off the queue.
    store.block("token");
    ASSERT_EQ(text_of(store.erase("token")), "");
    ASSERT_TRUE(fs::exists(queue_file()));
    store.unblock("token");
    // The write succeeds and the queue file goes with it, so the new value is readable at once.
    ASSERT_EQ(text_of(store.write("token", "fresh")), "");
    EXPECT_FALSE(fs::exists(queue_file()));
    EXPECT_EQ(store.read("token").value(), "fresh");
}

TEST(SecretStore, TheQueueFileListsEveryAccountsKeysByTheirBytes)
{
    Store store;
    // Keys are written in byte order whatever order they were queued in: account "a" before "b",
    // and within it "Z" before "z" before the name starting with byte 0xc3.
    for (auto [account, name] : { std::pair { "b", "x" }, { "a", "\xc3\xa9" }, { "a", "z" }, { "a", "Z" } }) {
        ASSERT_EQ(text_of(store.write(name, "v", account)), "");
        store.block(name, account);
        ASSERT_EQ(text_of(store.erase(name, account)), "");
    }
    EXPECT_EQ(test::read_test_file(queue_file()),
        "[\n  \"connector:a:Z\",\n  \"connector:a:z\",\n  \"connector:a:\xc3\xa9\",\n  \"connector:b:x\"\n]");

    // Reading accepts any array of strings; duplicates collapse and the order is the set's.
    test::write_test_file(queue_file(), " [\"k2\", \"k1\", \"k2\"] \n");
    // read_pending_deletes is called directly here, under the same lock that the FIFO test checks
    // is free afterwards.
    std::lock_guard lock(pending_deletes_lock());
    // The padded input with "k2" twice yields the two keys, sorted.
    EXPECT_EQ(read_pending_deletes(queue_file()).value(), (std::set<std::string> { "k1", "k2" }));
}

TEST(SecretStore, ACorruptQueueStopsReadsButNotTheStoring)
{
    Store store;
    ASSERT_EQ(text_of(store.write("token", "v")), "");
    struct Case {
        const char* name;
        std::string content;
    };
    // Each content fails as a queue: no text at all, an object, an array of numbers, and text
    // after the array.
    const Case cases[] = {
        { "empty file", "" },
        { "an object", "{}" },
        { "numbers", "[1, 2]" },
        { "trailing text", "[] x" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_test_file(queue_file(), c.content);
        auto read = store.read("token");
        ASSERT_FALSE(read);
        // A read cannot rule out a queued delete for its key, so it refuses.
        EXPECT_TRUE(read.error().text().starts_with("could not read pending secret deletes: ")) << read.error().text();

        // The write stores the value and still reports the queue's fault.
        auto written = store.write("token", "new");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text(), read.error().text());

        // A delete whose removal works succeeds; one that must be deferred reports both faults.
        ASSERT_EQ(text_of(store.erase("token")), "");
        // The first delete removes the value just written; the second finds nothing and succeeds
        // without needing the queue.
        ASSERT_EQ(text_of(store.erase("token")), "");
        store.block("token");
        // The two faults are joined with "; and could not defer the delete: ", the delete error
        // first.
        EXPECT_EQ(text_of(store.erase("token")),
            "could not delete secret: Is a directory; and could not defer the delete: " + read.error().text());
        store.unblock("token");
        // Removing the broken queue lets the write succeed again, so each case starts from a
        // stored value and no queue.
        fs::remove(queue_file());
        ASSERT_EQ(text_of(store.write("token", "v")), "");
    }
}

// A FIFO where the queue file should be fails at once, and the queue's lock is free again afterwards.
TEST(SecretStore, AQueueFileThatIsAFifoFailsWithoutBlocking)
{
    Store store;
    ASSERT_EQ(text_of(store.write("token", "v")), "");
    ASSERT_EQ(::mkfifo(queue_file().c_str(), 0600), 0);
    auto read = store.read("token");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "could not read pending secret deletes: not a regular file");
    store.block("token");
    EXPECT_EQ(text_of(store.erase("token")),
        "could not delete secret: Is a directory; and could not defer the delete: could not read pending secret "
        "deletes: not a regular file");
    store.unblock("token");
    // The lock can be taken again, so the failing queue read released it; it is unlocked at once
    // for the tests that follow.
    EXPECT_TRUE(pending_deletes_lock().try_lock());
    pending_deletes_lock().unlock();
    // Removing the FIFO keeps later users of queue_file() from meeting it.
    fs::remove(queue_file());
}

TEST(SecretStore, WithoutARootAFailedDeleteIsStillQueued)
{
    // The Store and its LOCALAPPDATA come first; the three guards below then clear every root
    // variable for this test only.
    Store store;
    ScopedEnv no_local("LOCALAPPDATA", nullptr);
    ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv no_home("HOME", nullptr);
    const std::string unavailable
        = "secure storage is unavailable: Could not find local data directory: HOME is not set";

    // The delete cannot reach any root, yet it succeeds: the key is queued, because the queue file
    // lives in queue_file()'s own folder and not under the secrets root.
    EXPECT_EQ(text_of(store.erase("token")), "");
    EXPECT_EQ(test::read_test_file(queue_file()), "[\n  \"connector:acct:token\"\n]");
    auto read = store.read("token");
    ASSERT_FALSE(read);
    // The queued key's read carries the withdrawn-credential prefix; the unqueued "other" gets the
    // bare root error, and so does the write.
    EXPECT_EQ(read.error().text(), "a withdrawn credential could not be cleared yet: " + unavailable);
    auto other = store.read("other");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), unavailable);
    EXPECT_EQ(text_of(store.write("token", "v")), unavailable);
}

TEST(SecretStore, ConcurrentWritesOfOneNameLeaveOneWholeValue)
{
    Store store;
    // In each round six writers store distinct values under one name; the jthreads join when the
    // inner block ends, so all writes have finished before the read.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::set<std::string> values;
        std::vector<std::string> errors(6);
        {
            std::vector<std::jthread> writers;
            for (int i = 0; i < 6; ++i) {
                auto value = "value " + std::to_string(round) + "/" + std::to_string(i);
                values.insert(value);
                // Each thread writes only its own slot of errors, so no two threads touch the same
                // element.
                writers.emplace_back([&, i, value] { errors[i] = text_of(store.write("shared", value)); });
            }
        }
        for (const auto& error : errors)
            EXPECT_EQ(error, "");
        auto read = store.read("shared");
        ASSERT_TRUE(read) << read.error().text();
        ASSERT_TRUE(read->has_value());
        // The stored value must be one of the six whole values, and the single folder entry shows
        // that no temporary file was left.
        EXPECT_TRUE(values.contains(**read)) << **read;
        EXPECT_EQ(test::entries(store.account_dir()), std::vector<std::string> { core::sha256_hex("shared") });
    }
}

TEST(SecureStorage, IsAvailableWithAnUnlockedKeyring)
{
    Store store;
    auto probed = core::block_on(probe_secure_storage());
    EXPECT_TRUE(probed) << probed.error().text();
    EXPECT_TRUE(checked_secure_storage());
    EXPECT_FALSE(fs::exists(store.root())) << "the check creates nothing on disk";

    // The status converts to a plain JSON boolean.
    EXPECT_EQ(is_secure_storage_available(SecureStorageStatus { true }), core::Json(true));
}

TEST(SecureStorage, IsUnavailableWithoutASecretService)
{
    TempDir runtime;
    // The child gets an environment without a Secret Service, with its runtime folder inside the
    // temporary directory.
    auto child = test::run_in_child("NoSecretService", test::without_secret_service(runtime.path().string()));
    EXPECT_EQ(child.exit_code, 0) << child.output;
}

TEST(InChild, NoSecretService)
{
    ZELVO_CHILD_ONLY();
    Store store;
    auto probed = core::block_on(probe_secure_storage());
    ASSERT_FALSE(probed);
    EXPECT_TRUE(probed.error().text().starts_with("secure storage is unavailable: no Secret Service is running ("))
        << probed.error().text();
    EXPECT_FALSE(checked_secure_storage());

    auto written = store.write("token", "v");
    ASSERT_FALSE(written);
    // Both the write error and the later read error wrap the probe's own unavailability text,
    // behind "could not encrypt secret: " and "could not decrypt secret: " respectively.
    EXPECT_EQ(written.error().text(), "could not encrypt secret: " + probed.error().text());
    // The failed encryption leaves no file behind.
    EXPECT_FALSE(fs::exists(store.file("token")));

    // A file from an earlier session cannot be opened either.
    test::write_test_file(store.file("token"), std::string(1, '\x01') + std::string(60, 'x'));
    auto read = store.read("token");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "could not decrypt secret: " + probed.error().text());

    EXPECT_EQ(is_secure_storage_available(SecureStorageStatus { checked_secure_storage() }), core::Json(false));
}

TEST(SecretStore, WithoutAQueueFolderReadsFailAndDeletesReport)
{
    auto child = test::run_in_child("NoQueueFolder");
    EXPECT_EQ(child.exit_code, 0) << child.output;
}

TEST(InChild, NoQueueFolder)
{
    ZELVO_CHILD_ONLY();
    // This process never sets the pending-deletes folder.
    TempDir local;
    ScopedEnv env("LOCALAPPDATA", local.path().c_str());
    AccountSecretStore store(id("acct"));
    // Writing does not need the queue folder, so it succeeds.
    ASSERT_TRUE(core::block_on(store.write_secret("token", core::SecretBytes::copy_of("v"))));
    auto read = core::block_on(store.read_secret("token"));
    ASSERT_FALSE(read);
    // Reading consults the queue, so without a folder it fails.
    EXPECT_EQ(read.error().text(), "could not check for withdrawn credentials");

    auto file = local.path() / kAppId / "secrets" / core::sha256_hex("acct") / core::sha256_hex("token");
    fs::remove(file);
    test::write_test_file(file / "obstacle", "x");
    auto erased = core::block_on(store.delete_secret("token"));
    ASSERT_FALSE(erased);
    // The delete fails with the plain delete error, without the deferral part seen in the other
    // tests, and no queue path comes into being.
    EXPECT_EQ(erased.error().text(), "could not delete secret: Is a directory");
    EXPECT_EQ(pending_deletes_path(), std::nullopt);
}

TEST(SecretStore, ThePendingDeletesFolderIsSetOnce)
{
    const auto& first = queue_file();
    // The first call, made through queue_file() above, fixed the folder; this later call leaves
    // the path where it was.
    set_pending_deletes_dir("/somewhere/else");
    EXPECT_EQ(pending_deletes_path(), first);
}

} // namespace
} // namespace zelvo::tools::auth
