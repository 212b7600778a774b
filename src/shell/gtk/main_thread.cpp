/*
 * Records which thread is the main thread and posts work to it through the default GLib main
 * context; each posted function runs there once, under guarded().
 */
#include "shell/gtk/main_thread.h"

#include <atomic>
#include <thread>

#include <glib.h>

namespace zelvo::shell::gtk {

namespace {

std::atomic<std::thread::id> g_main_thread;

gboolean run_posted(gpointer data)
{
    auto* work = static_cast<std::function<void()>*>(data);
    guarded("posted main-thread work", [&] { (*work)(); });
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data)
{
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

void set_main_thread()
{
    g_main_thread.store(std::this_thread::get_id());
}

bool on_main_thread()
{
    return g_main_thread.load() == std::this_thread::get_id();
}

void post_to_main(std::function<void()> work)
{
    auto* heap = new std::function<void()>(std::move(work));
    // run_posted returns G_SOURCE_REMOVE, so the work runs once, and delete_posted frees the heap
    // copy when the source is dropped, whether or not it ran.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, heap, delete_posted);
}

} // namespace zelvo::shell::gtk
