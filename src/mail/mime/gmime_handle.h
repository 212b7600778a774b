#pragma once
// The small RAII layer over GMime that this module's sources share (GMime and GLib stay behind it; no public
// header of the module includes them).
//
// GMime is initialised once per process, on first use, from any thread. Each object below has one owner; GMime
// objects are not shared between threads.

#include <memory>
#include <string>

#include <gmime/gmime.h>

namespace zelvo::mail::mime::detail {

// Initialises GMime on first call; later calls do nothing. Thread-safe.
void ensure_gmime();

struct GObjectUnref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};

// An owned reference of a GObject (a message, a part, a stream, a parser, an address list).
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller owns (a *_new result).
template <class T> GObjectPtr<T> adopt(T* object)
{
    return GObjectPtr<T>(object);
}

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};

// Text GMime allocated for the caller.
using GCharPtr = std::unique_ptr<char, GFree>;

struct DateTimeUnref {
    void operator()(GDateTime* date) const
    {
        if (date)
            g_date_time_unref(date);
    }
};
using DateTimePtr = std::unique_ptr<GDateTime, DateTimeUnref>;

// A copy of text GMime owns, or an empty text for NULL.
inline std::string copy_text(const char* text)
{
    return text ? std::string(text) : std::string();
}

} // namespace zelvo::mail::mime::detail
