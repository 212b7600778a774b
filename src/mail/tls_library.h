#pragma once
// OpenSSL, loaded with the mail bridge's first TLS context instead of at start.
//
// The mail clients are the only users of libssl in the process, and libssl brings libcrypto: together some 5 MB
// of mappings and their relocations that no start needs. So the program does not link them; tls_library.cpp
// defines, with the process's own (hidden) visibility, each OpenSSL function this room and the Boost.Asio TLS
// stream call, and each forwards to the library, which is loaded (dlopen) at the first call and never unloaded
// (core/lazy_library.h).
// A function of OpenSSL used here without a forwarder fails the link: add it to tls_library.cpp.

#include "core/result.h"

namespace zelvo::mail {

// Loads libssl (and with it libcrypto) once; an error names what is missing. Call it before the first OpenSSL
// call of a task, where an error can be reported: a forwarder reached while the library cannot be loaded ends
// the process with that error, as a missing library at start would. Any thread.
Result<void> load_tls_library();

} // namespace zelvo::mail
