// The mail tools on a mailbox of 10,000 messages behind the test mail bridge (Dovecot with a private
// configuration on loopback, tests/support/mail_bridge.sh): "list_messages" (limit 50) and a TEXT
// "search_messages" (limit 50) as "invoke_tool" calls on the program's road (dispatch, policy, exposure, the mail
// connector's own IMAP session, summaries, result shaping), against the pinned imapflow client
// (bench/mail_imapflow_client.mjs) making the same conversation per call: connect over TLS, log in, select,
// search, fetch the newest 50 messages' UID, flags, size, received date and header, log out. The goal: ours at
// most 1.0 times imapflow's time per call. Besides, the rendering of one 1 MiB HTML message in format "both" (a
// figure, no goal).
//
// Both sides read the bridge password from memory (the connector through a secret store held in memory, so the
// figures leave out the system keyring). imapflow's own start-up commands (CAPABILITY, ID, NAMESPACE) stay; ours
// additionally turn each header into its summary record. The benchmarks repeat in a random interleaving in one run
// (main turns it on unless asked otherwise); compare the medians of each pair:
//   build/<preset>/bench/mail_tools_bench
// It starts its own bridge (Dovecot and Node must be installed, as for the tests) and stops it at the end.

#include "app/dispatch.h"
#include "core/log.h"
#include "core/runtime.h"
#include "mail/imap_protocol.h"
#include "mail/mime/render.h"
#include "support/bench_app.h"
#include "support/line_child.h"
#include "support/mail_bridge.h"
#include "support/tools/password_store.h"
#include "tools/connectors/korvan_mail/korvan_mail_config.h"
#include "tools/connectors/korvan_mail/korvan_mail_connector.h"
#include "tools/registry/tool_registry.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using namespace zelvo;
using bench::give_up;
using core::Json;

constexpr std::string_view kAccount = "bench-account";
constexpr std::string_view kPassword = "bench bridge password";
constexpr int kMessages = 10000;
// One message in this many carries the searched word in its body.
constexpr int kHitEvery = 100;
constexpr std::string_view kSearchedWord = "zirconium";
const std::string kBridgeScript = std::string(ZV_TESTS_DIR) + "/support/mail_bridge.sh";
const std::string kImapflowClient = std::string(ZV_BENCH_DIR) + "/mail_imapflow_client.mjs";

std::filesystem::path g_home;

// The user of the benchmark's mailbox and its 10,000 messages, received over the last 20 days (all within the
// listing's default 30), seeded once.
struct Mailbox {
    std::string user;
    std::string address;
};

const Mailbox& mailbox()
{
    static const Mailbox seeded = [] {
        const auto& bridge = test::MailBridge::fixture();
        Mailbox box;
        box.user = bridge.add_user("bench", kPassword);
        box.address = box.user + "@bridge.test";
        const auto now = std::chrono::system_clock::now();
        const std::string filler(400, 'x');
        for (int i = 0; i < kMessages; ++i) {
            const std::string body = fmt::format("Message {} of the benchmark mailbox.\r\n{}\r\n{}\r\n", i, filler,
                i % kHitEvery == 0 ? kSearchedWord : std::string_view("nothing to find here"));
            const std::string message = fmt::format(
                "From: Sender {0} <sender{0}@example.com>\r\nTo: {1}\r\nSubject: Benchmark message {0}\r\n"
                "Date: Tue, 05 Mar 2024 14:07:09 +0100\r\nMessage-ID: <bench-{0}@example.com>\r\n"
                "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{2}",
                i, box.address, body);
            bridge.seed_message(
                box.user, "", message, now - std::chrono::minutes(20 * 24 * 60 * (kMessages - i) / kMessages));
        }
        return box;
    }();
    return seeded;
}

// The application with the mail connector set up against the bridge (the keys recorded by its connect, as the
// settings page's connect records them); an error text otherwise.
struct Road {
    std::optional<shell::App> app;
    std::string error;
};

