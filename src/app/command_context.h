#pragma once
// What a command body gets from the shell besides its arguments.

#include "app/args.h"
#include "core/result.h"
#include "shell/app.h"
#include "shell/invoke.h"

#include <memory>
#include <string_view>

namespace zelvo::app {

struct CommandContext {
    shell::App app;
    // The calling webview, its window and page, as the shell established them.
    shell::CallerIdentity caller;
    // The command's name as the command table writes it (static storage, valid for the whole process).
    std::string_view command;
};

// The managed state T, or the error "command {name}: state {state_name} is not available" when the set-up
// routine has not registered it. `state_name` is the state's own name unless a command's error names it otherwise.
template <shell::NamedState T>
Result<std::shared_ptr<T>> require_state(const CommandContext& context, std::string_view state_name = T::kStateName)
{
    if (auto state = context.app.try_state<T>())
        return state;
    return fail(unavailable_state_error(context.command, state_name));
}

// An admission of the command table (app/dispatch.h) that only needs the managed state T to be registered:
// require_state's error otherwise.
template <shell::NamedState T> Result<void> needs_state(const CommandContext& context)
{
    TRY(require_state<T>(context));
    return {};
}

} // namespace zelvo::app
