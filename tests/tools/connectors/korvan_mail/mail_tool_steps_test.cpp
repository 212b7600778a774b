// The mail tools' calls against scripted loopback peers that play the bridge: each step after the way in fails
// with its own sentence (a silent peer with that step's time-out text, a refusal or an oversized reply with the
// step's failure text), a message that cannot be rendered gets the read texts, and a name that is not one of the
// five tools never opens a connection.

#include "support/free_port.h"
#include "support/mail/fake_peer.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"
#include "support/tools/password_store.h"
#include "support/tools/scripted_connector.h"
#include "tools/connectors/korvan_mail/korvan_mail_config.h"
#include "tools/connectors/korvan_mail/korvan_mail_connector.h"
#include "tools/connectors/korvan_mail/mail_tool_calls.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::tools::connectors::korvan_mail {
namespace {

using core::Json;
using mail::test::bridge_certificate;
using mail::test::FakePeer;
using mail::test::PeerConnection;

// The tag of a command line ("A3 SELECT …" gives "A3").
std::string tag_of(const std::string& line)
{
    return line.substr(0, line.find(' '));
}

constexpr std::string_view kSilent = "<silent>";

// A bridge that lets the client in (TLS from the start, greeting, LOGIN accepted), then answers each command in
// turn with the next of `answers` ("{tag}" stands for the command's tag). An answer ending in kSilent sends what
// comes before it and then says nothing more, waiting for the client to leave. After the last answer it answers
// LOGOUT.
FakePeer::Script answering(std::vector<std::string> answers)
{
    return [answers = std::move(answers)](PeerConnection& peer) {
        peer.start_tls();
        peer.send("* OK test bridge ready\r\n");
        peer.send(tag_of(peer.read_line()) + " OK Logged in\r\n");
        for (auto answer : answers) {
            const auto command = peer.read_line();
            for (auto at = answer.find("{tag}"); at != std::string::npos; at = answer.find("{tag}"))
                answer.replace(at, 5, tag_of(command));
            const bool silent = answer.ends_with(kSilent);
            if (silent)
                answer.resize(answer.size() - kSilent.size());
            if (!answer.empty())
                peer.send(answer);
            if (silent) {
                peer.hold();
                return;
            }
        }
        peer.send("* BYE Logging out\r\n" + tag_of(peer.read_line()) + " OK Logout completed\r\n");
        peer.hold();
    };
}

// Mail connectors of one account, each set up for a bridge whose IMAP port a case names and whose key is the fake
// peers' certificate. Their settings file is never read or written by the tools.
struct MailAccount {
    std::shared_ptr<KorvanMailConnector> connector(std::uint16_t imap_port, mail::Timing timing) const
    {
        KorvanMailConfig config { .username = "user@example.com",
            .imap_port = imap_port,
            .smtp_port = 25,
            .imap_security = BridgeSecurity::Tls,
            .smtp_security = BridgeSecurity::Tls,
            .imap_certificate_sha256 = bridge_certificate().key_sha256,
            .smtp_certificate_sha256 = bridge_certificate().key_sha256 };
        return std::make_shared<KorvanMailConnector>(
            std::make_shared<test::PasswordStore>(std::string(kPasswordSecret), "secret"),
            korvan_mail_config_store(live.app(), account::validate_account_id("acct-1").value()), std::move(config),
            auth::CredentialState::Present, timing);
    }

