/*
 * Keeps a single libarchive handle for the whole process and defines the libarchive functions the
 * installer calls as forwards through core::LazyLibrary. The handle is made on the first call of
 * archive_library(), and load_archive_library returns its load() result. Each forward is written
 * at global scope, outside the namespace, so it carries the C name and signature declared in
 * archive.h or archive_entry.h. Every forward goes through ZV_LAZY_FORWARD with archive_library as
 * its library. Callers must have load_archive_library succeed before any forwarded function is
 * called.
 */
#include "updater/archive_library.h"

#include "core/lazy_library.h"

#include <archive.h>
#include <archive_entry.h>

namespace zelvo::updater {

namespace {

// A function-local static is built once, on the first call, and C++ makes that first construction
// thread-safe, so every forward and every load share this object. The file name passed is the
// shared object's versioned name.
const core::LazyLibrary& archive_library()
{
    static const core::LazyLibrary library("libarchive.so.13", "libarchive");
    return library;
}

} // namespace

// Every call goes to the same static object, so a second load after a success, or from another
// thread, does not make a second library.
Result<void> load_archive_library()
{
    return archive_library().load();
}

} // namespace zelvo::updater

// The functions the installer calls, in the declarations of archive.h and archive_entry.h.
#define ZV_ARCHIVE_FORWARD(result, name, parameters, arguments)                                                        \
    ZV_LAZY_FORWARD(zelvo::updater::archive_library, result, name, parameters, arguments)

// The parameter list and the argument list are given separately because each forward is a
// definition with the declared signature that passes its own parameters on unchanged. Result type,
// parameter types and order must match the declarations in archive.h and archive_entry.h exactly.
ZV_ARCHIVE_FORWARD(const char*, archive_error_string, (struct archive * handle), (handle))
ZV_ARCHIVE_FORWARD(struct archive*, archive_read_new, (void), ())
ZV_ARCHIVE_FORWARD(int, archive_read_free, (struct archive * handle), (handle))
ZV_ARCHIVE_FORWARD(int, archive_read_support_filter_gzip, (struct archive * handle), (handle))
ZV_ARCHIVE_FORWARD(int, archive_read_support_format_tar, (struct archive * handle), (handle))
ZV_ARCHIVE_FORWARD(int, archive_read_open_filename, (struct archive * handle, const char* file_name, size_t block_size),
    (handle, file_name, block_size))
ZV_ARCHIVE_FORWARD(
    int, archive_read_next_header, (struct archive * handle, struct archive_entry** entry), (handle, entry))
ZV_ARCHIVE_FORWARD(int, archive_read_data_block,
    (struct archive * handle, const void** block, size_t* size, la_int64_t* offset), (handle, block, size, offset))
ZV_ARCHIVE_FORWARD(struct archive*, archive_write_disk_new, (void), ())
ZV_ARCHIVE_FORWARD(int, archive_write_disk_set_options, (struct archive * handle, int flags), (handle, flags))
ZV_ARCHIVE_FORWARD(int, archive_write_header, (struct archive * handle, struct archive_entry* entry), (handle, entry))
ZV_ARCHIVE_FORWARD(la_ssize_t, archive_write_data_block,
    (struct archive * handle, const void* block, size_t size, la_int64_t offset), (handle, block, size, offset))
ZV_ARCHIVE_FORWARD(int, archive_write_finish_entry, (struct archive * handle), (handle))
ZV_ARCHIVE_FORWARD(int, archive_write_close, (struct archive * handle), (handle))
ZV_ARCHIVE_FORWARD(int, archive_write_free, (struct archive * handle), (handle))
ZV_ARCHIVE_FORWARD(const char*, archive_entry_pathname, (struct archive_entry * entry), (entry))
ZV_ARCHIVE_FORWARD(void, archive_entry_set_pathname, (struct archive_entry * entry, const char* name), (entry, name))
ZV_ARCHIVE_FORWARD(const char*, archive_entry_hardlink, (struct archive_entry * entry), (entry))
ZV_ARCHIVE_FORWARD(void, archive_entry_set_hardlink, (struct archive_entry * entry, const char* link), (entry, link))
ZV_ARCHIVE_FORWARD(const char*, archive_entry_symlink, (struct archive_entry * entry), (entry))
ZV_ARCHIVE_FORWARD(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * entry), (entry))
ZV_ARCHIVE_FORWARD(__LA_MODE_T, archive_entry_perm, (struct archive_entry * entry), (entry))
ZV_ARCHIVE_FORWARD(void, archive_entry_set_perm, (struct archive_entry * entry, __LA_MODE_T mode), (entry, mode))
