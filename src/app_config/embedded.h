#pragma once
// The front-end files of dist/, embedded when the program is built (tools/embed_assets writes the definitions).
// Both tables are fixed for the life of the process and safe to read from any thread.

#include "shell/assets.h"

#include <span>
#include <string_view>

namespace zelvo::app_config {

// Every file under dist/, in byte order of its path ("/index.html", "/scripts/login.js"), brotli-compressed,
// with its MIME type from shell::mime_type_for.
std::span<const shell::EmbeddedFile> embedded_files();

// "'sha256-<base64>'" of the uncompressed content of every file under "/scripts/", in the order of
// embedded_files(): the script sources the local pages' content security policy allows.
std::span<const std::string_view> embedded_script_hashes();

} // namespace zelvo::app_config
