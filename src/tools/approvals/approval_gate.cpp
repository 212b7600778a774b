#include "tools/approvals/approval_gate.h"

#include "app_config/event_names.h"
#include "core/clock_sleep.h"
#include "core/debug_quote.h"
#include "core/guarded.h"
#include "core/log.h"
#include "core/oneshot.h"
#include "core/test_mode.h"
#include "core/text.h"
#include "tools/sanitizer/invisible_chars.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace zelvo::tools::approvals {

namespace {

constexpr std::string_view kLogTarget = "zelvo_lib::tools::approvals";

using DecisionSender = core::OneshotSender<ApprovalDecision>;

// The requests waiting for an answer, by request id. Process-wide, created on first use, never destroyed (a task
// may still end a request while the process exits). The lock covers insertions and removals only; senders are
// used after it is released.
using PendingTable = std::map<std::string, DecisionSender, std::less<>>;

core::Guarded<PendingTable>& pending_approvals()
{
    static auto* table = new core::Guarded<PendingTable>();
    return *table;
}

std::optional<DecisionSender> take_pending(std::string_view request_id)
{
    return pending_approvals().with([&](PendingTable& table) -> std::optional<DecisionSender> {
        auto it = table.find(request_id);
        if (it == table.end())
            return std::nullopt;
        auto sender = std::move(it->second);
        table.erase(it);
        return sender;
    });
}

std::string next_request_id()
{
    static std::atomic<std::uint64_t> counter { 0 };
    return "approval-" + std::to_string(counter.fetch_add(1) + 1);
}

// The table entry of one request, from its registration to the end of the waiting coroutine, however it ends
// (returned, or destroyed while suspended): the destructor takes the entry out if it is still there.
class PendingEntry {
public:
    PendingEntry(std::string request_id, DecisionSender sender)
        : m_request_id(std::move(request_id))
    {
        pending_approvals().with([&](PendingTable& table) { table.insert_or_assign(m_request_id, std::move(sender)); });
    }
    PendingEntry(const PendingEntry&) = delete;
    PendingEntry& operator=(const PendingEntry&) = delete;
    // The sender, if any, is dropped after the lock is released.
    ~PendingEntry() { (void)take_pending(m_request_id); }

private:
    std::string m_request_id;
};

// The short duration form of the logs: whole milliseconds below a second ("250ms"), else seconds with the
// fraction's trailing zeros left out ("1.5s", "120s").
std::string short_duration(std::chrono::milliseconds duration)
{
    const auto total = static_cast<std::uint64_t>(duration.count());
    if (total < 1000)
        return std::to_string(total) + "ms";
    std::string text = std::to_string(total / 1000);
    if (const auto fraction = total % 1000; fraction != 0) {
        auto digits = fmt::format("{:03}", fraction);
        while (digits.back() == '0')
            digits.pop_back();
        text += "." + digits;
    }
    return text + "s";
}

// An optional '+', then decimal digits only, without overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The deadline `timeout` after `now`, or the latest instant the clock can name when that lies beyond it (a
// test-mode setting of many years must not overflow).
std::chrono::steady_clock::time_point deadline_after(
    std::chrono::steady_clock::time_point now, std::chrono::milliseconds timeout)
{
    using Duration = std::chrono::steady_clock::duration;
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(room))
        return std::chrono::steady_clock::time_point::max();
    return now + std::chrono::duration_cast<Duration>(timeout);
}

// "[U+XXXX]": the code point in upper-case hexadecimal with at least four digits.
void append_marked(std::string& out, char32_t c)
{
    out += fmt::format("[U+{:04X}]", static_cast<std::uint32_t>(c));
}

bool is_presentation_selector(char32_t c)
{
    return c == 0xFE0E || c == 0xFE0F;
}

// The rewrite of mark_invisible_chars for one string or key in which something invisible was found.
std::string mark_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    std::optional<char32_t> previous;
    std::size_t position = 0;
    while (auto decoded = core::decode_first_char(text.substr(position))) {
        const auto bytes = text.substr(position, decoded->length);
        position += decoded->length;
        if (!decoded->valid) {
            // Not a character: kept as it is, and no variation selector for the next one.
            out += bytes;
            previous = 0xFFFD;
            continue;
        }
        const char32_t c = decoded->code_point;
        const bool hidden
            = is_invisible_char(c) || (is_presentation_selector(c) && (!previous || is_variation_selector(*previous)));
        if (hidden)
            append_marked(out, c);
        else
            out += bytes;
        previous = c;
    }
    return out;
}

core::Json reason_json(const ApprovalReason& reason)
{
    core::Json json = core::Json::object();
    json["kind"] = reason.kind;
    json["sources"] = reason.sources;
    if (reason.destination)
        json["destination"] = *reason.destination;
    return json;
}

core::Json optional_text_json(const std::optional<std::string>& text)
{
    return text ? core::Json(*text) : core::Json(nullptr);
}

