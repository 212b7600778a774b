/*
 * Puts GMime behind a loader that runs when first asked instead of at link time. gmime_library
 * holds the single LazyLibrary for the shared object, and load_mime_library asks it to load. The
 * ZV_GMIME_FORWARD lines below define each GMime function this room calls, under GMime's own names
 * and signatures, through ZV_LAZY_FORWARD with that same gmime_library. The callers' one ordering
 * duty is to call load_mime_library before the first GMime function is reached.
 */
#include "mail/mime/mime_library.h"

#include "core/lazy_library.h"

#include <gmime/gmime.h>

namespace zelvo::mail::mime {

namespace {

// As a function-local static, the LazyLibrary is built on the first call from any thread; C++
// initialises such statics exactly once. The loader and every forwarder then share that one
// instance.
const core::LazyLibrary& gmime_library()
{
    // The first argument is the file name given to the loader, and the second is a label for the
    // library.
    static const core::LazyLibrary library("libgmime-3.0.so.0", "GMime");
    return library;
}

} // namespace

// Passes on the Result of load() unchanged, so a load failure reaches the caller as a value it can
// report.
Result<void> load_mime_library()
{
    return gmime_library().load();
}

} // namespace zelvo::mail::mime

// The functions this room calls, in the declarations of GMime's headers; the *_get_type ones are those of the type
// macros (GMIME_IS_PART, GMIME_OBJECT, INTERNET_ADDRESS_IS_MAILBOX, ...).
#define ZV_GMIME_FORWARD(result, name, parameters, arguments)                                                          \
    ZV_LAZY_FORWARD(zelvo::mail::mime::gmime_library, result, name, parameters, arguments)

// Each line defines one GMime function: its return type, its name, its parameter list as GMime's
// headers declare it, and an argument list passing each parameter on. A new GMime call in this
// room needs a matching line here, including the *_get_type functions behind GMime's type-check
// and cast macros. g_mime_init, which ensure_gmime calls, also goes through this route.
ZV_GMIME_FORWARD(const char*, g_mime_content_type_get_media_subtype, (GMimeContentType * content_type), (content_type))
ZV_GMIME_FORWARD(const char*, g_mime_content_type_get_media_type, (GMimeContentType * content_type), (content_type))
ZV_GMIME_FORWARD(GMimeDataWrapper*, g_mime_data_wrapper_new_with_stream,
    (GMimeStream * stream, GMimeContentEncoding encoding), (stream, encoding))
ZV_GMIME_FORWARD(void, g_mime_init, (void), ())
ZV_GMIME_FORWARD(void, g_mime_message_add_mailbox,
    (GMimeMessage * message, GMimeAddressType type, const char* name, const char* addr), (message, type, name, addr))
ZV_GMIME_FORWARD(InternetAddressList*, g_mime_message_get_cc, (GMimeMessage * message), (message))
ZV_GMIME_FORWARD(GDateTime*, g_mime_message_get_date, (GMimeMessage * message), (message))
ZV_GMIME_FORWARD(InternetAddressList*, g_mime_message_get_from, (GMimeMessage * message), (message))
ZV_GMIME_FORWARD(const char*, g_mime_message_get_message_id, (GMimeMessage * message), (message))
ZV_GMIME_FORWARD(GMimeObject*, g_mime_message_get_mime_part, (GMimeMessage * message), (message))
ZV_GMIME_FORWARD(const char*, g_mime_message_get_subject, (GMimeMessage * message), (message))
ZV_GMIME_FORWARD(InternetAddressList*, g_mime_message_get_to, (GMimeMessage * message), (message))
ZV_GMIME_FORWARD(GMimeMessage*, g_mime_message_new, (gboolean pretty_headers), (pretty_headers))
ZV_GMIME_FORWARD(void, g_mime_message_set_date, (GMimeMessage * message, GDateTime* date), (message, date))
ZV_GMIME_FORWARD(
    void, g_mime_message_set_message_id, (GMimeMessage * message, const char* message_id), (message, message_id))
ZV_GMIME_FORWARD(
    void, g_mime_message_set_mime_part, (GMimeMessage * message, GMimeObject* mime_part), (message, mime_part))
ZV_GMIME_FORWARD(void, g_mime_message_set_subject, (GMimeMessage * message, const char* subject, const char* charset),
    (message, subject, charset))
