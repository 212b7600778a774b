#include "paths/config_file.h"

#include "core/files.h"
#include "core/text.h"
#include "crash/crash.h"

#include <string>
#include <sys/stat.h>

namespace zelvo::paths {

namespace {

Error prefixed(std::string_view prefix, const Error& cause)
{
    return Error(cause.kind(), std::string(prefix) + ": " + cause.text());
}

} // namespace

Error config_parse_error(const ConfigFileTexts& texts, const Error& detail)
{
    crash::send_crash_message("zelvo.config", texts.crash_load);
    return prefixed(texts.parse_failed, detail);
}

Result<std::optional<core::Json>> load_config_json(const std::filesystem::path& file, const ConfigFileTexts& texts)
{
    // A file whose attributes cannot be read (normally: it does not exist) means the record's defaults.
    struct stat attributes;
    if (::stat(file.c_str(), &attributes) != 0)
        return std::optional<core::Json> {};
    auto text = core::read_file(file);
    if (!text)
        return fail(prefixed(texts.read_failed, text.error()));
    // The file is read as UTF-8 text: bytes that are not UTF-8 are a failure to read it, not a record that
    // does not parse.
    if (!core::is_valid_utf8(*text))
        return fail(Error(ErrorKind::Io, std::string(texts.read_failed) + ": stream did not contain valid UTF-8"));
    auto json = core::parse_strict_json(*text);
    if (!json)
        return fail(config_parse_error(texts, json.error()));
    return std::optional<core::Json>(std::move(*json));
}

Result<void> save_config_json(const std::filesystem::path& file, const core::Json& value, const ConfigFileTexts& texts)
{
    if (file.has_parent_path()) {
        auto made = core::create_directories(file.parent_path());
        if (!made)
            return fail(prefixed(texts.create_failed, made.error()));
    }
    auto text = core::to_pretty_json(value);
    if (!text) {
        crash::send_crash_message("zelvo.config", texts.crash_save);
        return fail(prefixed(texts.serialize_failed, text.error()));
    }
    auto written = core::write_whole_file(file, std::move(*text));
    if (!written)
        return fail(prefixed(texts.write_failed, written.error()));
    return {};
}

} // namespace zelvo::paths