const Road& road()
{
    static const Road made = [] {
        Road road;
        const auto& bridge = test::MailBridge::fixture();
        auto app = bench::make_signed_in_app(kAccount);
        auto account = account::validate_account_id(kAccount).value();
        auto connector = std::make_shared<tools::connectors::korvan_mail::KorvanMailConnector>(
            std::make_shared<test::PasswordStore>(
                std::string(tools::connectors::korvan_mail::kPasswordSecret), std::nullopt),
            tools::connectors::korvan_mail::korvan_mail_config_store(app, account), std::nullopt,
            tools::auth::CredentialState::Missing);
        const Json credentials = { { "imap_port", bridge.imap_tls_port() }, { "smtp_port", bridge.smtp_tls_port() },
            { "username", mailbox().address }, { "password", std::string(kPassword) }, { "imap_security", "tls" },
            { "smtp_security", "tls" } };
        app.try_state<tools::ToolRegistry>()->register_connector(connector);
        const auto connected = bench::call(app, bench::hosted_app_caller(), "connect_connector",
            { { "connectorId", "korvan_mail" }, { "credentials", credentials }, { "userId", std::string(kAccount) } });
        if (!connected.starts_with("ok ")) {
            road.error = "connect_connector: " + connected;
            return road;
        }
        road.app = app;
        return road;
    }();
    return made;
}

Json tool_args(const std::string& tool, Json input)
{
    return Json { { "connectorId", "korvan_mail" }, { "toolName", tool }, { "input", std::move(input) },
        { "conversationId", "7d2c1f0e-5b8a-4c3e-9f61-2a4b8c0d1e3f" }, { "userId", std::string(kAccount) } };
}

Json list_args()
{
    return tool_args("list_messages", { { "limit", 50 } });
}

Json search_args()
{
    return tool_args("search_messages", { { "text", std::string(kSearchedWord) }, { "limit", 50 } });
}

// The tool road, one call per iteration; each reply must list what the mailbox holds.
void run_tool(benchmark::State& state, const Json& args, std::size_t expected)
{
    const Road& ready = road();
    if (!ready.app) {
        state.SkipWithError(ready.error.c_str());
        return;
    }
    const auto identity = bench::hosted_app_caller();
    for (int i = 0; i < 3; ++i) {
        const auto reply = bench::call(*ready.app, identity, "invoke_tool", args);
        if (!reply.starts_with("ok ")) {
            state.SkipWithError(("unexpected reply: " + reply.substr(0, 300)).c_str());
            return;
        }
        const auto listed = Json::parse(reply.substr(3))["messages"].size();
        if (listed != expected) {
            state.SkipWithError(fmt::format("{} messages listed, not {}", listed, expected).c_str());
            return;
        }
    }
    for (auto _ : state) {
        const auto reply = bench::call(*ready.app, identity, "invoke_tool", args);
        if (!reply.starts_with("ok ")) {
            state.SkipWithError(("unexpected reply: " + reply.substr(0, 300)).c_str());
            return;
        }
    }
}

