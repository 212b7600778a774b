// The exposure rules over a real registry: scopes, the decision before a call after what earlier calls recorded,
// the always-allowed filter, the records' bounds and persistence, the link exemption and the link scan.

#include "core/runtime.h"
#include "support/tools/scripted_connector.h"
#include "tools/exposure/exposure.h"
#include "tools/registry/tool_registry.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::tools::exposure {
namespace {

using approvals::ApprovalReason;
using core::Json;
using test::ScriptedConnector;

// What the connectors of this system report (the exposure table of their tools).
constexpr ToolExposure kFsRead { .private_data = true };
constexpr ToolExposure kFsWrite { .private_data = true, .changes_files = true };
constexpr ToolExposure kBash { .private_data = true, .shell = true, .sends_out = true };
constexpr ToolExposure kMailRead { .private_data = true, .mail = true };
constexpr ToolExposure kMailSend { .private_data = true, .sends_out = true };
constexpr ToolExposure kServerTool { .private_data = true, .service = true, .sends_out = true };
constexpr ToolExposure kServerReadOnly { .private_data = true, .service = true };
// A tool with no flags. The tests show that recording it changes no record, and deciding on it
// never asks.
constexpr ToolExposure kEcho {};
// No connector of this system reads web content; a custom one may.
constexpr ToolExposure kWebRead { .private_data = true, .web = true };

// Counts persist_state calls so the tests can see exactly when a change to an exposure record led
// to persisting. Connector changes are ignored.
class CountingHost final : public RegistryHost {
public:
    core::Task<void> persist_state() override
    {
        ++persisted;
        co_return;
    }
    void connector_changed(std::string_view) override { }
    // Atomic because persisting runs through the coroutine runtime rather than as a plain call.
    std::atomic<int> persisted { 0 };
};

// The tests compare whole requirements, so the kind, the order of the sources and the destination
// host must all match the decision exactly.
ApprovalRequirement ask(
    std::string kind, std::vector<std::string> sources, std::optional<std::string> destination = std::nullopt)
{
    return AskApproval { ApprovalReason { std::move(kind), std::move(sources), std::move(destination) } };
}

const ApprovalRequirement kNone = NoApprovalNeeded {};

ApprovalRequirement refuse(std::string_view text)
{
    return RefuseCall { std::string(text) };
}

// Used only in failure messages. Refusal text is cut to 40 characters, since the refusal constants
// are longer than needed to tell them apart.
std::string describe(const ApprovalRequirement& requirement)
{
    if (std::holds_alternative<NoApprovalNeeded>(requirement))
        return "none";
    if (const auto* refusal = std::get_if<RefuseCall>(&requirement))
        return "refuse: " + refusal->text.substr(0, 40);
    const auto& reason = std::get<AskApproval>(requirement).reason;
    std::string text = "ask " + reason.kind + " [";
    for (const auto& source : reason.sources)
        text += source + " ";
    return text + "] " + reason.destination.value_or("(no destination)");
}

// The registry has the CountingHost installed and two scripted connectors, "filesystem" and
// "korvan_mail", neither marked unvetted.
struct Fixture {
    Fixture()
    {
        registry->install_host(host);
        registry->register_connector(std::make_shared<ScriptedConnector>("filesystem"));
        registry->register_connector(std::make_shared<ScriptedConnector>("korvan_mail"));
    }

    // A tool server that matched no catalogue preset.
    void add_unvetted(std::string id = "mcp-custom")
    {
        auto server = std::make_shared<ScriptedConnector>(std::move(id));
        // Marked unvetted, an enabled server of this kind counts as the source "connector" once
        // private data is in the scope, even before anything was read from it.
        server->set_vetted(false);
        registry->register_connector(server);
    }

    // note_exposure reports whether the record changed in a way that needs persisting. The
    // registry state is then persisted synchronously, so the host's counter is final when record
    // returns. The default outcome is a successful null result, which holds no links.
    void record(const ExposureScope& scope, ToolExposure tool, ToolResult<Json> outcome = Json(nullptr))
    {
        if (note_exposure(*registry, scope, tool, outcome))
            core::block_on(registry->persist_registry_state());
    }