    test::TempDir home;
    test::ScopedEnv config_home { "XDG_CONFIG_HOME", (home.path() / "config").c_str() };
    test::LiveApp live;
};

ToolResult<Json> call(const KorvanMailConnector& connector, std::string tool, Json input)
{
    return test::await_call(run_mail_tool(connector, std::move(tool), std::move(input)));
}

std::string error_of(const ToolResult<Json>& outcome)
{
    return outcome ? "(success: " + outcome->dump() + ")" : outcome.error().message();
}

const std::string kSelected = "* 3 EXISTS\r\n{tag} OK [READ-WRITE] Select completed\r\n";
const std::string kFound = "* SEARCH 5\r\n{tag} OK Search completed\r\n";

// A FETCH of message 5 whose data is `bytes` (a BODY[]<0> literal), and its tagged OK.
std::string fetched_message(const std::string& bytes)
{
    return "* 1 FETCH (UID 5 FLAGS () BODY[]<0> {" + std::to_string(bytes.size()) + "}\r\n" + bytes
        + ")\r\n{tag} OK Fetch completed\r\n";
}

TEST(MailToolSteps, EachStepFailsWithItsOwnSentence)
{
    struct Case {
        const char* name;
        const char* tool;
        Json input;
        std::vector<std::string> answers;
        std::string error;
    };
    const Json read = { { "uid", 5 } };
    // A first line of a megabyte that never ends: no header the parser can take, exactly as much as was asked for.
    const std::string unparsable_megabyte(1048576, 'x');
    const Case cases[] = {
        { "LIST unanswered", "list_mailboxes", Json::object(), { std::string(kSilent) },
            "execution failed: listing mailboxes timed out" },
        { "LIST refused", "list_mailboxes", Json::object(), { "{tag} NO [SERVERBUG] cannot list\r\n" },
            "execution failed: listing mailboxes failed: the server answered NO: [SERVERBUG] cannot list" },
        { "SELECT unanswered", "list_messages", Json::object(), { std::string(kSilent) },
            "execution failed: selecting mailbox timed out" },
        { "SELECT of a mailbox that does not exist", "search_messages", { { "mailbox", "Nope" } },
            { "{tag} NO [NONEXISTENT] Mailbox doesn't exist: Nope\r\n" },
            "execution failed: could not select mailbox: the server answered NO: [NONEXISTENT] Mailbox doesn't "
            "exist: Nope" },
        { "UID SEARCH unanswered", "list_messages", Json::object(), { kSelected, std::string(kSilent) },
            "execution failed: mail search timed out" },
        { "UID SEARCH refused", "search_messages", { { "text", "x" } },
            { kSelected, "{tag} BAD [CLIENTBUG] Invalid search\r\n" },
            "execution failed: mail search failed: the server answered BAD: [CLIENTBUG] Invalid search" },
        { "header FETCH unanswered", "list_messages", Json::object(), { kSelected, kFound, std::string(kSilent) },
            "execution failed: reading message headers timed out" },
        { "a header literal past the reply limit", "search_messages", Json::object(),
            { kSelected, kFound, "* 1 FETCH (UID 5 BODY[HEADER] {67108865}\r\n" + std::string(kSilent) },
            "execution failed: reading message headers failed: response too large" },
        { "message FETCH unanswered", "read_message", read, { kSelected, std::string(kSilent) },
            "execution failed: reading message timed out" },
        { "a message literal longer than the part asked for", "read_message", read,
            { kSelected, "* 1 FETCH (UID 5 BODY[]<0> {1048577}\r\n" + std::string(kSilent) },
            "execution failed: reading message failed: response too large" },
        { "a whole fetched part that does not parse", "read_message", read,
            { kSelected, fetched_message(unparsable_megabyte) },
            "execution failed: message is larger than 1048576 bytes and the retrieved part could not be parsed" },
        { "a short message that does not parse", "read_message", read,
            { kSelected, fetched_message(unparsable_megabyte.substr(1)) },
            "execution failed: message not found or could not be parsed" },
        { "no such message", "read_message", read, { kSelected, "{tag} OK Fetch completed\r\n" },
            "execution failed: message not found or could not be parsed" },
    };
    // The way in shares the step deadline, so it is long enough for a loaded machine to get through TLS and LOGIN;
    // the cases run side by side, so the silent ones wait for it together.
    const mail::Timing timing { std::chrono::seconds(1) };
    MailAccount account;
    std::vector<std::future<std::string>> outcomes;
    for (const auto& c : cases) {
        outcomes.push_back(std::async(std::launch::async, [&account, &c, timing] {
            FakePeer peer(answering(c.answers), bridge_certificate(), false);
            return error_of(call(*account.connector(peer.port(), timing), c.tool, c.input));
        }));
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        EXPECT_EQ(outcomes[i].get(), cases[i].error) << cases[i].name;
}

// Tool names are exact: another case is another name, and it fails before the bridge is asked.
TEST(MailToolSteps, ANameThatIsNotOneOfTheFiveIsAnUnknownTool)
{
    MailAccount account;
    const auto connector = account.connector(zelvo::test::free_port(), mail::Timing {});
    for (const std::string name : { "List_Mailboxes", "SEND_EMAIL", "read_messages", "" }) {
        auto outcome = call(*connector, name, Json::object());
        ASSERT_FALSE(outcome) << name;
        EXPECT_EQ(outcome.error().kind(), ToolErrorKind::UnknownTool) << name;
        EXPECT_EQ(outcome.error().message(), "unknown tool: " + name);
        EXPECT_FALSE(connector->offers_tool(name)) << name;
    }
    for (const std::string name :
        { "list_mailboxes", "list_messages", "search_messages", "read_message", "send_email" })
        EXPECT_TRUE(connector->offers_tool(name)) << name;
}

} // namespace
} // namespace zelvo::tools::connectors::korvan_mail
