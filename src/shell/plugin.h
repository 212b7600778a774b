#pragma once
// A plug-in of the shell: started when the shell is built (in registration order) or when registered at run
// time; may answer page commands named "<plugin name>.<command>" and may add to the global page interface.

#include "core/result.h"
#include "shell/invoke.h"

#include <string_view>

namespace zelvo::shell {

class App;

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Called once on the main thread: at build for builder plug-ins, at registration for run-time ones.
    virtual Result<void> start(const App& app) = 0;
    // Answers a command of this plug-in ("<name>." stripped off). Returns false for a name it does not know.
    // Called on the main thread after the permission check; replies exactly once (possibly later).
    virtual bool handle(std::string_view command, InvokeRequest& request)
    {
        (void)command;
        (void)request;
        return false;
    }
};

} // namespace zelvo::shell
