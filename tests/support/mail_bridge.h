#pragma once
// The test mail bridge of a test program (Dovecot and the SMTP peer, started by support/mail_bridge.sh as the
// program's ctest fixture), as its cases see it: its ports and certificate, users of their own, messages seeded
// into their Maildirs and the messages the SMTP peer accepted.
//
// Cases share the bridge, so each works with users of its own (add_user makes a unique name); nothing a case
// does is seen by another.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::test {

// One message the SMTP peer accepted.
struct SmtpRecord {
    std::string mail_from; // the envelope's addresses, their domains decoded from IDNA
    std::vector<std::string> rcpt_to;
    std::vector<std::string> commands; // the MAIL and RCPT lines exactly as the client sent them
    bool smtp_utf8 { false }; // MAIL carried the SMTPUTF8 parameter
    std::string data; // exactly as received after the DATA command, dot-stuffing undone
};

class MailBridge {
public:
    // The bridge of this program's fixture (the environment variable ZV_MAIL_BRIDGE_STATE names its state
    // folder). Throws (failing the calling test) when the fixture is not running.
    static const MailBridge& fixture();

    std::uint16_t imap_tls_port() const { return m_imap_tls_port; }
    std::uint16_t imap_starttls_port() const { return m_imap_starttls_port; }
    std::uint16_t smtp_tls_port() const { return m_smtp_tls_port; }
    std::uint16_t smtp_starttls_port() const { return m_smtp_starttls_port; }
    // TLS from the first byte, without SMTPUTF8 among the server's extensions (the other two offer it).
    std::uint16_t smtp_ascii_only_port() const { return m_smtp_ascii_only_port; }
    const std::filesystem::path& certificate() const { return m_certificate; }

    // A new user named `prefix` with a unique ending, logging in with `password` (any bytes but CR and LF).
    // Returns the user name; its address is the name "@bridge.test".
    std::string add_user(std::string_view prefix, std::string_view password) const;

    // Puts a message into a folder of the user's Maildir ("" for INBOX, else a Maildir++ name such as
    // "Parent.Child") with `received` as its INTERNALDATE. Folders that do not exist yet are made.
    void seed_message(const std::string& user, const std::string& folder, std::string_view message,
        std::chrono::system_clock::time_point received, bool seen = false) const;

    // Makes a folder without messages (a Maildir++ name; its parents stay without a folder of their own).
    void create_folder(const std::string& user, const std::string& folder) const;

    // The messages the SMTP peer accepted with `recipient` among the envelope's recipients, oldest first.
    std::vector<SmtpRecord> records_for(std::string_view recipient) const;

private:
    MailBridge() = default;
    std::filesystem::path folder_path(const std::string& user, const std::string& folder) const;
    void give_to_mail_user(const std::filesystem::path& path) const;

    std::uint16_t m_imap_tls_port { 0 };
    std::uint16_t m_imap_starttls_port { 0 };
    std::uint16_t m_smtp_tls_port { 0 };
    std::uint16_t m_smtp_starttls_port { 0 };
    std::uint16_t m_smtp_ascii_only_port { 0 };
    std::filesystem::path m_certificate;
    std::filesystem::path m_users;
    std::filesystem::path m_homes;
    std::filesystem::path m_records;
    unsigned m_mail_uid { 0 };
    unsigned m_mail_gid { 0 };
};

} // namespace zelvo::test
