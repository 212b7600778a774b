/*
 * Looks up the embedded front-end files by path, decompresses one on demand and maps an extension
 * to a MIME type. find scans the span given at construction in order, content streams the brotli
 * bytes through a decoder into a string, and mime_type_for works from the path text alone.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

namespace zelvo::shell {

const EmbeddedFile* EmbeddedAssets::find(std::string_view path) const
{
    if (path.empty())
        return nullptr;
    // Declared at function scope because path may be rebound to view it: "login.html" becomes
    // "/login.html", which must stay alive through the scan below.
    std::string normalized;
    if (path.front() != '/') {
        normalized = "/";
        normalized.append(path);
        path = normalized;
    }
    // Exact, case-sensitive comparison; the first match wins.
    for (const auto& file : m_files)
        if (file.path == path)
            return &file;
    return nullptr;
}

Result<std::string> EmbeddedAssets::content(const EmbeddedFile& file)
{
    std::string out;
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state)
        return fail(Error(ErrorKind::Internal, "could not create a brotli decoder"));
    size_t available_in = file.brotli.size();
    auto* next_in = reinterpret_cast<const uint8_t*>(file.brotli.data());
    // Starting at NEEDS_MORE_OUTPUT makes the loop run at least once; it repeats only while the
    // decoder reports more output waiting.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    char buffer[16384];
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t available_out = sizeof buffer;
        auto* next_out = reinterpret_cast<uint8_t*>(buffer);
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // Only the bytes written this round are kept: 16384 minus what is left of the buffer.
        out.append(buffer, sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Input that runs out before the stream ends leaves NEEDS_MORE_INPUT and is reported as
    // corrupt too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return fail(Error(ErrorKind::Internal, "the embedded file " + std::string(file.path) + " is corrupt"));
    return out;
}

std::string_view mime_type_for(std::string_view path)
{
    // The last dot anywhere decides: "/dir.v2/app" gives "v2/app" and "archive.tar.gz" gives "gz",
    // both ending at octet-stream; "INDEX.HTML" does too, since matching is case-sensitive.
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    auto ext = path.substr(dot + 1);
    if (ext == "html")
        return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs")
        return "text/javascript; charset=utf-8";
    if (ext == "css")
        return "text/css; charset=utf-8";
    if (ext == "svg")
        return "image/svg+xml";
    if (ext == "png")
        return "image/png";
    if (ext == "json")
        return "application/json";
    if (ext == "ico")
        return "image/x-icon";
    if (ext == "woff2")
        return "font/woff2";
    return "application/octet-stream";
}

} // namespace zelvo::shell
