/*
 * Carries out one coordinator job on the state the worker hands over. First it drops the loaded
 * store, the connection and the execution contexts when the active account differs from the
 * slot's. Then it either runs a timed check that collects due runs, or dispatches a request
 * through RequestHandler's overloads, which read and change the same state and store. After the
 * work it derives the next monotonic deadline from the store's next wakeup, capped by the recheck
 * interval, and chooses a notice when pending runs wait for the connection. The state goes back
 * out in the outcome for the worker to keep.
 */
#include "schedules/coordinator_job.h"

#include "core/log.h"
#include "core/uuid.h"
#include "schedules/occurrences.h"
#include "schedules/rules.h"

#include <algorithm>

namespace zelvo::schedules {

namespace {

using Reply = Result<CoordinatorResponse>;

Error refusal(std::string_view text)
{
    return Error::message(std::string(text));
}

bool contains(const std::vector<std::string>& ids, const std::string& id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The work of one request, after the common pre-checks; `active` is the active account.
class RequestHandler {
public:
    RequestHandler(CoordinatorState& state, const account::AccountId& active, const Instant& now)
        : m_state(state)
        , m_active(active)
        , m_now(now)
    {
    }

    // Order of refusals: a stale connection, then a run that is no longer Accepted or Running,
    // then a missing registration, then an unattached connector. An inactive run also loses its
    // registered context here, so a later registration for the same run id starts fresh.
    // read_only_access is true only when the connector is in the read-only list.
    Reply operator()(const AuthorizeToolCall& request)
    {
        TRY(check_connection(request.context.connection_id));
        auto* store = TRY(load_store());
        const auto& run_id = request.context.run_id;
        if (!is_active_run(*store, run_id)) {
            m_state.execution_contexts.erase(run_id);
            return fail(refusal(kRunNotActive));
        }
        auto found = m_state.execution_contexts.find(run_id);
        if (found == m_state.execution_contexts.end())
            return fail(refusal(kNotRegistered));
        const auto& context = found->second;
        if (!contains(context.attached_connector_ids, request.connector_id))
            return fail(refusal(kConnectorNotAttached));
        return Permitted { ScheduledCallPermit { .attached_connector_ids = context.attached_connector_ids,
            .auto_approve = context.auto_approve,
            .read_only_access = contains(context.read_only_connector_ids, request.connector_id) } };
    }

    // A version other than kScheduleBridgeProtocolVersion, e.g. 2, is refused before the account
    // is compared. The store is loaded and the id made before anything changes, so a failed load
    // or id leaves the old connection and contexts in place. A new id makes every earlier
    // connection's requests fail with kConnectionExpired.
    Reply operator()(const Connect& request)
    {
        if (request.protocol_version != kScheduleBridgeProtocolVersion)
            return fail(refusal(kUnsupportedProtocol));
        if (request.account_id != m_active)
            return fail(refusal(kAccountMismatch));
        TRY(load_store());
        auto id = TRY(core::uuid_v4());
        m_state.execution_contexts.clear();
        m_state.connection_id = id;
        return Connected { .connection_id = std::move(id), .protocol_version = kScheduleBridgeProtocolVersion };
    }

    Reply operator()(const Replace& request)
    {
        TRY(check_connection(request.connection_id));
        auto* store = TRY(load_store());
        if (auto replaced = replace_schedules(*store, request.schedules, m_now); !replaced)
            return fail(replaced.error().to_error());
        // The replacement stays committed when the collection fails; the page still hears of the failure.
        if (auto collected = collect_due_runs(*store, m_now); !collected)
            return fail(collected.error().to_error());
        return Done {};
    }

    Reply operator()(const RunNow& request)
    {
        TRY(check_connection(request.connection_id));
        auto* store = TRY(load_store());
        auto run = run_now(*store, request.schedule_id, m_now);
        if (!run)
            return fail(run.error().to_error());
        return Run { std::move(*run) };
    }

    Reply operator()(const Pending& request)
    {
        TRY(check_connection(request.connection_id));
        auto* store = TRY(load_store());
        return Runs { pending_runs(*store) };
    }

    Reply operator()(const Unsettled& request)
    {
        TRY(check_connection(request.connection_id));
        auto* store = TRY(load_store());
        return Runs { unsettled_runs(*store) };
    }

    Reply operator()(const ReportStatus& request)
    {
        TRY(check_connection(request.connection_id));
        auto* store = TRY(load_store());
        if (auto reported = report_run_status(*store, request.run_id, request.status, m_now); !reported)
            return fail(reported.error().to_error());
        // Any status other than Accepted or Running ends the run's registration, matching
        // is_active_run, so its tool calls are refused from then on.
        if (request.status != RunStatus::Accepted && request.status != RunStatus::Running)
            m_state.execution_contexts.erase(request.run_id);
        return Done {};
    }

    Reply operator()(const RegisterExecutionContext& request)
    {
        const auto& context = request.context;
        // Checked before the connection: the request is wrong whatever the connection.
        for (const auto& id : context.read_only_connector_ids)
            if (!contains(context.attached_connector_ids, id))
                return fail(refusal(kReadOnlyNotAttached));
        // Only some connection is needed, not a matching one, as this request carries no
        // connection id; the reply hands the current id back.
        if (!m_state.connection_id)
            return fail(refusal(kConnectionExpired));
        auto* store = TRY(load_store());
        if (!is_active_run(*store, context.run_id))
            return fail(refusal(kRunNotActive));
        // Registering the same context twice answers Registered again; a different context for a
        // registered run is refused and the first one is kept.
        auto [slot, inserted] = m_state.execution_contexts.try_emplace(context.run_id, context);
        if (!inserted && !same_context(slot->second, context))
            return fail(refusal(kAlreadyRegistered));
        return Registered { ScheduleToolContext { .connection_id = *m_state.connection_id, .run_id = context.run_id } };
    }

private:
    Result<void> check_connection(const std::string& connection_id) const
    {
        if (!m_state.connection_id || *m_state.connection_id != connection_id)
            return fail(refusal(kConnectionExpired));
        return {};
    }

    Result<ScheduleStore*> load_store() { return ensure_account_store(m_state.slot, m_active, m_state.loader); }

    static bool is_active_run(const ScheduleStore& store, const std::string& run_id)
    {
        auto run = store.runs().find(run_id);
        return run != store.runs().end()
            && (run->second.status == RunStatus::Accepted || run->second.status == RunStatus::Running);
    }

    // Equal flags, and both lists equal element by element in the same order.
    static bool same_context(const ScheduleExecutionContext& a, const ScheduleExecutionContext& b)
    {
        return a.auto_approve == b.auto_approve && a.attached_connector_ids == b.attached_connector_ids
            && a.read_only_connector_ids == b.read_only_connector_ids;
    }

    CoordinatorState& m_state;
    const account::AccountId& m_active;
    Instant m_now;
};

// Without an active account the check succeeds with a count of 0 and loads no store. The count is
// the number of runs collected; the worker logs only a count above 0.
Reply run_check(CoordinatorState& state, const std::optional<account::AccountId>& active, const Instant& now)
{
    if (!active)
        return Queued { 0 };
    auto* store = TRY(ensure_account_store(state.slot, *active, state.loader));
    auto created = collect_due_runs(*store, now);
    if (!created)
        return fail(created.error().to_error());
    return Queued { created->size() };
}

// How long from `now` until `at`: none when it is past, never more than `cap`. Whole seconds are compared first,
// as instants far apart do not fit a nanosecond count.
std::chrono::nanoseconds sleep_until_capped(const Instant& at, const Instant& now, std::chrono::seconds cap)
{
    // Example: now = 100 s + 900,000,000 ns and at = 101 s + 100,000,000 ns give whole = 1 s and a
    // sleep of 1,000,000,000 − 800,000,000 = 200,000,000 ns. The final min covers whole equal to
    // cap with a positive nanosecond part.
    if (at <= now)
        return std::chrono::nanoseconds(0);
    auto whole = at.seconds - now.seconds;
    if (whole > cap)
        return cap;
    auto sleep = std::chrono::nanoseconds(whole)
        + std::chrono::nanoseconds(static_cast<std::int64_t>(at.nanos) - static_cast<std::int64_t>(now.nanos));
    return std::min<std::chrono::nanoseconds>(sleep, cap);
}

bool notifies(const CoordinatorJob& job, const Reply& reply)
{
    if (!reply)
        return false;
    // A successful check always holds Queued, the only success run_check returns.
    if (!job.message)
        return std::get<Queued>(*reply).count > 0;
    const auto& request = job.message->request;
    return std::holds_alternative<Connect>(request) || std::holds_alternative<Replace>(request)
        || std::holds_alternative<RunNow>(request);
}

} // namespace

void follow_active_account(CoordinatorState& state, const std::optional<account::AccountId>& active)
{
    // The same account, or none before and none now, keeps everything. Any change clears the slot,
    // the connection and the contexts, so a page must Connect again under the new account.
    if (state.slot.account == active)
        return;
    state.slot.account.reset();
    state.slot.store.reset();
    state.connection_id.reset();
    state.execution_contexts.clear();
}

bool job_runs_in_memory(const CoordinatorJob& job)
{
    // Only an authorize request whose sent account matches the account of an already loaded store
    // qualifies, so its load_store finds the store in the slot.
    if (!job.message || !std::holds_alternative<AuthorizeToolCall>(job.message->request))
        return false;
    const auto& slot = job.state.slot;
    return job.message->account && slot.store && slot.account == job.message->account;
}

CoordinatorJobOutcome run_coordinator_job(CoordinatorJob job)
{
    auto job_account = job.account.current();
    follow_active_account(job.state, job_account);
    auto now = Instant::from_system(job.clock->wall_now());

    // Stays the answer when a request and the current state both have no account.
    Reply reply = fail(refusal(kNoAccount));
    if (!job.message) {
        reply = run_check(job.state, job_account, now);
    } else if (job.message->account != job_account) {
        reply = fail(refusal(kContextChanged));
    } else if (job_account) {
        RequestHandler handler(job.state, *job_account, now);
        reply = std::visit(handler, job.message->request);
    }

    // The next deadline, from one reading of each clock taken after the work.
    auto monotonic = job.clock->monotonic_now();
    auto wall = Instant::from_system(job.clock->wall_now());
    auto next = monotonic + job.recheck_interval;
    // A failed request keeps the worker's current deadline, so a refusal neither delays nor
    // hastens the timer; a failed check is retried after the recheck interval.
    if (!reply) {
        if (job.message)
            next = job.deadline;
    } else if (job.state.slot.store) {
        // With no store loaded, or with no wakeup, the deadline stays at recheck_interval from
        // now. A wakeup that cannot be calculated is logged and also falls back to that interval.
        auto wakeup = next_wakeup(&*job.state.slot.store);
        if (!wakeup) {
            log::warn(
                kCoordinatorLogTarget, "could not calculate scheduler wakeup; will retry: {}", wakeup.error().text());
        } else if (*wakeup) {
            // The wall reading is taken right after the monotonic one, so both describe the same
            // moment. A wakeup 5 s after wall gives monotonic + 5 s; one already past gives
            // monotonic itself, a check at once.
            next = monotonic + sleep_until_capped(**wakeup, wall, job.recheck_interval);
        }
    }

    std::optional<std::string> notify;
    // A notice goes out only when a live connection exists and the loaded store still has pending
    // runs for it to take.
    if (notifies(job, reply) && job.state.connection_id && job.state.slot.store
        && !pending_runs(*job.state.slot.store).empty())
        notify = job.state.connection_id;

    return CoordinatorJobOutcome { .state = std::move(job.state),
        .reply = std::move(reply),
        .next_deadline = next,
        .notify = std::move(notify),
        .job_account = std::move(job_account) };
}

} // namespace zelvo::schedules