// The payload of "tool:approval_request", members in their declared order.
core::Json approval_request_json(std::string_view request_id, const ApprovalQuestion& question)
{
    core::Json json = core::Json::object();
    json["request_id"] = request_id;
    json["connector_id"] = question.connector_id;
    json["tool_name"] = question.tool_name;
    json["input"] = mark_invisible_chars(question.input);
    json["reason"] = question.reason ? reason_json(*question.reason) : core::Json(nullptr);
    json["conversation_id"] = optional_text_json(question.conversation_id);
    return json;
}

core::Json approval_resolved_json(std::string_view request_id, const std::optional<std::string>& conversation_id)
{
    core::Json json = core::Json::object();
    json["request_id"] = request_id;
    json["approved"] = false;
    json["conversation_id"] = optional_text_json(conversation_id);
    return json;
}

bool is_cancellation(const Error& error)
{
    return error.kind() == ErrorKind::Cancelled;
}

} // namespace

std::chrono::milliseconds approval_timeout_from(const std::optional<std::string_view>& value)
{
    if (!value)
        return kApprovalTimeout;
    const auto parsed = parse_unsigned(core::trim_unicode_white_space(*value));
    if (!parsed || *parsed == 0) {
        log::warn(kLogTarget, "ignoring invalid {}={}, using {}", kApprovalTimeoutVariable, *value,
            short_duration(kApprovalTimeout));
        return kApprovalTimeout;
    }
    // Beyond what the duration can hold is as good as forever.
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    const std::chrono::milliseconds timeout(static_cast<std::chrono::milliseconds::rep>(std::min(*parsed, limit)));
    log::info(kLogTarget, "approval timeout set to {}", short_duration(timeout));
    return timeout;
}

std::chrono::milliseconds approval_timeout()
{
    static const std::chrono::milliseconds timeout = [] {
        if (!is_e2e_testing())
            return kApprovalTimeout;
        const std::string variable(kApprovalTimeoutVariable);
        const char* value = std::getenv(variable.c_str());
        if (!value || !core::is_valid_utf8(value))
            return approval_timeout_from(std::nullopt);
        return approval_timeout_from(std::string_view(value));
    }();
    return timeout;
}

core::Task<ApprovalDecision> AppApprovalGate::request_approval(ApprovalQuestion question)
{
    // Copied before the first suspension: the gate itself may go while the request waits.
    const shell::App app = m_app;
    const core::Clock& clock = m_clock;
    const auto timeout = approval_timeout();

    const std::string request_id = next_request_id();
    auto channel = core::make_oneshot<ApprovalDecision>();
    auto receiver = std::move(channel.second);
    const PendingEntry entry(request_id, std::move(channel.first));

    // App::emit cannot fail (the payload is serialised with replacement of invalid UTF-8), so the crash message
    // for a failed emission has no case here.
    app.emit(app_config::kToolApprovalRequestEvent, approval_request_json(request_id, question));

    using namespace boost::asio::experimental::awaitable_operators;
    const auto deadline = deadline_after(clock.monotonic_now(), timeout);
    auto first = co_await (receiver.recv() || core::sleep_until(clock, deadline));

    if (first.index() == 0) {
        auto& answer = std::get<0>(first);
        if (answer)
            co_return *answer; // the answering command took the entry out
        // Cancelled: the call was abandoned; the entry leaves with this frame, nothing is announced.
        if (is_cancellation(answer.error()))
            co_return ApprovalDecision::Deny;
        // Closed: the sender was dropped (deny_pending_approvals).
    } else if (auto& slept = std::get<1>(first); !slept && is_cancellation(slept.error())) {
        co_return ApprovalDecision::Deny;
    }

    // Timed out or drained: the gate ends the request itself and tells the pages.
    (void)take_pending(request_id);
    app.emit(app_config::kToolApprovalResolvedEvent, approval_resolved_json(request_id, question.conversation_id));
    co_return ApprovalDecision::Deny;
}

void respond_tool_approval(std::string_view request_id, bool approved, bool always)
{
    ApprovalDecision decision = ApprovalDecision::Deny;
    if (approved)
        decision = always ? ApprovalDecision::ApproveAlways : ApprovalDecision::ApproveOnce;
    // An id that is not waiting (answered, timed out, drained, never issued) is ignored. A waiter that is already
    // gone makes the send a no-op.
    if (auto sender = take_pending(request_id))
        sender->send(decision);
}

std::size_t deny_pending_approvals()
{
    auto drained = pending_approvals().with([](PendingTable& table) { return std::exchange(table, {}); });
    if (!drained.empty())
        log::info(kLogTarget, "denying {} pending approval(s)", drained.size());
    // Dropping the senders, outside the lock, closes every waiting request's channel: each ends as on a time-out.
    const auto count = drained.size();
    drained.clear();
    return count;
}

core::Json mark_invisible_chars(core::Json input)
{
    sanitize_json_strings(input, mark_text);
    return input;
}

} // namespace zelvo::tools::approvals
