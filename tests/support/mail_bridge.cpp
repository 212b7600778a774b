/*
 * Reads the mail bridge fixture's settings once from the env file in its state folder. It gives
 * tests users, Maildir folders and seeded messages on disk, and decodes the SMTP peer's recorded
 * sessions from JSON files into SmtpRecord values filtered by recipient. Directories and message
 * files made for the bridge are handed to the fixture's mail user, and new directories are made
 * owner-only.
 */
#include "support/mail_bridge.h"

#include "core/crypto.h"
#include "core/json.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo::test {

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> read_env_file(const fs::path& file)
{
    // Parses KEY=VALUE lines, splitting at the first '=' so values may contain '='. Lines without
    // one are skipped, a repeated key keeps its last value, and a missing file yields an empty
    // map.
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

} // namespace

const MailBridge& MailBridge::fixture()
{
    // Built once by the static initialiser. A missing variable or an empty env file leaves it
    // empty, so every call then throws. A missing key or a non-numeric port throws from at or stoi
    // during that call.
    static const std::optional<MailBridge> bridge = []() -> std::optional<MailBridge> {
        const char* state = std::getenv("ZV_MAIL_BRIDGE_STATE");
        if (!state)
            return std::nullopt;
        auto values = read_env_file(fs::path(state) / "bridge.env");
        if (values.empty())
            return std::nullopt;
        MailBridge bridge;
        auto port = [&](const char* key) { return static_cast<std::uint16_t>(std::stoi(values.at(key))); };
        bridge.m_imap_tls_port = port("IMAP_TLS_PORT");
        bridge.m_imap_starttls_port = port("IMAP_STARTTLS_PORT");
        bridge.m_smtp_tls_port = port("SMTP_TLS_PORT");
        bridge.m_smtp_starttls_port = port("SMTP_STARTTLS_PORT");
        bridge.m_smtp_ascii_only_port = port("SMTP_ASCII_ONLY_PORT");
        bridge.m_certificate = values.at("CERT");
        bridge.m_users = values.at("USERS_DIR");
        bridge.m_homes = values.at("HOMES_DIR");
        bridge.m_records = values.at("RECORDS_DIR");
        bridge.m_mail_uid = static_cast<unsigned>(std::stoul(values.at("MAIL_UID")));
        bridge.m_mail_gid = static_cast<unsigned>(std::stoul(values.at("MAIL_GID")));
        return bridge;
    }();
    if (!bridge)
        throw std::runtime_error("the test mail bridge is not running (ctest starts it as this program's fixture; "
                                 "ZV_MAIL_BRIDGE_STATE names its state folder)");
    return *bridge;
}

std::string MailBridge::add_user(std::string_view prefix, std::string_view password) const
{
    static std::atomic<unsigned> counter { 0 };
    auto random = core::random_bytes(4);
    EXPECT_TRUE(random);
    // The pid, a per-process counter and four random bytes keep names apart across test programs
    // and cases, e.g. "imap-4242-3-" followed by eight hex digits.
    const std::string name = std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)
        + "-" + core::hex_lower(random ? *random : std::string());
    const auto file = m_users / name;
    // The file is written under a .tmp name and renamed into place, so the users folder never
    // shows a half-written entry. The password is stored base64-encoded under {PLAIN.BASE64}, so
    // any of its bytes survive the line format.
    write_test_file(file.string() + ".tmp", name + ":{PLAIN.BASE64}" + core::base64_encode(password) + "\n");
    fs::rename(file.string() + ".tmp", file);
    return name;
}

void MailBridge::give_to_mail_user(const fs::path& path) const
{
    // The mail processes run as the fixture's mail user (not root, which Dovecot refuses); as that same user
    // this changes nothing.
    if (::chown(path.c_str(), m_mail_uid, m_mail_gid) != 0)
        ADD_FAILURE() << "chown " << path << " failed";
}

fs::path MailBridge::folder_path(const std::string& user, const std::string& folder) const
{
    // "" maps to the Maildir itself (INBOX), and "Parent.Child" maps to Maildir/.Parent.Child.
    // Each missing directory on the way, cur, new and tmp included, is created owner-only and
    // given to the mail user; existing ones are left untouched.
    const auto home = m_homes / user;
    const auto maildir = home / "Maildir";
    auto path = folder.empty() ? maildir : maildir / ("." + folder);
    for (const auto& dir : { home, maildir, path, path / "cur", path / "new", path / "tmp" }) {
        if (fs::exists(dir))
            continue;
        fs::create_directory(dir);
        fs::permissions(dir, fs::perms::owner_all);
        give_to_mail_user(dir);
    }
    return path;
}

void MailBridge::create_folder(const std::string& user, const std::string& folder) const
{
    folder_path(user, folder);
}

void MailBridge::seed_message(const std::string& user, const std::string& folder, std::string_view message,
    std::chrono::system_clock::time_point received, bool seen) const
{
    static std::atomic<unsigned> counter { 0 };
    const auto path = folder_path(user, folder);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(received.time_since_epoch()).count();
    // A Maildir name in cur with the ":2," info suffix, where "S" marks it Seen: e.g.
    // "100.P42Q7.seed:2,S" for a seen message received 100 s after the epoch.
    const auto name = std::to_string(seconds) + ".P" + std::to_string(::getpid()) + "Q" + std::to_string(++counter)
        + ".seed:2," + (seen ? "S" : "");
    const auto file = path / "cur" / name;
    write_test_file(file, message);
    give_to_mail_user(file);
    // Dovecot takes a Maildir message's received date (INTERNALDATE) from the file's modification time.
    const struct timespec times[2] = { { seconds, 0 }, { seconds, 0 } };
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0)
        ADD_FAILURE() << "utimensat " << file << " failed";
}

std::vector<SmtpRecord> MailBridge::records_for(std::string_view recipient) const
{
    std::vector<fs::path> files;
    // Dot-files are skipped, and the rest are read in file-name order.
    for (const auto& entry : fs::directory_iterator(m_records))
        if (entry.path().filename().string().front() != '.')
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<SmtpRecord> records;
    for (const auto& file : files) {
        auto json = core::parse_strict_json(read_test_file(file));
        // A file that is not strict JSON fails the test, but the remaining files are still read.
        if (!json) {
            ADD_FAILURE() << file << ": " << json.error().text();
            continue;
        }
        SmtpRecord record;
        record.rcpt_to = (*json)["rcpt_to"].get<std::vector<std::string>>();
        if (std::find(record.rcpt_to.begin(), record.rcpt_to.end(), recipient) == record.rcpt_to.end())
            continue;
        // A mail_from that is not a string becomes the empty string.
        record.mail_from = (*json)["mail_from"].is_string() ? (*json)["mail_from"].get<std::string>() : "";
        record.commands = (*json)["commands"].get<std::vector<std::string>>();
        record.smtp_utf8 = (*json)["smtp_utf8"].get<bool>();
        auto data = core::base64_decode((*json)["data_base64"].get<std::string>());
        EXPECT_TRUE(data);
        record.data = data ? *data : std::string();
        records.push_back(std::move(record));
    }
    return records;
}

} // namespace zelvo::test
