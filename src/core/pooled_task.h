#pragma once
// A task whose coroutine frame comes from a small process-wide cache instead of the heap.
//
// Why: Asio recycles a coroutine frame through a thread-local cache of its own threads only, and only when the
// frame is freed on a thread that then allocates again. A page call's task starts on the thread that delivers page
// calls (spawn_here), outside Asio's threads, and ends on a pool thread after its first wait: every frame it made
// there went through malloc on one thread and free on another, the allocator's slowest way. The cache here does not
// care which thread frees a frame: a few frames of each size class wait in atomic slots for the next allocation, on
// any thread. Meant for the coroutines of the call's road that run once per call (the command's task, the tool
// dispatch, the connector's call), not for every task: the slots are few.
//
// Use: declare the coroutine as returning PooledTask<T>; it converts to Task<T> (moved, nothing copied) and is
// awaited like one. A plain function that returns Task<T> may return a PooledTask<T> coroutine's result unchanged.
// Under AddressSanitizer every frame goes to the heap, so that a use after free is still caught.
//
// What it relies on in Asio (Boost 1.81's boost/asio/awaitable.hpp and impl/awaitable.hpp), none of which is Asio's
// documented interface:
// - boost::asio::detail::awaitable_frame<T, any_io_executor> is the promise type of awaitable<T>, and a class one
//   may derive from (not final, nothing virtual). PooledFrame derives from it and adds no member.
// - Its get_return_object makes the awaitable from coroutine_handle<awaitable_frame>::from_promise(*this), a handle
//   of Asio's promise type on a frame made for PooledFrame. That is the same frame only because the promise sits at
//   the same offset in both: g++ and clang place it right after the frame's resume and destroy pointers, at its
//   alignment. The static_assert at the end of this file holds PooledFrame's size and alignment equal to Asio's.
// - The frame's memory comes from the promise type's class-level operator new and operator delete(void*, size_t)
//   (Asio's own recycle frames through its thread-local cache); PooledFrame's hide them. Asio ends a frame through
//   the coroutine handle it keeps (destroy()), so the frame's own deallocation, PooledFrame's, runs.
// - awaitable<U>::await_suspend takes coroutine_handle<awaitable_frame<U, Executor>> of the awaiting coroutine and
//   reads its promise; PooledFrame hands it its own handle seen as that type (AsBaseHandle), the same address.
// - Everything else a coroutine awaits goes through the promise's await_transform overloads (this_coro, async
//   operations, Asio's internal initiations), which PooledFrame passes on to Asio's unchanged.
// The build takes Boost 1.81 exactly (CMakeLists.txt), so a newer Asio comes only with a change there, which is to
// check this list: the build fails by itself only where a name or signature used here has changed or at the
// static_assert; the rest (how Asio reaches the promise, where the compiler places it) no check here can see.

#include "core/runtime.h"

#include <coroutine>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace zelvo::core {

namespace detail {

// Memory of `size` bytes for a frame, from a slot of its size class when one holds a block, else from the heap.
void* allocate_pooled_frame(std::size_t size);
// Gives a frame's memory back: into a free slot of its size class, else to the heap. `size` is the allocation's.
void free_pooled_frame(void* pointer, std::size_t size) noexcept;

} // namespace detail

template <class T> class PooledTask : public Task<T> {
public:
    // From the coroutine's own return object (the frame's get_return_object).
    PooledTask(Task<T>&& task) noexcept
        : Task<T>(std::move(task))
    {
    }
};

namespace detail {

template <class> inline constexpr bool is_asio_awaitable = false;
template <class U>
inline constexpr bool is_asio_awaitable<boost::asio::awaitable<U, boost::asio::any_io_executor>> = true;

// The promise of a PooledTask coroutine: Asio's own, with the frame's memory from the cache. It adds no member, so
// the frame's layout, and with it the address of the promise within the frame, is the one of a Task's frame.
template <class T>
class PooledFrame final : public boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor> {
    using Base = boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor>;

    // An awaited task asks for the handle of Asio's own promise type: it gets this frame's, seen as that type (the
    // same frame at the same address).
    template <class Inner> struct AsBaseHandle {
        Inner inner;
        bool await_ready() { return inner.await_ready(); }
        void await_suspend(std::coroutine_handle<PooledFrame> handle)
        {
            inner.await_suspend(std::coroutine_handle<Base>::from_address(handle.address()));
        }
        decltype(auto) await_resume() { return inner.await_resume(); }
    };

public:
    static void* operator new(std::size_t size) { return allocate_pooled_frame(size); }
    static void operator delete(void* pointer, std::size_t size) noexcept { free_pooled_frame(pointer, size); }

    // Asio's transformations of what is awaited, the awaited tasks adapted as said above.
    template <class Awaited> auto await_transform(Awaited&& awaited)
    {
        using Transformed = decltype(Base::await_transform(std::forward<Awaited>(awaited)));
        if constexpr (is_asio_awaitable<std::decay_t<Transformed>>)
            return AsBaseHandle<std::decay_t<Transformed>> { Base::await_transform(std::forward<Awaited>(awaited)) };
        else
            return Base::await_transform(std::forward<Awaited>(awaited));
    }
};

} // namespace detail

} // namespace zelvo::core

template <class T, class... Args> struct std::coroutine_traits<zelvo::core::PooledTask<T>, Args...> {
    using promise_type = zelvo::core::detail::PooledFrame<T>;
    static_assert(sizeof(promise_type) == sizeof(boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor>)
        && alignof(promise_type) == alignof(boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor>));
};
