#pragma once
// Our IMAP client for the mail bridge: an authenticated session over TLS, and the few commands the mail tools
// send, in the order they send them. No CAPABILITY is asked; nothing is cached between sessions.
//
// Deadlines: every step runs under its own deadline (Timing::step), counted from the step's start. A step that
// fails or times out leaves the session unusable (later commands fail at once); the caller drops it, which
// closes the connection without LOGOUT.
//
// Errors of the commands after connect: kind Timeout when the step's deadline passed, else kind Message with the
// client's description: "the server answered NO: {text}" (or BAD), "the server closed the connection" (with the
// text of its BYE when it sent one), "could not parse the server's response", "response too large", or the
// socket's text. The caller puts them into its own sentences.
//
// Threads: a session belongs to the task that awaits it; one command at a time.

#include "core/result.h"
#include "core/runtime.h"
#include "mail/connection_settings.h"
#include "mail/imap_protocol.h"
#include "mail/stream.h"
#include "mail/timing.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::mail {

// How many bytes of a message one read fetches: BODY.PEEK[]<0.1048576>.
inline constexpr std::uint32_t kMessageFetchBytes = 1048576;

// What one UID FETCH asks for: the uids (written into the set in this order) and the body item.
struct FetchRequest {
    enum class Body {
        Header, // BODY.PEEK[HEADER]: for summaries
        Message, // BODY.PEEK[]<0.message_bytes>: the start of the whole message
    };
    std::vector<std::uint32_t> uids;
    Body body { Body::Header };
    std::uint32_t message_bytes { kMessageFetchBytes };
};

class ImapSession {
public:
    // Opens an authenticated session on 127.0.0.1:`port`, each step under its own deadline:
    //   TLS from the first byte: TCP, handshake, greeting, LOGIN;
    //   STARTTLS: TCP, greeting, STARTTLS, handshake, LOGIN (no second greeting).
    // Any response counts as the greeting. The key check runs right after the handshake, before LOGIN. Username
    // and password go as quoted strings, or as literals when they hold bytes outside ASCII.
    // Errors (kind Message), the user's own sentences:
    //   "IMAP connection timed out; make sure Korvan Mail Bridge is running"; "IMAP TLS handshake timed out";
    //   "IMAP greeting timed out"; "Bridge closed the IMAP connection before its greeting";
    //   "IMAP STARTTLS timed out"; "IMAP login timed out";
    //   "could not initialize TLS protocol versions: {}";
    //   describe_connection_failure (failure.h) with the label "IMAP" (TCP, reading the greeting, a different
    //   key: kDifferentCertificate), "IMAP TLS" (handshake, e.g. a certificate that does not name 127.0.0.1),
    //   "IMAP STARTTLS" (refused, or bytes received after its OK and before the handshake) or "IMAP login".
    static core::Task<Result<std::unique_ptr<ImapSession>>> connect(ConnectionSettings settings);

    ImapSession(const ImapSession&) = delete;
    ImapSession& operator=(const ImapSession&) = delete;
    ~ImapSession();

    // The SHA-256 of the bridge's public key (see BridgeStream::key_sha256).
    const std::string& key_sha256() const;

    // NOOP, one deadline.
    core::Task<Result<void>> noop();

    // LIST "" *: one deadline for sending the command, a new one for collecting the entries. The entries in the
    // server's order.
    core::Task<Result<std::vector<ListEntry>>> list();

    // SELECT with the mailbox name as a string, one deadline.
    core::Task<Result<void>> select(std::string mailbox);

    // UID SEARCH with the criteria; "CHARSET UTF-8" goes first when a string among them holds bytes outside
    // ASCII (those go as literals). One deadline for the command and its results. The uids as the server listed
    // them, over all its SEARCH responses.
    core::Task<Result<std::vector<std::uint32_t>>> uid_search(std::vector<ImapArg> criteria);

    // UID FETCH in two steps, each with its own deadline: sending the command, then collecting its responses.
    // The items are UID FLAGS RFC822.SIZE INTERNALDATE and the request's body item (BODY.PEEK leaves \Seen
    // unchanged). Only responses that carry a uid of the request are kept, in the order received (a flag update
    // the server pushes for another message is left out). A literal longer than a message fetch asked for fails
    // with "response too large" at once, before its bytes are read.
    core::Task<Result<void>> send_uid_fetch(FetchRequest request);
    core::Task<Result<std::vector<FetchResponse>>> read_fetch_responses();

    // LOGOUT, waiting for its completion within one deadline. The session is done afterwards in every case.
    core::Task<Result<void>> logout();

private:
    struct Pending {
        std::string tag;
        ReadBudget budget;
        std::optional<std::size_t> literal_limit;
        std::vector<std::uint32_t> uids;
    };
    ImapSession(std::unique_ptr<BridgeStream> stream, Timing timing);

    core::Task<Result<std::optional<std::string>>> read_greeting();
    core::Task<Result<void>> start_tls();
    core::Task<Result<void>> login(std::string username, core::SecretBytes password);

    // Sends one command (waiting for the continuation request before each literal) and records it as pending.
    core::Task<Result<void>> send(std::string_view name, const std::vector<ImapArg>& args, bool secret = false,
        std::optional<std::size_t> literal_limit = std::nullopt);
    // Reads the pending command's responses up to its completion, handing each untagged one to `on_response`.
    core::Task<Result<void>> collect(std::function<void(ImapResponse&)> on_response);
    // send, then collect, under one deadline.
    core::Task<Result<void>> run(
        std::string_view name, std::vector<ImapArg> args, std::function<void(ImapResponse&)> on_response = {});
    core::Task<Result<ImapResponse>> next_response();
    // One response with its literals, as parse_imap_response takes it; none when the server closed the
    // connection before its first byte.
    core::Task<Result<std::optional<std::string>>> read_raw_response(
        ReadBudget& budget, std::optional<std::size_t> literal_limit);

    // Runs `task` under the step deadline; any failure leaves the session unusable.
    template <class T> core::Task<Result<T>> step(core::Task<Result<T>> task);
    Result<void> usable() const;
    Error closed_error() const;

    std::unique_ptr<BridgeStream> m_stream;
    Timing m_timing;
    std::uint64_t m_next_tag { 1 };
    std::optional<Pending> m_pending;
    std::optional<std::string> m_bye;
    bool m_broken { false };
};

} // namespace zelvo::mail
