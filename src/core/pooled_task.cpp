#include "core/pooled_task.h"

#include <array>
#include <atomic>
#include <new>

namespace zelvo::core::detail {

namespace {

// Size classes of 256 bytes up to 2 KiB, four slots each: at most 36 KiB waits here. A frame above
// 2 KiB goes to the heap as before.
constexpr std::size_t kGranule = 256;
constexpr std::size_t kClasses = 8;
constexpr std::size_t kSlots = 4;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

// One cache line per class: the thread that frees a frame and the one that takes it next share only that line.
struct alignas(64) SizeClass {
    std::array<std::atomic<void*>, kSlots> slots {};
};
std::array<SizeClass, kClasses> g_classes;

bool pooled_size(std::size_t size) noexcept
{
    return kPooled && size > 0 && size <= kGranule * kClasses;
}

std::size_t class_of(std::size_t size) noexcept
{
    return (size - 1) / kGranule;
}

} // namespace

void* allocate_pooled_frame(std::size_t size)
{
    if (!pooled_size(size))
        return ::operator new(size);
    const std::size_t index = class_of(size);
    for (auto& slot : g_classes[index].slots) {
        if (slot.load(std::memory_order_relaxed) == nullptr)
            continue;
        // The acquire pairs with the release of the thread that put the block there.
        if (void* block = slot.exchange(nullptr, std::memory_order_acquire))
            return block;
    }
    return ::operator new((index + 1) * kGranule);
}

void free_pooled_frame(void* pointer, std::size_t size) noexcept
{
    if (!pooled_size(size)) {
        ::operator delete(pointer, size);
        return;
    }
    const std::size_t index = class_of(size);
    for (auto& slot : g_classes[index].slots) {
        void* empty = nullptr;
        if (slot.load(std::memory_order_relaxed) == nullptr
            && slot.compare_exchange_strong(empty, pointer, std::memory_order_release, std::memory_order_relaxed))
            return;
    }
    ::operator delete(pointer, (index + 1) * kGranule);
}

} // namespace zelvo::core::detail
