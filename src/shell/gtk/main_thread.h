#pragma once
// The GTK main thread: the one thread that runs the GLib default main context and owns every GTK and WebKit
// object. Private to the GTK backend.

#include "core/boundary.h"
#include "shell/log_target.h"

#include <functional>
#include <string_view>
#include <utility>

namespace zelvo::shell::gtk {

// Records the calling thread as the main thread. Called by the backend's factory and again by run().
void set_main_thread();
bool on_main_thread();

// Thread-safe: runs `work` on the main thread, later, from the default main context (g_idle_add). Work posted
// after the loop has ended never runs. An exception from `work` is logged and goes no further.
void post_to_main(std::function<void()> work);

// Runs a GLib callback's body; an exception is logged under `where` (the error record "unexpected failure in
// <where>: <what>", target zelvo_lib::shell) and goes no further, as nothing may unwind into the toolkit's C code.
template <typename F> void guarded(std::string_view where, F&& body) noexcept
{
    core::guard_logged(shell::kLogTarget, where, std::forward<F>(body));
}

} // namespace zelvo::shell::gtk
