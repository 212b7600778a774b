#include "tools/exposure/exposure.h"

#include "core/debug_quote.h"
#include "core/text.h"
#include "core/url.h"
#include "tools/sanitizer/invisible_chars.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <set>
#include <string>
#include <utility>

namespace zelvo::tools::exposure {

namespace {

constexpr std::size_t kMaxConversationId = 128;
constexpr std::size_t kMaxRuns = 64;
constexpr std::size_t kMaxLinks = 10'000;
constexpr std::size_t kMaxConversations = 5'000;
constexpr std::uint32_t kMaxExemptions = 20;

bool is_conversation_id(std::string_view id)
{
    if (id.empty() || id.size() > kMaxConversationId)
        return false;
    // One look-up per character: ASCII letters, digits, "-" and "_".
    static constexpr auto kAllowed = [] {
        std::array<bool, 256> allowed {};
        for (int c = 0; c < 256; ++c)
            allowed[static_cast<std::size_t>(c)]
                = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        return allowed;
    }();
    return std::all_of(id.begin(), id.end(), [](char c) { return kAllowed[static_cast<unsigned char>(c)]; });
}

// The five kinds of data a record keeps (the connector flag and seq are not the tool's to set).
bool reads_anything(const ToolExposure& tool)
{
    return tool.private_data || tool.mail || tool.web || tool.shell || tool.service;
}

// Sets each flag the tool reads; whether any of them changed.
bool merge(Exposure& record, const ToolExposure& tool)
{
    const Exposure before = record;
    record.private_data = record.private_data || tool.private_data;
    record.mail = record.mail || tool.mail;
    record.web = record.web || tool.web;
    record.shell = record.shell || tool.shell;
    record.service = record.service || tool.service;
    return !(record == before);
}

// Whether some string or object key anywhere in the value holds an invisible character.
bool holds_invisible_char(const core::Json& value)
{
    switch (value.type()) {
    case core::Json::value_t::string:
        return has_invisible_char(value.get_ref<const std::string&>());
    case core::Json::value_t::array:
        return std::any_of(
            value.begin(), value.end(), [](const core::Json& element) { return holds_invisible_char(element); });
    case core::Json::value_t::object:
        for (const auto& [key, member] : value.items())
            if (has_invisible_char(key) || holds_invisible_char(member))
                return true;
        return false;
    default:
        return false;
    }
}

// The link form under which result links are recorded and a destination is looked up: an absolute http(s) URL
// with a host, without its fragment, normalised (lower-case scheme and host, canonical escapes, no dot segments,
// no default or empty port, "/" for an empty path). None for anything else.
std::optional<std::string> http_link(std::string_view text)
{
    auto parsed = core::parse_absolute_url(text);
    if (!parsed)
        return std::nullopt;
    auto& url = *parsed;
    const auto scheme = url.scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
        return std::nullopt;
    if (!url.has_authority() || url.encoded_host().empty())
        return std::nullopt;
    url.remove_fragment();
    if (url.encoded_path().empty())
        url.set_path_absolute(true);
    url.normalize();
    if (url.has_port()) {
        const auto default_port = core::default_port(url.scheme());
        if (url.port().empty() || url.port_number() == default_port)
            url.remove_port();
    }
    return std::string(url.buffer());
}

// The host of a destination that parses as a URL with one.
std::optional<std::string> destination_host(const std::optional<CallDestination>& destination)
{
    if (!destination)
        return std::nullopt;
    auto parsed = core::parse_absolute_url(destination->text);
    if (!parsed || !parsed->has_authority())
        return std::nullopt;
    parsed->normalize_authority();
    std::string host(parsed->encoded_host());
    if (host.empty())
        return std::nullopt;
    return host;
}

// Ends a link candidate: one of the 14 delimiters (white space is checked apart).
bool is_link_delimiter(char32_t c)
{
    switch (c) {
    case '"':
    case '\'':
    case '<':
    case '>':
    case '`':
    case '\\':
    case '{':
    case '}':
    case '|':
    case '^':
    case '(':
    case ')':
    case '[':
    case ']':
        return true;
    default:
        return false;
    }
}

bool is_trailing_punctuation(char c)
{
    return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?';
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    std::size_t position = 0;
    while (true) {
        const auto found = text.find(from, position);
        if (found == std::string_view::npos)
            break;
        out.append(text.substr(position, found - position));
        out.append(to);
        position = found + from.size();
    }
    out.append(text.substr(position));
    return out;
}

void scan_text(std::string_view text, std::vector<std::string>& links)
{
    std::size_t from = 0;
    while (true) {
        const auto start = text.find("http", from);
        if (start == std::string_view::npos)
            return;
        std::size_t end = start;
        while (end < text.size()) {
            const auto decoded = *core::decode_first_char(text.substr(end));
            if (decoded.valid
                && (is_link_delimiter(decoded.code_point) || core::is_unicode_white_space(decoded.code_point)))
                break;
            end += decoded.length;
        }
        auto candidate = text.substr(start, end - start);
        while (!candidate.empty() && is_trailing_punctuation(candidate.back()))
            candidate.remove_suffix(1);
        if (candidate.starts_with("http://") || candidate.starts_with("https://")) {
            if (auto link = http_link(replace_all(candidate, "&amp;", "&")))
                links.push_back(std::move(*link));
        }
        from = start + std::max<std::size_t>(candidate.size(), 4);
    }
}

void scan_value(const core::Json& value, std::vector<std::string>& links)
{
    switch (value.type()) {
    case core::Json::value_t::string:
        scan_text(value.get_ref<const std::string&>(), links);
        return;
    case core::Json::value_t::array:
    case core::Json::value_t::object:
        // Iteration over an object visits the member values only.
        for (const auto& element : value)
            scan_value(element, links);
        return;
    default:
        return;
    }
}

// The names of the prior flags that are set, in the order of a reason's sources; private is never one.
std::vector<std::string> reason_sources(const Exposure& prior, bool unvetted_connector)
{
    std::vector<std::string> sources;
    if (prior.mail)
        sources.emplace_back("mail");
    if (prior.web)
        sources.emplace_back("web");
    if (prior.shell)
        sources.emplace_back("shell");
    if (prior.service)
        sources.emplace_back("service");
    if (unvetted_connector)
        sources.emplace_back("connector");
    return sources;
}

// Whether a connector in reach of the call that is not vetted is enabled: the run's attached ones the registry
// holds for a scheduled call, every registered one otherwise. `disabled` is the state's set of disabled connectors,
// read before under the state's lock; this takes the registry's lock only.
bool unvetted_enabled_in_reach(
    const ToolRegistry& registry, const CallFacts& call, const std::set<std::string>& disabled)
{
    const auto counts = [&](const Connector& connector) {
        return !connector.is_vetted() && (disabled.empty() || !disabled.contains(std::string(connector.id())));
    };
    if (call.attached_connector_ids) {
        for (const auto& id : *call.attached_connector_ids)
            if (auto handle = registry.find_connector(id); handle && counts(*handle->connector))
                return true;
        return false;
    }
    bool found = false;
    registry.for_each_connector([&](const Connector& connector) { found = found || counts(connector); });
    return found;
}

// The tracker's record of the run, made (and the oldest run forgotten when 64 are tracked) on first use.
Exposure& run_record(ExposureTracker& tracker, const std::string& run_id)
{
    if (auto it = tracker.runs.find(run_id); it != tracker.runs.end())
        return it->second;
    while (tracker.runs.size() >= kMaxRuns && !tracker.run_order.empty()) {
        tracker.runs.erase(tracker.run_order.front());
        tracker.run_order.pop_front();
    }
    tracker.run_order.push_back(run_id);
    return tracker.runs[run_id];
}

void add_link(ExposureTracker& tracker, std::string entry)
{
    if (tracker.links.contains(entry))
        return;
    while (tracker.links.size() >= kMaxLinks && !tracker.link_order.empty()) {
        tracker.links.erase(tracker.link_order.front());
        tracker.link_order.pop_front();
    }
    tracker.link_order.push_back(entry);
    tracker.links.insert(std::move(entry));
}

// Merges into the conversation's record, making it (and removing the oldest record when 5,000 are kept) on first
// use; whether anything changed.
bool merge_conversation(ConnectorState& state, const std::string& conversation_id, const ToolExposure& tool)
{
    auto& records = state.exposed_conversations;
    if (auto it = records.find(conversation_id); it != records.end())
        return merge(it->second, tool);
    std::uint64_t highest = 0;
    for (const auto& [id, record] : records)
        highest = std::max(highest, record.seq);
    if (records.size() >= kMaxConversations) {
        auto oldest = std::min_element(
            records.begin(), records.end(), [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
        records.erase(oldest);
    }
    Exposure record;
    merge(record, tool);
    record.seq = highest == std::numeric_limits<std::uint64_t>::max() ? highest : highest + 1;
    records.emplace(conversation_id, record);
    return true;
}

} // namespace

ExposureScope exposure_scope(
    const std::optional<std::string>& run_id, const std::optional<std::string>& conversation_id)
{
    if (run_id)
        return RunScope { *run_id };
    if (conversation_id && is_conversation_id(*conversation_id))
        return ConversationScope { *conversation_id };
    return SessionScope {};
}

ExposureScope exposure_scope(const std::optional<std::string>& run_id, std::optional<std::string>&& conversation_id)
{
    if (run_id || !conversation_id || !is_conversation_id(*conversation_id))
        return exposure_scope(run_id, std::as_const(conversation_id));
    ConversationScope scope { std::move(*conversation_id) };
    conversation_id.reset();
    return scope;
}

std::string scope_key(const ExposureScope& scope)
{
    if (const auto* run = std::get_if<RunScope>(&scope))
        return "run:" + run->id;
    if (const auto* conversation = std::get_if<ConversationScope>(&scope))
        return "conversation:" + conversation->id;
    return "session";
}

ApprovalRequirement decide_approval(ToolRegistry& registry, const CallFacts& call)
{
    const auto* conversation = std::get_if<ConversationScope>(&call.scope);

    // The state lock alone: the conversation's record, and the disabled connectors (copied only when there are any).
    struct StateFacts {
        Exposure conversation;
        std::set<std::string> disabled;
    };
    const auto facts = registry.read_state([&](const ConnectorState& state) {
        StateFacts facts;
        if (conversation)
            if (auto it = state.exposed_conversations.find(conversation->id); it != state.exposed_conversations.end())
                facts.conversation = it->second;
        if (!state.disabled_connectors.empty())
            facts.disabled = state.disabled_connectors;
        return facts;
    });

    // The tracker's lock alone, for the other scopes.
    Exposure prior = facts.conversation;
    if (!conversation) {
        prior = registry.with_exposure_tracker([&](const ExposureTracker& tracker) {
            if (const auto* run = std::get_if<RunScope>(&call.scope)) {
                auto it = tracker.runs.find(run->id);
                return it == tracker.runs.end() ? Exposure {} : it->second;
            }
            return tracker.session;
        });
    }

    const bool connector_condition = unvetted_enabled_in_reach(registry, call, facts.disabled);
    const bool untrusted = connector_condition || prior.service || prior.shell || prior.mail || prior.web;
    const bool write_risk = call.exposure.changes_files && untrusted;
    bool hidden = false;
    bool need = write_risk;
    if (call.exposure.sends_out) {
        hidden = holds_invisible_char(call.input);
        const bool send_risk = prior.private_data && (prior.mail || prior.web || prior.service || connector_condition);
        need = hidden || write_risk || (!call.exposure.read_only_call && send_risk);
    }
    if (!need)
        return NoApprovalNeeded {};

    // A tool the user always allows keeps only what hidden text causes (filter_always_allowed); the link exemption
    // below is still counted for it.
    if (std::holds_alternative<RunScope>(call.scope)) {
        if (call.always_allowed && !hidden)
            return NoApprovalNeeded {};
        return RefuseCall { std::string(hidden ? kInvisibleCharsRefusal : kUntrustedContentRefusal) };
    }

    if (hidden)
        return AskApproval { { "hidden_text", reason_sources(prior, connector_condition),
            destination_host(call.destination) } };
    if (write_risk) {
        if (call.always_allowed)
            return NoApprovalNeeded {};
        return AskApproval { { "untrusted_write", reason_sources(prior, connector_condition), std::nullopt } };
    }

    // Sending after private and untrusted data: exempt when the destination is a link that a result of this scope
    // showed, at most 20 times per scope.
    if (call.destination && call.destination->is_link) {
        if (auto link = http_link(call.destination->text)) {
            const auto key = scope_key(call.scope);
            const bool exempt = registry.with_exposure_tracker([&](ExposureTracker& tracker) {
                if (!tracker.links.contains(key + "\n" + *link))
                    return false;
                auto& used = tracker.exemptions[key];
                if (used >= kMaxExemptions)
                    return false;
                ++used;
                return true;
            });
            if (exempt)
                return NoApprovalNeeded {};
        }
    }
    if (call.always_allowed)
        return NoApprovalNeeded {};
    return AskApproval { { "untrusted_content", reason_sources(prior, connector_condition),
        destination_host(call.destination) } };
}

ApprovalRequirement filter_always_allowed(ApprovalRequirement requirement)
{
    if (const auto* ask = std::get_if<AskApproval>(&requirement))
        return ask->reason.kind == "hidden_text" ? requirement : ApprovalRequirement { NoApprovalNeeded {} };
    if (const auto* refuse = std::get_if<RefuseCall>(&requirement))
        return refuse->text == kUntrustedContentRefusal ? ApprovalRequirement { NoApprovalNeeded {} } : requirement;
    return requirement;
}

bool note_exposure(
    ToolRegistry& registry, const ExposureScope& scope, ToolExposure exposure, const ToolResult<core::Json>& outcome)
{
    std::vector<std::string> links;
    if (outcome && (exposure.mail || exposure.web))
        links = result_links(*outcome);
    const std::string key = links.empty() ? std::string() : scope_key(scope);

    registry.with_exposure_tracker([&](ExposureTracker& tracker) {
        merge(tracker.session, exposure);
        if (const auto* run = std::get_if<RunScope>(&scope))
            merge(run_record(tracker, run->id), exposure);
        for (const auto& link : links)
            add_link(tracker, key + "\n" + link);
    });

    // The state lock is taken only after the tracker's was released.
    const auto* conversation = std::get_if<ConversationScope>(&scope);
    if (!conversation || !reads_anything(exposure))
        return false;
    return registry.change_state(
        [&](ConnectorState& state) { return merge_conversation(state, conversation->id, exposure); });
}

std::vector<std::string> result_links(const core::Json& result)
{
    std::vector<std::string> links;
    scan_value(result, links);
    return links;
}

} // namespace zelvo::tools::exposure
