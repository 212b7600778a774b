#pragma once
// The embedded front-end files: each stored brotli-compressed under its path ("/login.html"), decompressed when
// a page asks for it. The table is generated at build time from dist/.

#include "core/result.h"

#include <span>
#include <string>
#include <string_view>

namespace zelvo::shell {

struct EmbeddedFile {
    std::string_view path; // "/scripts/login.js"
    std::string_view brotli; // the compressed bytes
    std::string_view mime_type; // by extension
};

class EmbeddedAssets {
public:
    EmbeddedAssets() = default;
    explicit EmbeddedAssets(std::span<const EmbeddedFile> files)
        : m_files(files)
    {
    }

    // The file at a path (with or without the leading '/'), or nullptr.
    const EmbeddedFile* find(std::string_view path) const;
    // The decompressed content of a file.
    static Result<std::string> content(const EmbeddedFile& file);
    std::span<const EmbeddedFile> files() const { return m_files; }

private:
    std::span<const EmbeddedFile> m_files;
};

// The MIME type for a path's extension ("text/html; charset=utf-8", "text/javascript; charset=utf-8", ...);
// "application/octet-stream" for an unknown one.
std::string_view mime_type_for(std::string_view path);

} // namespace zelvo::shell
