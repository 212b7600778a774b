#pragma once
// The boundary guard: where code of ours is called by something that must never see an exception (a page's
// command call, a GLib or curl callback, a thread's entry, posted work), a stray exception stops here and becomes
// what that boundary owes instead: an error reply, a log record, a flag.
//
//     core::guard_boundary([&] { handler(payload); },
//         [&](std::string_view what) { report("event listener for " + name, what); });
//
//     core::guard_logged("zelvo_lib::shell", "window focus", [&] { emit(state, WindowEventKind::Focused); });
//
//     // In a coroutine: the body is made and awaited inside the guard.
//     co_await core::guard_boundary_task([&] { return answer(row, request); },
//         [&](std::string_view what) { request.responder.reply_error("the command failed unexpectedly"); });
//
// `what` is what() of a std::exception and "unknown exception" for anything else. The stray handler is called
// after the exception has been caught, on the same thread, and only when the body threw. Nothing leaves a guard:
// an exception from the stray handler itself is dropped, since a boundary has nowhere further to send it.
//
// Exceptions are for faults here (errors are values, see result.h); a guard is no way to handle an expected
// failure.

#include "core/log.h"
#include "core/runtime.h"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace zelvo::core {

namespace detail {

template <class OnStray> void report_stray(std::exception_ptr stray, OnStray& on_stray) noexcept
{
    try {
        const std::string what = describe_exception(stray);
        on_stray(std::string_view(what));
    } catch (...) {
        // The report itself failed (out of memory, a broken sink): nothing more can be done at a boundary.
    }
}

} // namespace detail

// Runs body(). When it throws, on_stray(what) is called and the guard returns normally.
template <class Body, class OnStray> void guard_boundary(Body&& body, OnStray&& on_stray) noexcept
{
    std::exception_ptr stray;
    try {
        std::forward<Body>(body)();
        return;
    } catch (...) {
        stray = std::current_exception();
    }
    detail::report_stray(stray, on_stray);
}

// Runs body(); a stray exception becomes the error record "unexpected failure in <where>: <what>" under
// `target`. For boundaries whose only duty on a fault is the log record.
template <class Body> void guard_logged(std::string_view target, std::string_view where, Body&& body) noexcept
{
    guard_boundary(std::forward<Body>(body),
        [&](std::string_view what) { log::error(target, "unexpected failure in {}: {}", where, what); });
}

// The boundary guard for a task. An exception thrown inside a coroutine is caught in that coroutine's frame and
// rethrown where the coroutine is awaited, so a plain guard around starting a task catches nothing that happens
// later: the guard has to be a task that awaits the body. make_body() is called inside the guard (a failure to
// make the body is caught too) and must return a Task<void>; make_body lives in the guard's frame until that
// task has ended, so a coroutine lambda with captures is safe to pass. on_stray runs on the task's strand after
// the exception has been caught, never inside a catch handler, so it may not await (it is a plain call).
template <class MakeBody, class OnStray> Task<void> guard_boundary_task(MakeBody make_body, OnStray on_stray)
{
    std::exception_ptr stray;
    try {
        co_await make_body();
    } catch (...) {
        stray = std::current_exception();
    }
    if (stray)
        detail::report_stray(stray, on_stray);
}

} // namespace zelvo::core
