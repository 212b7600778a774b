#pragma once
// The command dispatcher: the one table of the program's own page commands (48 rows), the update gate in front of
// it, argument extraction, the alignment of the account a call reports, and the reply.
//
// Threads: handle_invoke and dispatch_command run on the thread that delivers the call (the main thread). A row
// that runs at once extracts, runs its body and replies there, before returning. A row that runs as a task moves
// the call into a task started with core::spawn_here: the task extracts its arguments and runs its body on the
// delivering thread until the body first waits, then goes on on the run time, and replies from wherever it
// finishes. A body that never waits has replied before dispatch_command returns; task code never blocks its
// thread, so the delivering thread is held only for that first stretch.
// Every recognised call is replied to exactly once; a body's stray exception becomes the error reply
// "the command failed unexpectedly" (and an error log record), never an exception out of here.

#include "app/args.h"
#include "app/command_context.h"
#include "app_config/command_names.h"
#include "core/json.h"
#include "core/pooled_task.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/app.h"
#include "shell/builder.h"
#include "shell/invoke.h"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zelvo::app {

// How a row runs (CommandRow::runs): decided by the kind of its body.
enum class Runs : std::uint8_t { AtOnce, Task };

// Which frames of a page may call a command. A TopOnly row refuses a call from a sub-frame (an embedded frame of
// any origin, even one the permission check admits) with top_frame_only_error, before its arguments are read.
enum class Frames : std::uint8_t { Any, TopOnly };

// Whether the dispatcher aligns the account a call reports before the body runs. An Aligned row's "userId" (a
// required or an optional text) is made the active account as sync_optional_account (app/account_change.h) makes it
// once the row's admission passed: an absent id leaves the active account as it is, an invalid one signs the
// desktop side out, and its validation text is the reply (the body does not run). Aligned rows run as tasks.
enum class Account : std::uint8_t { Kept, Aligned };

// The checks that come before an Aligned row's alignment (the caller's web view, the managed state the body takes):
// a failure is the reply, and the account stays as it was. Runs on the delivering thread; never waits.
using Admission = Result<void> (*)(const CommandContext& context);

// The account column of a row: Kept, or Aligned after its admission (none: nothing to check first).
struct AccountColumn {
    Account account { Account::Kept };
    Admission admit { nullptr };
};
constexpr AccountColumn aligned(Admission admit = nullptr)
{
    return { Account::Aligned, admit };
}

// Runs on the delivering thread and must not block for long.
using AtOnceBody = Result<core::Json> (*)(CommandContext& context, const Args& args);
// Starts on the delivering thread and runs on the run time from its first wait on (see above); several calls (of
// one command or of several) may run at the same time. Never blocks its thread.
using TaskBody = core::Task<Result<core::Json>> (*)(CommandContext context, Args args);
// A task body whose success value comes already written as JSON text, sent as it is (a large reply kept as text
// between calls); otherwise as TaskBody.
using TextTaskBody = core::PooledTask<Result<shell::JsonText>> (*)(CommandContext context, Args args);
// A task body that sends its reply itself through `responder` (owned by the dispatcher, valid until the body ends),
// so that it can go on after the reply with what no reply waits for (a call's closing log lines). It replies
// exactly once. One that ends without a reply is answered by the call's responder when the dispatcher's task ends
// and destroys it unanswered: "the command ended without a reply" (shell::Responder). A stray exception is logged
// as any task body's is ("command {name} failed unexpectedly: {what}"); thrown before the reply it is answered "the
// command failed unexpectedly", after it nothing more is sent. Otherwise as TaskBody.
using ReplyingTaskBody = core::PooledTask<void> (*)(CommandContext context, Args args, shell::Responder& responder);

// A row's one body. Its kind says how the row runs: an AtOnceBody at once, each of the others as a task.
using CommandBody = std::variant<AtOnceBody, TaskBody, TextTaskBody, ReplyingTaskBody>;

template <typename Body>
concept TaskBodyKind
    = std::same_as<Body, TaskBody> || std::same_as<Body, TextTaskBody> || std::same_as<Body, ReplyingTaskBody>;

inline constexpr std::size_t kMaxCommandArgs = 7;

// The argument specs of one row, in the order they are taken.
class ArgList {
public:
    constexpr ArgList() = default;
    constexpr ArgList(std::initializer_list<ArgSpec> specs)
    {
        for (const auto& spec : specs)
            m_items[m_count++] = spec; // more than kMaxCommandArgs does not compile in the constant table
    }
    constexpr std::span<const ArgSpec> specs() const { return { m_items.data(), m_count }; }

private:
    std::array<ArgSpec, kMaxCommandArgs> m_items {};
    std::size_t m_count { 0 };
};

struct CommandRow {
    app_config::Command command;
    std::string_view name; // app_config::command_name(command)
    ArgList args;
    CommandBody body;
    Frames frames { Frames::Any };
    Account account { Account::Kept };
    Admission admit { nullptr }; // Aligned rows only

    constexpr CommandRow(app_config::Command command, ArgList args, AtOnceBody body, Frames frames = Frames::Any)
        : command(command)
        , name(app_config::command_name(command))
        , args(args)
        , body(std::in_place_type<AtOnceBody>, body)
        , frames(frames)
    {
    }
    template <TaskBodyKind Body>
    constexpr CommandRow(
        app_config::Command command, ArgList args, Body body, Frames frames = Frames::Any, AccountColumn account = {})
        : command(command)
        , name(app_config::command_name(command))
        , args(args)
        , body(std::in_place_type<Body>, body)
        , frames(frames)
        , account(account.account)
        , admit(account.admit)
    {
    }

    constexpr Runs runs() const { return std::holds_alternative<AtOnceBody>(body) ? Runs::AtOnce : Runs::Task; }
};

// The reply to every call while an update is required.
inline constexpr std::string_view kUpdateRequiredError = "Update Zelvo to continue";

// "command {command} is only available to the top frame of a page": the reply of a TopOnly row to a sub-frame.
std::string top_frame_only_error(std::string_view command);

// The 48 rows, in the table's order.
std::span<const CommandRow> command_table();

// The row whose name equals `name` byte for byte (case-sensitive, no trimming), or nullptr. Compares the length
// first and then the bytes of the rows of that length only; allocates nothing.
const CommandRow* find_command(std::string_view name) noexcept;

// The shell's command handler. While the managed updater::UpdateState says an update is required, replies
// kUpdateRequiredError to every call, whatever its name, and returns true. Otherwise dispatch_command.
bool handle_invoke(const shell::App& app, shell::InvokeRequest& request);

// Runs or starts the command named by the request and returns true; returns false, leaving the request untouched,
// for a name that is no command (the shell then replies its own error). A TopOnly row called from a sub-frame
// (caller.source.main_frame false) is answered top_frame_only_error at once, before its arguments are read. An
// Aligned row's task takes its arguments, runs its admission, aligns the account and only then runs its body.
bool dispatch_command(const shell::App& app, shell::InvokeRequest& request);

} // namespace zelvo::app
