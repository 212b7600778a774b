#pragma once
// One owned reference to a GObject, released with the holder. Private to the GTK backend.

#include <utility>

#include <glib-object.h>

namespace zelvo::shell::gtk {

template <typename T> class GObjectRef {
public:
    GObjectRef() = default;
    // Takes over a reference the caller owns (for example one returned by g_weak_ref_get).
    static GObjectRef adopt(T* object)
    {
        GObjectRef ref;
        ref.m_object = object;
        return ref;
    }
    GObjectRef(GObjectRef&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr))
    {
    }
    GObjectRef& operator=(GObjectRef&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_object = std::exchange(other.m_object, nullptr);
        }
        return *this;
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() { reset(); }

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    void reset()
    {
        if (m_object)
            g_object_unref(std::exchange(m_object, nullptr));
    }

private:
    T* m_object { nullptr };
};

// The object behind a weak reference, strongly held, or an empty holder once it is gone.
template <typename T> GObjectRef<T> strong_from(GWeakRef& weak)
{
    return GObjectRef<T>::adopt(static_cast<T*>(g_weak_ref_get(&weak)));
}

} // namespace zelvo::shell::gtk