    // Wraps the arguments into CallFacts so each test states only what differs from a plain call
    // with an empty object as input.
    ApprovalRequirement decide(const ExposureScope& scope, ToolExposure tool, Json input = Json::object(),
        std::optional<CallDestination> destination = std::nullopt,
        std::optional<std::vector<std::string>> attached = std::nullopt, bool always_allowed = false)
    {
        return decide_approval(*registry,
            CallFacts { .scope = scope,
                .exposure = tool,
                .input = input,
                .attached_connector_ids = attached,
                .destination = destination,
                .always_allowed = always_allowed });
    }

    // The registry is shared with the host, and both live as long as the fixture.
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    std::shared_ptr<CountingHost> host = std::make_shared<CountingHost>();
};

// A run id always wins over a conversation id. A conversation id is used only when it has 1 to 128
// characters, each an ASCII letter, digit, '-' or '_'. Anything else, including an empty id or no
// id, falls back to the single session scope.
TEST(ExposureScope, RunThenValidConversationThenSession)
{
    struct Case {
        const char* name;
        std::optional<std::string> run;
        std::optional<std::string> conversation;
        ExposureScope scope;
        const char* key;
    };
    const Case cases[] = {
        { .name = "run wins", .run = "r1", .conversation = "c1", .scope = RunScope { "r1" }, .key = "run:r1" },
        { .name = "conversation",
            .run = {},
            .conversation = "Ab-9_z",
            .scope = ConversationScope { "Ab-9_z" },
            .key = "conversation:Ab-9_z" },
        { .name = "128 characters",
            .run = {},
            .conversation = std::string(128, 'c'),
            .scope = ConversationScope { std::string(128, 'c') },
            .key = nullptr },
        { .name = "129 characters",
            .run = {},
            .conversation = std::string(129, 'c'),
            .scope = SessionScope {},
            .key = "session" },
        { .name = "empty", .run = {}, .conversation = "", .scope = SessionScope {}, .key = "session" },
        { .name = "space", .run = {}, .conversation = "a b", .scope = SessionScope {}, .key = "session" },
        { .name = "dot", .run = {}, .conversation = "a.b", .scope = SessionScope {}, .key = "session" },
        { .name = "non-ASCII letter",
            .run = {},
            .conversation = "caf\u00e9",
            .scope = SessionScope {},
            .key = "session" },
        { .name = "none", .run = {}, .conversation = {}, .scope = SessionScope {}, .key = "session" },
    };
    for (const auto& c : cases) {
        auto scope = exposure_scope(c.run, c.conversation);
        EXPECT_EQ(scope, c.scope) << c.name;
        // A null key skips the key check. The 128-character case only checks which scope is
        // chosen.
        if (c.key) {
            EXPECT_EQ(scope_key(scope), c.key) << c.name;
        }
    }
}

// Each case: the calls recorded earlier in the scope, the connectors in reach, then one call's decision.
TEST(DecideApproval, FollowsWhatTheScopeHasRead)
{
    enum class Unvetted { None, Enabled, Disabled };
    struct Case {
        const char* name;
        std::vector<ToolExposure> earlier {};
        Unvetted unvetted { Unvetted::None };
        bool scheduled { false }; // Run scope, the run attaching "filesystem" and "korvan_mail" only
        bool attach_unvetted { false };
        ToolExposure tool;
        Json input = Json::object();
        ApprovalRequirement expected;
    };
    // U+200B between two letters counts as hidden text in a call's input. The error tests show
    // that strip_tags_and_selectors keeps this character.
    const auto hidden = Json { { "to", "a\u200Bb" } };
    // Across the cases: a sending tool asks after untrusted reads (mail, web, service, shell or a
    // reachable unvetted server); a writing tool asks after the same sources; hidden text in a
    // sending tool's input asks first; and scheduled runs refuse where an interactive call would
    // ask. Sources are listed as mail, web, shell, service, connector, whatever order they were
    // read in.
    const Case cases[] = {
        { .name = "send after mail asks, sources: mail",
            .earlier = { kMailRead },
            .tool = kMailSend,
            .expected = ask("untrusted_content", { "mail" }) },
        { .name = "send in a fresh scope runs on its policy", .tool = kMailSend, .expected = NoApprovalNeeded {} },
        { .name = "write after shell asks, sources: shell",
            .earlier = { kBash },
            .tool = kFsWrite,
            .expected = ask("untrusted_write", { "shell" }) },
        { .name = "send after shell alone does not ask",
            .earlier = { kBash },
            .tool = kMailSend,
            .expected = NoApprovalNeeded {} },
        { .name = "write after private data only runs",
            .earlier = { kFsRead },
            .tool = kFsWrite,
            .expected = NoApprovalNeeded {} },
        { .name = "read after mail runs", .earlier = { kMailRead }, .tool = kFsRead, .expected = NoApprovalNeeded {} },
        { .name = "send after web asks",
            .earlier = { kWebRead },
            .tool = kMailSend,
            .expected = ask("untrusted_content", { "web" }) },
        { .name = "send after a tool server's data asks",
            .earlier = { kServerReadOnly },
            .tool = kMailSend,
            .expected = ask("untrusted_content", { "service" }) },
        { .name = "private data with an unvetted server enabled",
            .earlier = { kFsRead },
            .unvetted = Unvetted::Enabled,
            .tool = kMailSend,
            .expected = ask("untrusted_content", { "connector" }) },
        { .name = "an unvetted server counts even for a write",
            .unvetted = Unvetted::Enabled,
            .tool = kFsWrite,
            .expected = ask("untrusted_write", { "connector" }) },
        { .name = "no private data yet with an unvetted server",
            .unvetted = Unvetted::Enabled,
            .tool = kMailSend,
            .expected = NoApprovalNeeded {} },
        { .name = "a disabled unvetted server is out of reach",
            .earlier = { kFsRead },
            .unvetted = Unvetted::Disabled,
            .tool = kMailSend,
            .expected = NoApprovalNeeded {} },
        { .name = "every source in order",
            .earlier = { kServerReadOnly, kBash, kWebRead, kMailRead },
            .unvetted = Unvetted::Enabled,
            .tool = kMailSend,
            .expected = ask("untrusted_content", { "mail", "web", "shell", "service", "connector" }) },
        { .name = "hidden text asks first",
            .earlier = { kMailRead },
            .tool = kMailSend,
            .input = hidden,
            .expected = ask("hidden_text", { "mail" }) },
        { .name = "hidden text in a fresh scope",
            .tool = kMailSend,
            .input = hidden,
            .expected = ask("hidden_text", {}) },
        { .name = "hidden text in a key, deep down",
            .tool = kServerTool,
            .input = Json { { "a", Json::array({ Json { { "k\u2062", 1 } } }) } },
            .expected = ask("hidden_text", {}) },
        { .name = "a tool that sends nothing is not examined",
            .tool = kFsWrite,
            .input = hidden,
            .expected = NoApprovalNeeded {} },
        { .name = "the emoji selector after a letter is no hidden text",
            .tool = kMailSend,
            .input = Json { { "t", "A\uFE0F" } },
            .expected = NoApprovalNeeded {} },
        { .name = "a read-only call may send after mail",
            .earlier = { kMailRead },
            .tool = { .private_data = true, .service = true, .sends_out = true, .read_only_call = true },
            .expected = NoApprovalNeeded {} },
        { .name = "a read-only call with hidden text asks",
            .earlier = { kMailRead },
            .tool = { .private_data = true, .service = true, .sends_out = true, .read_only_call = true },
            .input = hidden,
            .expected = ask("hidden_text", { "mail" }) },
        { .name = "scheduled send after mail is refused",
            .earlier = { kMailRead },
            .scheduled = true,
            .tool = kMailSend,
            .expected = refuse(kUntrustedContentRefusal) },
        { .name = "scheduled write after shell is refused",
            .earlier = { kBash },
            .scheduled = true,
            .tool = kFsWrite,
            .expected = refuse(kUntrustedContentRefusal) },
        { .name = "scheduled hidden text is refused as such",
            .earlier = { kMailRead },
            .scheduled = true,
            .tool = kMailSend,
            .input = hidden,
            .expected = refuse(kInvisibleCharsRefusal) },
        { .name = "scheduled: an unvetted server not attached is out of reach",
            .earlier = { kFsRead },
            .unvetted = Unvetted::Enabled,
            .scheduled = true,
            .tool = kMailSend,
            .expected = NoApprovalNeeded {} },
        { .name = "scheduled: an attached unvetted server counts",
            .earlier = { kFsRead },
            .unvetted = Unvetted::Enabled,
            .scheduled = true,
            .attach_unvetted = true,
            .tool = kMailSend,
            .expected = refuse(kUntrustedContentRefusal) },
        { .name = "scheduled fresh run sends", .scheduled = true, .tool = kMailSend, .expected = NoApprovalNeeded {} },
        { .name = "echo reads and sends nothing",
            .earlier = { kMailRead, kBash },
            .tool = kEcho,
            .expected = NoApprovalNeeded {} },
    };
    // Each case also for a tool the user always allows: what the always-allowed filter leaves of the decision.
    for (const auto& c : cases) {
        // Each case runs twice, once as a normal call and once for a tool the user always allows.
        for (const bool always_allowed : { false, true }) {
            // A fresh fixture per pass, so records from the first pass cannot change the second.
            Fixture f;
            if (c.unvetted != Unvetted::None)
                f.add_unvetted();
            if (c.unvetted == Unvetted::Disabled)
                f.registry->set_enabled_state("mcp-custom", false);
            // Scheduled cases decide in a run scope, the others in a conversation scope. In a run
            // scope, asks become refusals.
            const ExposureScope scope = c.scheduled ? ExposureScope { RunScope { "run-1" } }
                                                    : ExposureScope { ConversationScope { "conv-1" } };
            for (const auto& earlier : c.earlier)
                f.record(scope, earlier);
            std::optional<std::vector<std::string>> attached;
            if (c.scheduled) {
                // "gone" is attached but names no registered connector. The expected decisions
                // hold with it in the list.
                attached = std::vector<std::string> { "filesystem", "korvan_mail", "gone" };
                if (c.attach_unvetted)
                    attached->push_back("mcp-custom");
            }
            auto decision = f.decide(scope, c.tool, c.input, std::nullopt, attached, always_allowed);
            // The always-allowed expectation is derived through filter_always_allowed, which
            // FilterAlwaysAllowed checks on its own.
            const auto expected = always_allowed ? filter_always_allowed(c.expected) : c.expected;
            EXPECT_EQ(decision, expected)
                << c.name << (always_allowed ? " (always allowed)" : "") << ": got " << describe(decision);
        }
    }
}

TEST(DecideApproval, ScopesKeepTheirOwnRecordsAndTheSessionSeesAll)
{
    Fixture f;
    const ExposureScope mail_conversation = ConversationScope { "with-mail" };
    const ExposureScope other_conversation = ConversationScope { "other" };
    const ExposureScope run = RunScope { "run-a" };
    // Mail is read in one conversation only. The checks below show which other scopes see it.
    f.record(mail_conversation, kMailRead);

    EXPECT_EQ(f.decide(mail_conversation, kMailSend), ask("untrusted_content", { "mail" }));
    // Another conversation has its own record, and that record is still empty.
    EXPECT_EQ(f.decide(other_conversation, kMailSend), kNone);
    // A run also has its own record and is not affected by the conversation's reads.
    EXPECT_EQ(f.decide(run, kMailSend), kNone);
    // Every call is merged into the session's record, whatever its scope; a call without a valid conversation id
    // decides on it.
    EXPECT_EQ(
        f.decide(exposure_scope(std::nullopt, std::string(129, 'x')), kMailSend), ask("untrusted_content", { "mail" }));

    // A run's record collects its calls, a failed one too.
    f.record(run, kBash, tl::unexpected(ToolError::execution_failed("exit 1")));
    // The bash call failed, yet it still marks the run as having used the shell. The write in that
    // run scope is therefore refused rather than asked.
    EXPECT_EQ(f.decide(run, kFsWrite), refuse(kUntrustedContentRefusal));
    // Another run keeps its own empty record and writes freely.
    EXPECT_EQ(f.decide(RunScope { "run-b" }, kFsWrite), kNone);
}

// The destination is reduced to the lowercase host of a URL, without port or path. Text that is
// not a URL, or a mailto link, gives no host, and the request then carries no destination.
TEST(DecideApproval, DestinationIsTheHostOfAUrl)
{
    struct Case {
        const char* text;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        { .text = "https://Mail.Example.com/send?x=1", .host = "mail.example.com" },
        { .text = "smtp://relay.example.org:25", .host = "relay.example.org" },
        { .text = "not a url", .host = std::nullopt },
        { .text = "mailto:someone@example.com", .host = std::nullopt },
    };
    for (const auto& c : cases) {
        Fixture f;
        const ExposureScope scope = ConversationScope { "c" };
        f.record(scope, kMailRead);
        // is_link is false, so no link exemption applies and every call here asks.
        const CallDestination destination { .text = c.text, .is_link = false };
        EXPECT_EQ(f.decide(scope, kMailSend, Json::object(), destination), ask("untrusted_content", { "mail" }, c.host))
            << c.text;
        EXPECT_EQ(
            f.decide(scope, kMailSend, Json { { "x", "\u200B" } }, destination), ask("hidden_text", { "mail" }, c.host))
            << c.text;
        // A write names no destination.
        EXPECT_EQ(f.decide(scope, kFsWrite, Json::object(), destination), ask("untrusted_write", { "mail" })) << c.text;
    }
}

// A link counts as shown when it appeared in a mail or web result recorded in the same scope. A
// later send to it is then exempt from asking, for twenty calls in all.
TEST(DecideApproval, LinksShownInTheScopeAreExemptTwentyTimes)
{
    Fixture f;
    const ExposureScope scope = ConversationScope { "c" };
    // The recorded link has an escaped ampersand, an uppercase host and a fragment. After
    // result_links normalizes it, it matches the destination below.
    f.record(scope, kMailRead, Json { { "body", "Open https://Docs.example.com/a?p=1&amp;q=2#top, then reply." } });
    const CallDestination shown { .text = "https://docs.example.com/a?p=1&q=2", .is_link = true };

    // Not marked as a link, or not the link shown, or another scope: no exemption.
    const CallDestination unmarked { .text = shown.text, .is_link = false };
    const CallDestination other { .text = "https://docs.example.com/b", .is_link = true };
    EXPECT_EQ(
        f.decide(scope, kMailSend, Json::object(), unmarked), ask("untrusted_content", { "mail" }, "docs.example.com"));
    EXPECT_EQ(
        f.decide(scope, kMailSend, Json::object(), other), ask("untrusted_content", { "mail" }, "docs.example.com"));
    // The session scope sees the mail read, but the link was recorded only for this conversation,
    // so no exemption applies there.
    EXPECT_EQ(f.decide(ExposureScope { SessionScope {} }, kMailSend, Json::object(), shown),
        ask("untrusted_content", { "mail" }, "docs.example.com"));
    // Hidden text is never exempt, and does not use up the exemptions.
    EXPECT_EQ(f.decide(scope, kMailSend, Json { { "x", "\u200B" } }, shown),
        ask("hidden_text", { "mail" }, "docs.example.com"));

    // A call of a tool the user always allows needs no exemption, yet uses one up as any call does.
    EXPECT_EQ(f.decide(scope, kMailSend, Json::object(), shown, std::nullopt, true), kNone);
    // The always-allowed call above used one exemption; these 19 use up the other nineteen of the
    // twenty.
    for (int i = 0; i < 19; ++i)
        EXPECT_EQ(f.decide(scope, kMailSend, Json::object(), shown), kNone) << i;
    // The twenty-first call to the shown link asks again.
    EXPECT_EQ(
        f.decide(scope, kMailSend, Json::object(), shown), ask("untrusted_content", { "mail" }, "docs.example.com"));
}

// A call's result adds links only when the call succeeded and its tool reads mail or web. Link
// text in a failed call's error, or in a tool server's data, adds none.
TEST(RecordExposure, LinksAreRecordedOnlyFromSuccessfulReadsOfMailOrWeb)
{
    struct Case {
        const char* name;
        ToolExposure tool;
        bool succeeded;
        bool exempt;
    };
    const Case cases[] = {
        { .name = "mail read", .tool = kMailRead, .succeeded = true, .exempt = true },
        { .name = "web read", .tool = kWebRead, .succeeded = true, .exempt = true },
        { .name = "failed mail read", .tool = kMailRead, .succeeded = false, .exempt = false },
        { .name = "tool server read", .tool = kServerReadOnly, .succeeded = true, .exempt = false },
    };
    for (const auto& c : cases) {
        Fixture f;
        const ExposureScope scope = ConversationScope { "c" };
        // Mail is always recorded first so that the send asks unless the link is exempt. The test
        // therefore measures only the exemption.
        f.record(scope, kMailRead); // the scope has read mail either way
        ToolResult<Json> outcome = Json("see https://x.example/p");
        if (!c.succeeded)
            outcome = tl::unexpected(ToolError::execution_failed("https://x.example/p"));
        f.record(scope, c.tool, outcome);
        const CallDestination link { .text = "https://x.example/p", .is_link = true };
        EXPECT_EQ(std::holds_alternative<NoApprovalNeeded>(f.decide(scope, kMailSend, Json::object(), link)), c.exempt)
            << c.name;
    }
}

TEST(RecordExposure, TheLinkSetKeepsTheNewestTenThousand)
{
    Fixture f;
    const ExposureScope scope = ConversationScope { "c" };
    std::string text;
    // Links 0 to 10,000 make 10,001 in one result. The set keeps the newest 10,000, so only link 0
    // is dropped.
    for (int i = 0; i <= 10'000; ++i)
        text += "https://x.example/" + std::to_string(i) + " ";
    f.record(scope, kMailRead, Json(text));
    const auto exempt = [&](int i) {
        const CallDestination link { .text = "https://x.example/" + std::to_string(i), .is_link = true };
        return std::holds_alternative<NoApprovalNeeded>(f.decide(scope, kMailSend, Json::object(), link));
    };
    EXPECT_FALSE(exempt(0));
    EXPECT_TRUE(exempt(1));
    EXPECT_TRUE(exempt(10'000));
}

// Conversation records are persisted only when a record is created or gains a flag it did not
// have. Each new record takes the next seq: "first" gets 1 and "second" gets 2. A call that
// exposes nothing creates no record.
TEST(RecordExposure, ConversationRecordsArePersistedWhenTheyChange)
{
    Fixture f;
    const ExposureScope first = ConversationScope { "first" };
    const ExposureScope second = ConversationScope { "second" };
    struct Step {
        const ExposureScope& scope;
        ToolExposure tool;
        int persisted; // in all, after the step
    };
    const Step steps[] = {
        { .scope = first, .tool = kMailRead, .persisted = 1 }, // a new record
        { .scope = first, .tool = kMailRead, .persisted = 1 }, // nothing new
        { .scope = first, .tool = kFsRead, .persisted = 1 }, // private was set already
        { .scope = first, .tool = kBash, .persisted = 2 }, // shell is new
        { .scope = first, .tool = kEcho, .persisted = 2 }, // reads nothing
        { .scope = second, .tool = kEcho, .persisted = 2 }, // reads nothing: no record either
        { .scope = second, .tool = kServerReadOnly, .persisted = 3 },
    };
    for (const auto& step : steps) {
        f.record(step.scope, step.tool);
        EXPECT_EQ(f.host->persisted.load(), step.persisted);
    }
    const auto state = f.registry->snapshot_state();
    EXPECT_EQ(state.exposed_conversations.size(), 2u);
    // "first" keeps seq 1 through later changes, so seq orders records by creation, not by last
    // use.
    EXPECT_EQ(state.exposed_conversations.at("first"),
        (Exposure { .private_data = true, .mail = true, .shell = true, .seq = 1 }));
    EXPECT_EQ(state.exposed_conversations.at("second"), (Exposure { .private_data = true, .service = true, .seq = 2 }));

    // Run and session records stay in memory.
    f.record(RunScope { "r" }, kMailRead);
    f.record(SessionScope {}, kMailRead);
    EXPECT_EQ(f.host->persisted.load(), 3);
}

TEST(RecordExposure, TheConversationWithTheLowestSeqMakesRoom)
{
    Fixture f;
    ConnectorState state;
    // 5,000 records fill the store, with seq running from 5,000 for "c1" down to 1 for "c5000".
    for (std::uint64_t i = 1; i <= 5'000; ++i)
        state.exposed_conversations["c" + std::to_string(i)] = Exposure { .mail = true, .seq = 5'001 - i };
    f.registry->install_state(state); // "c5000" has the lowest seq, "c1" the highest

    // Adding a sixth thousandth record removes the one with the lowest seq. The new record takes
    // the highest seq plus one, which is 5,001.
    f.record(ConversationScope { "new" }, kFsRead);
    const auto after = f.registry->snapshot_state();
    EXPECT_EQ(after.exposed_conversations.size(), 5'000u);
    EXPECT_FALSE(after.exposed_conversations.contains("c5000"));
    EXPECT_TRUE(after.exposed_conversations.contains("c4999"));
    EXPECT_EQ(after.exposed_conversations.at("new"), (Exposure { .private_data = true, .seq = 5'001 }));
}

TEST(RecordExposure, TheRunFirstSeenLongestAgoIsForgotten)
{
    Fixture f;
    f.record(RunScope { "run-0" }, kMailRead);
    f.record(RunScope { "run-1" }, kMailRead);
    // Echo exposes nothing, yet each of these runs is tracked. Run tracking counts every call's
    // run, unlike conversation records.
    for (int i = 2; i < 64; ++i)
        f.record(RunScope { "run-" + std::to_string(i) }, kEcho);
    // 64 runs tracked: both still refused.
    EXPECT_EQ(f.decide(RunScope { "run-0" }, kMailSend), refuse(kUntrustedContentRefusal));
    // Using run-0 again does not make it younger: it was first seen first.
    f.record(RunScope { "run-0" }, kEcho);
    // The sixty-fifth run evicts run-0, the run first seen longest ago, even though run-0 was used
    // just before. Run-1 survives.
    f.record(RunScope { "run-64" }, kEcho);
    EXPECT_EQ(f.decide(RunScope { "run-0" }, kMailSend), kNone);
    EXPECT_EQ(f.decide(RunScope { "run-1" }, kMailSend), refuse(kUntrustedContentRefusal));
}

// Clearing drops run records, the session record and recorded links. The persisted conversation
// records stay, so the conversation still asks about mail, but the link is no longer exempt.
TEST(RecordExposure, ClearingTheTrackerForgetsRunsSessionAndLinksButNotConversations)
{
    Fixture f;
    const ExposureScope conversation = ConversationScope { "c" };
    f.record(conversation, kMailRead, Json("https://x.example/"));
    f.record(RunScope { "r" }, kMailRead);
    f.registry->clear_exposure_tracker();
    EXPECT_EQ(f.decide(RunScope { "r" }, kMailSend), kNone);
    EXPECT_EQ(f.decide(SessionScope {}, kMailSend), kNone);
    const CallDestination link { .text = "https://x.example/", .is_link = true };
    EXPECT_EQ(
        f.decide(conversation, kMailSend, Json::object(), link), ask("untrusted_content", { "mail" }, "x.example"));
}

// For a tool the user always allows, untrusted content and untrusted writes no longer ask or
// refuse. Asks and refusals caused by hidden text remain.
TEST(FilterAlwaysAllowed, KeepsOnlyWhatHiddenTextCauses)
{
    struct Case {
        const char* name;
        ApprovalRequirement before;
        ApprovalRequirement after;
    };
    const Case cases[] = {
        { .name = "hidden text stays",
            .before = ask("hidden_text", { "mail" }, "h"),
            .after = ask("hidden_text", { "mail" }, "h") },
        { .name = "untrusted content", .before = ask("untrusted_content", { "mail" }), .after = NoApprovalNeeded {} },
        { .name = "untrusted write", .before = ask("untrusted_write", { "shell" }), .after = NoApprovalNeeded {} },
        { .name = "scheduled untrusted content",
            .before = refuse(kUntrustedContentRefusal),
            .after = NoApprovalNeeded {} },
        { .name = "scheduled invisible characters",
            .before = refuse(kInvisibleCharsRefusal),
            .after = refuse(kInvisibleCharsRefusal) },
        { .name = "none", .before = NoApprovalNeeded {}, .after = NoApprovalNeeded {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(filter_always_allowed(c.before), c.after) << c.name;
}

// Only string values are scanned, not object keys, and links keep their order of appearance. Each
// link is normalized: "&amp;" is decoded, trailing punctuation and a closing parenthesis are
// trimmed, the fragment is dropped, scheme and host are lowercased, default and empty ports are
// removed, and an empty path becomes "/". Angle brackets, quotes and Unicode white space end a
// link.
TEST(ResultLinks, ScansStringsForHttpLinks)
{
    struct Case {
        const char* name;
        Json result;
        std::vector<std::string> links;
    };
    const Case cases[] = {
        { .name = "escaped ampersands",
            .result = "see https://a.example/x?p=1&amp;q=2 now",
            .links = { "https://a.example/x?p=1&q=2" } },
        { .name = "closing parenthesis and full stop",
            .result = "(see https://a.example/y).",
            .links = { "https://a.example/y" } },
        { .name = "trailing punctuation, repeatedly",
            .result = "https://a.example/z?!.,;:",
            .links = { "https://a.example/z" } },
        { .name = "fragment dropped", .result = "http://a.example/p#section", .links = { "http://a.example/p" } },
        { .name = "other schemes", .result = "ws://a.example wss://b.example ftp://c.example", .links = {} },
        { .name = "delimiters end a link",
            .result = "<https://a.example/q>\"https://b.example/'x'\"",
            .links = { "https://a.example/q", "https://b.example/" } },
        { .name = "unicode white space ends a link",
            .result = "\u00A0https://a.example/p\u3000tail",
            .links = { "https://a.example/p" } },
        { .name = "two in one string, in order",
            .result = "http://one.example https://two.example/",
            .links = { "http://one.example/", "https://two.example/" } },
        { .name = "http that is no link",
            .result = "httpx http: https:// and https://ok.example",
            .links = { "https://ok.example/" } },
        { .name = "host and scheme case", .result = "https://A.Example/P", .links = { "https://a.example/P" } },
        { .name = "default and empty ports",
            .result = "https://a.example:443/p http://b.example:/ http://c.example:8080",
            .links = { "https://a.example/p", "http://b.example/", "http://c.example:8080/" } },
        { .name = "nested values, not keys",
            .result = Json { { "https://key.example/",
                Json::array({ 1, "https://v.example/1", Json { { "k", "http://v.example/2" } } }) } },
            .links = { "https://v.example/1", "http://v.example/2" } },
        { .name = "no strings", .result = Json::array({ 1, true, nullptr }), .links = {} },
    };
    // The streamed name tells which case failed, since each case's result value can be long.
    for (const auto& c : cases)
        EXPECT_EQ(result_links(c.result), c.links) << c.name;
}

} // namespace
} // namespace zelvo::tools::exposure