ZV_GMIME_FORWARD(void, g_mime_multipart_add, (GMimeMultipart * multipart, GMimeObject* part), (multipart, part))
ZV_GMIME_FORWARD(int, g_mime_multipart_get_count, (GMimeMultipart * multipart), (multipart))
ZV_GMIME_FORWARD(GMimeObject*, g_mime_multipart_get_part, (GMimeMultipart * multipart, int index), (multipart, index))
ZV_GMIME_FORWARD(GType, g_mime_multipart_get_type, (void), ())
ZV_GMIME_FORWARD(GMimeMultipart*, g_mime_multipart_new_with_subtype, (const char* subtype), (subtype))
ZV_GMIME_FORWARD(GMimeContentType*, g_mime_object_get_content_type, (GMimeObject * object), (object))
ZV_GMIME_FORWARD(const char*, g_mime_object_get_disposition, (GMimeObject * object), (object))
ZV_GMIME_FORWARD(GType, g_mime_object_get_type, (void), ())
ZV_GMIME_FORWARD(void, g_mime_object_set_header,
    (GMimeObject * object, const char* header, const char* value, const char* charset),
    (object, header, value, charset))
ZV_GMIME_FORWARD(char*, g_mime_object_to_string, (GMimeObject * object, GMimeFormatOptions* options), (object, options))
ZV_GMIME_FORWARD(GMimeMessage*, g_mime_parser_construct_message, (GMimeParser * parser, GMimeParserOptions* options),
    (parser, options))
ZV_GMIME_FORWARD(GMimeParser*, g_mime_parser_new_with_stream, (GMimeStream * stream), (stream))
ZV_GMIME_FORWARD(GMimeContentEncoding, g_mime_part_get_best_content_encoding,
    (GMimePart * mime_part, GMimeEncodingConstraint constraint), (mime_part, constraint))
ZV_GMIME_FORWARD(const char*, g_mime_part_get_filename, (GMimePart * mime_part), (mime_part))
ZV_GMIME_FORWARD(GType, g_mime_part_get_type, (void), ())
ZV_GMIME_FORWARD(
    void, g_mime_part_set_content, (GMimePart * mime_part, GMimeDataWrapper* content), (mime_part, content))
ZV_GMIME_FORWARD(void, g_mime_part_set_content_encoding, (GMimePart * mime_part, GMimeContentEncoding encoding),
    (mime_part, encoding))
ZV_GMIME_FORWARD(GMimeStream*, g_mime_stream_mem_new_with_buffer, (const char* buffer, size_t len), (buffer, len))
ZV_GMIME_FORWARD(char*, g_mime_text_part_get_text, (GMimeTextPart * mime_part), (mime_part))
ZV_GMIME_FORWARD(GType, g_mime_text_part_get_type, (void), ())
ZV_GMIME_FORWARD(GMimeTextPart*, g_mime_text_part_new_with_subtype, (const char* subtype), (subtype))
ZV_GMIME_FORWARD(
    void, g_mime_text_part_set_charset, (GMimeTextPart * mime_part, const char* charset), (mime_part, charset))
ZV_GMIME_FORWARD(char*, g_mime_utils_generate_message_id, (const char* fqdn), (fqdn))
ZV_GMIME_FORWARD(const char*, internet_address_get_name, (InternetAddress * ia), (ia))
ZV_GMIME_FORWARD(InternetAddressList*, internet_address_group_get_members, (InternetAddressGroup * group), (group))
ZV_GMIME_FORWARD(GType, internet_address_group_get_type, (void), ())
ZV_GMIME_FORWARD(
    InternetAddress*, internet_address_list_get_address, (InternetAddressList * list, int index), (list, index))
ZV_GMIME_FORWARD(int, internet_address_list_length, (InternetAddressList * list), (list))
ZV_GMIME_FORWARD(
    InternetAddressList*, internet_address_list_parse, (GMimeParserOptions * options, const char* str), (options, str))
ZV_GMIME_FORWARD(const char*, internet_address_mailbox_get_addr, (InternetAddressMailbox * mailbox), (mailbox))
ZV_GMIME_FORWARD(const char*, internet_address_mailbox_get_idn_addr, (InternetAddressMailbox * mailbox), (mailbox))
ZV_GMIME_FORWARD(GType, internet_address_mailbox_get_type, (void), ())
ZV_GMIME_FORWARD(InternetAddress*, internet_address_mailbox_new, (const char* name, const char* addr), (name, addr))
