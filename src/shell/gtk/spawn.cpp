/*
 * Starts a program with posix_spawnp and the current environment, maps spawn errors to a few kind
 * names, and leaves reaping to a GLib child watch.
 */
#include "shell/gtk/spawn.h"

#include <cerrno>

#include <glib.h>
#include <spawn.h>
#include <sys/types.h>

extern char** environ;

namespace zelvo::shell::gtk {

Result<void> spawn_detached(const std::vector<std::string>& argv)
{
    // An empty list names no program to start.
    if (argv.empty())
        return fail("Other");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (error == ENOENT || error == ENOTDIR)
        return fail("NotFound");
    if (error == EACCES || error == EPERM)
        return fail("PermissionDenied");
    if (error != 0)
        return fail("Other");
    // The watch closes the pid once the child exits, so no zombie is left; it runs on GLib's
    // default main context.
    g_child_watch_add(
        pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
    return {};
}

} // namespace zelvo::shell::gtk