void BM_ListMessagesTool(benchmark::State& state)
{
    run_tool(state, list_args(), 50);
}
BENCHMARK(BM_ListMessagesTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(9);

void BM_TextSearchTool(benchmark::State& state)
{
    run_tool(state, search_args(), 50);
}
BENCHMARK(BM_TextSearchTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(9);

// imapflow in its own Node process, asked for batches of calls; only its own measured time counts.
class Imapflow {
public:
    Imapflow()
        : m_child(ZV_NODE_BIN,
            { "node", kImapflowClient, std::to_string(test::MailBridge::fixture().imap_tls_port()), mailbox().address,
                std::string(kPassword), test::MailBridge::fixture().certificate().string() })
        , m_ready(m_child.read_line() == "ready")
    {
    }
    bool ready() const { return m_ready; }
    // Seconds imapflow took for `count` calls of `request`, or an error text.
    std::variant<double, std::string> run(Json request, int count)
    {
        request["count"] = count;
        const auto line = m_child.ask(request.dump());
        if (line.empty() || line.starts_with("error"))
            return line.empty() ? std::string("imapflow ended") : line;
        return std::stod(line) / 1e9;
    }

private:
    bench::LineChild m_child;
    bool m_ready;
};

void run_imapflow(benchmark::State& state, const Json& request)
{
    static auto* client = new Imapflow();
    if (!client->ready()) {
        state.SkipWithError("the imapflow client did not start");
        return;
    }
    if (auto warm = client->run(request, 3); std::holds_alternative<std::string>(warm)) {
        state.SkipWithError(std::get<std::string>(warm).c_str());
        return;
    }
    for (auto _ : state) {
        auto took = client->run(request, 1);
        if (std::holds_alternative<std::string>(took)) {
            state.SkipWithError(std::get<std::string>(took).c_str());
            return;
        }
        state.SetIterationTime(std::get<double>(took));
    }
}

void BM_ListMessagesImapflow(benchmark::State& state)
{
    run_imapflow(state, { { "search", "list" }, { "days", 30 } });
}
BENCHMARK(BM_ListMessagesImapflow)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0)->Repetitions(9);

void BM_TextSearchImapflow(benchmark::State& state)
{
    run_imapflow(state, { { "search", "text" }, { "text", std::string(kSearchedWord) } });
}
BENCHMARK(BM_TextSearchImapflow)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0)->Repetitions(9);

// One HTML message of 1 MiB (paragraphs with markup, entities and a style block), rendered as read_message renders
// it in format "both": the HTML kept and converted to text, each within its bound.
void BM_RenderMegabyteHtmlBoth(benchmark::State& state)
{
    std::string message = "From: Ann <ann@example.com>\r\nTo: me@example.com\r\nSubject: A large report\r\n"
                          "Date: Tue, 05 Mar 2024 14:07:09 +0100\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: text/html; charset=utf-8\r\n\r\n"
                          "<html><head><style>p { color: #333; }</style></head><body>\r\n";
    for (int i = 0; message.size() < 1048576 - 200; ++i)
        message += fmt::format("<p>Paragraph {} of the report: <b>figures</b> &amp; <i>notes</i> &mdash; "
                               "caf&eacute; &#8364; 42 &lt;ok&gt;<br/>second line</p>\r\n",
            i);
    message += "</body></html>\r\n";
    mail::FetchResponse response;
    response.uid = 7;
    response.size = static_cast<std::uint32_t>(message.size());
    response.body = message;
    for (auto _ : state) {
        auto record = mail::mime::render_read_message(response, "both");
        if (!record) {
            state.SkipWithError("the message was not rendered");
            return;
        }
        benchmark::DoNotOptimize(record->size());
    }
    state.counters["bytes"] = static_cast<double>(message.size());
}
BENCHMARK(BM_RenderMegabyteHtmlBoth)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(9);

// Starts the bridge in `state` (its folder) through the tests' script; false when it did not start.
bool start_bridge(const std::filesystem::path& state)
{
    const std::string command = fmt::format(
        "bash '{}' start '{}' '{}' '{}' >&2", kBridgeScript, state.string(), ZV_NODE_BIN, std::string(ZV_TESTS_DIR));
    return std::system(command.c_str()) == 0;
}

void stop_bridge(const std::filesystem::path& state)
{
    const std::string command = fmt::format("bash '{}' stop '{}' >&2", kBridgeScript, state.string());
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "the mail bridge did not stop cleanly\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (!bench::initialize_interleaved(argc, argv))
        return 1;
    g_home = bench::use_temporary_home("zelvo-mail-tools-bench");
    const auto bridge_state = g_home / "bridge";
    if (!start_bridge(bridge_state))
        give_up("the mail bridge", "did not start");
    setenv("ZV_MAIL_BRIDGE_STATE", bridge_state.c_str(), 1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_bridge(bridge_state);
    log::shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(g_home, ignored);
    return 0;
}
