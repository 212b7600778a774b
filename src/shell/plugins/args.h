#pragma once
// Reading the argument object of a plug-in's page command. Every error names the command and the member, so
// the page's call fails with a text that says what was wrong ("invalid arguments for log.write: \"message\"
// must be a string"). Used on the main thread by the plug-ins; no state.

#include "core/json.h"
#include "core/result.h"
#include "shell/invoke.h"

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::shell::plugin_args {

class Args {
public:
    // `command` is the full command name ("log.write"). Arguments that are not an object (a page that passed
    // nothing sends null) read as an empty object.
    Args(std::string command, const core::Json& args)
        : m_command(std::move(command))
        , m_args(args)
    {
    }

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<std::optional<bool>> optional_bool(std::string_view key) const;
    Result<std::optional<int>> optional_int(std::string_view key) const;
    // The member as it is (null when absent).
    core::Json value(std::string_view key) const;
    bool has(std::string_view key) const;

    Error invalid(std::string_view what) const;

private:
    const core::Json* find(std::string_view key) const;

    std::string m_command;
    const core::Json& m_args;
};

// Sends a Result as the one reply of a call: the value, or the error's text.
void reply(Responder& responder, const Result<core::Json>& result);
void reply(Responder& responder, const Result<void>& result);

} // namespace zelvo::shell::plugin_args
