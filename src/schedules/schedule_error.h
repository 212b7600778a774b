#pragma once
// The errors of the schedule model, the occurrence calculation and the schedule store. Their texts are what
// reaches the web application and the log, byte for byte; each comes from one switch.
//
// Plain values; safe from any thread.

#include "core/result.h"
#include "schedules/run_status.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace zelvo::schedules {

// Why a schedule failed validation (the kind Validation below).
enum class ValidationKind : std::uint8_t {
    EmptyId, // "schedule id must not be empty"
    BadTime, // "time must be HH:MM: {}"                 detail: the time as given
    UnknownTimeZone, // "unknown timezone: {}"          detail: the name as given
    BadWeeklyDays, // "weekly days must be a nonempty list of unique ISO weekdays (1 through 7)"
    BadMonthlyDays, // "monthly days must be a nonempty list of unique days (1 through 31)"
    DateOutOfRange, // "date is outside the supported range"
    RecurrenceFailure, // "recurrence calculation failed: {}"  detail: the evaluator's message
};

enum class ScheduleErrorKind : std::uint8_t {
    StorageIo, // "schedule storage I/O failed: {}"      detail: the operating system's text
    StorageJson, // "invalid schedule storage JSON: {}"  detail: the JSON reader's text
    Validation, // the validation kind's text
    UnsupportedVersion, // "unsupported schedule storage version: {}"
    InvalidStorage, // "invalid schedule storage: {}"   detail: one of the reasons below
    DuplicateId, // "duplicate schedule id: {}"
    TimingRevision, // "timing revision must increase when cadence changes and must never decrease: {}"
    UnknownRun, // "unknown run: {}"
    InvalidTransition, // "invalid run transition from {} to {}"
};

// The reasons of "invalid schedule storage: {}".
inline constexpr std::string_view kMissingVersion = "missing version";
inline constexpr std::string_view kScheduleKeyMismatch = "schedule key mismatch";
inline constexpr std::string_view kRunIdentityMismatch = "run identity mismatch";
inline constexpr std::string_view kPendingRunWithoutSchedule = "pending run has no active matching schedule";
inline constexpr std::string_view kScheduleMissingOrDisabled = "schedule is missing or disabled";

class ScheduleError {
public:
    static ScheduleError storage_io(std::string os_text);
    static ScheduleError storage_json(std::string reader_text);
    static ScheduleError validation(ValidationKind kind, std::string detail = {});
    static ScheduleError unsupported_version(std::uint64_t version);
    static ScheduleError invalid_storage(std::string_view reason);
    static ScheduleError duplicate_id(std::string schedule_id);
    static ScheduleError timing_revision(std::string schedule_id);
    static ScheduleError unknown_run(std::string run_id);
    static ScheduleError invalid_transition(RunStatus from, RunStatus to);

    ScheduleErrorKind kind() const { return m_kind; }
    // Meaningful for the kind Validation only.
    ValidationKind validation_kind() const { return m_validation; }
    // The argument of the text ("{}"); for InvalidTransition the two statuses' capitalised names joined by " to ".
    const std::string& detail() const { return m_detail; }

    // The full text, e.g. "unknown run: 3:a:b:1:2026-01-01T00:00:00+00:00".
    std::string text() const;
    // The same text as an Error (kind Message), for callers that speak Result.
    Error to_error() const { return Error::message(text()); }

    bool operator==(const ScheduleError&) const = default;

private:
    ScheduleError(ScheduleErrorKind kind, ValidationKind validation, std::string detail)
        : m_kind(kind)
        , m_validation(validation)
        , m_detail(std::move(detail))
    {
    }

    ScheduleErrorKind m_kind;
    ValidationKind m_validation;
    std::string m_detail;
};

template <typename T> using ScheduleResult = tl::expected<T, ScheduleError>;

// Beside zelvo::fail, which this overload would otherwise hide inside this namespace.
using ::zelvo::fail;
inline tl::unexpected<ScheduleError> fail(ScheduleError error)
{
    return tl::unexpected<ScheduleError>(std::move(error));
}

// The capitalised form of a status in error texts: "Pending", "Accepted", ...
std::string_view run_status_title(RunStatus status);

} // namespace zelvo::schedules
