/*
 * Builds ScheduleError values through one factory per kind and turns them into message text only
 * when text() is called. Each factory stores a kind, a validation kind and a detail string. text()
 * picks a fixed prefix by kind, and for validation errors by validation kind, appending the detail
 * where the message uses it.
 */
#include "schedules/schedule_error.h"

namespace zelvo::schedules {

ScheduleError ScheduleError::storage_io(std::string os_text)
{
    // Non-validation errors carry ValidationKind::EmptyId, which text() reads only for the
    // Validation kind.
    return ScheduleError(ScheduleErrorKind::StorageIo, ValidationKind::EmptyId, std::move(os_text));
}

ScheduleError ScheduleError::storage_json(std::string reader_text)
{
    return ScheduleError(ScheduleErrorKind::StorageJson, ValidationKind::EmptyId, std::move(reader_text));
}

ScheduleError ScheduleError::validation(ValidationKind kind, std::string detail)
{
    return ScheduleError(ScheduleErrorKind::Validation, kind, std::move(detail));
}

ScheduleError ScheduleError::unsupported_version(std::uint64_t version)
{
    // The version is kept as decimal text: 7 gives "unsupported schedule storage version: 7".
    return ScheduleError(ScheduleErrorKind::UnsupportedVersion, ValidationKind::EmptyId, std::to_string(version));
}

ScheduleError ScheduleError::invalid_storage(std::string_view reason)
{
    return ScheduleError(ScheduleErrorKind::InvalidStorage, ValidationKind::EmptyId, std::string(reason));
}

ScheduleError ScheduleError::duplicate_id(std::string schedule_id)
{
    return ScheduleError(ScheduleErrorKind::DuplicateId, ValidationKind::EmptyId, std::move(schedule_id));
}

ScheduleError ScheduleError::timing_revision(std::string schedule_id)
{
    return ScheduleError(ScheduleErrorKind::TimingRevision, ValidationKind::EmptyId, std::move(schedule_id));
}

ScheduleError ScheduleError::unknown_run(std::string run_id)
{
    return ScheduleError(ScheduleErrorKind::UnknownRun, ValidationKind::EmptyId, std::move(run_id));
}

ScheduleError ScheduleError::invalid_transition(RunStatus from, RunStatus to)
{
    // The detail holds both statuses in title case, e.g. "Pending to Running", so text() gives
    // "invalid run transition from Pending to Running". These titles differ from the lowercase
    // JSON names.
    std::string detail(run_status_title(from));
    detail.append(" to ").append(run_status_title(to));
    return ScheduleError(ScheduleErrorKind::InvalidTransition, ValidationKind::EmptyId, std::move(detail));
}

std::string ScheduleError::text() const
{
    switch (m_kind) {
    case ScheduleErrorKind::StorageIo:
        return "schedule storage I/O failed: " + m_detail;
    case ScheduleErrorKind::StorageJson:
        return "invalid schedule storage JSON: " + m_detail;
    case ScheduleErrorKind::Validation:
        switch (m_validation) {
        // EmptyId, the two day-list kinds and DateOutOfRange ignore the detail, so whatever
        // validation() received for them is dropped.
        case ValidationKind::EmptyId:
            return "schedule id must not be empty";
        case ValidationKind::BadTime:
            return "time must be HH:MM: " + m_detail;
        case ValidationKind::UnknownTimeZone:
            return "unknown timezone: " + m_detail;
        case ValidationKind::BadWeeklyDays:
            return "weekly days must be a nonempty list of unique ISO weekdays (1 through 7)";
        case ValidationKind::BadMonthlyDays:
            return "monthly days must be a nonempty list of unique days (1 through 31)";
        case ValidationKind::DateOutOfRange:
            return "date is outside the supported range";
        case ValidationKind::RecurrenceFailure:
            return "recurrence calculation failed: " + m_detail;
        }
        // A validation kind outside the enumerators leaves the inner switch and, like an unknown
        // error kind, ends at the bare detail below.
        break;
    case ScheduleErrorKind::UnsupportedVersion:
        return "unsupported schedule storage version: " + m_detail;
    case ScheduleErrorKind::InvalidStorage:
        return "invalid schedule storage: " + m_detail;
    case ScheduleErrorKind::DuplicateId:
        return "duplicate schedule id: " + m_detail;
    case ScheduleErrorKind::TimingRevision:
        // The same text serves both a lower revision and an equal revision with a cadence change.
        return "timing revision must increase when cadence changes and must never decrease: " + m_detail;
    case ScheduleErrorKind::UnknownRun:
        return "unknown run: " + m_detail;
    case ScheduleErrorKind::InvalidTransition:
        return "invalid run transition from " + m_detail;
    }
    return m_detail;
}

std::string_view run_status_title(RunStatus status)
{
    // Title-case names for transition messages. A value outside the enumerators falls back to
    // "Pending".
    switch (status) {
    case RunStatus::Pending:
        return "Pending";
    case RunStatus::Accepted:
        return "Accepted";
    case RunStatus::Running:
        return "Running";
    case RunStatus::Succeeded:
        return "Succeeded";
    case RunStatus::Failed:
        return "Failed";
    case RunStatus::Interrupted:
        return "Interrupted";
    case RunStatus::Skipped:
        return "Skipped";
    }
    return "Pending";
}

} // namespace zelvo::schedules
