/*
 * Turns dialog page commands into DialogService requests. handle() validates the arguments into a
 * MessageDialog or FileDialog, answers at once with an error if they are invalid, and otherwise
 * hands the dialog to the service with a callback that sends the reply once the user answers, so
 * handle() returns before that. start() must run first, since it stores the service pointer and
 * the product name used as the default title.
 */
#include "shell/plugins/dialog.h"

#include "shell/app.h"
#include "shell/backend.h"
#include "shell/plugins/args.h"

#include <memory>

namespace zelvo::shell {

namespace {

// A missing kind means Info; any text other than the three names is an error, e.g. "warn" fails.
Result<MessageKind> message_kind(const plugin_args::Args& args)
{
    auto kind = TRY(args.optional_string("kind"));
    if (!kind || *kind == "info")
        return MessageKind::Info;
    if (*kind == "warning")
        return MessageKind::Warning;
    if (*kind == "error")
        return MessageKind::Error;
    return fail(args.invalid("\"kind\" must be \"info\", \"warning\" or \"error\""));
}

// A null "filters" gives no filters; one malformed entry, e.g. {"name": "Images"} without
// "extensions", rejects the whole list instead of being skipped.
Result<std::vector<std::pair<std::string, std::vector<std::string>>>> file_filters(const plugin_args::Args& args)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
    auto list = args.value("filters");
    if (list.is_null())
        return filters;
    auto bad = [&] { return fail(args.invalid("\"filters\" must be a list of {name, extensions}")); };
    if (!list.is_array())
        return bad();
    for (const auto& item : list) {
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("extensions")
            || !item["extensions"].is_array())
            return bad();
        std::vector<std::string> extensions;
        for (const auto& extension : item["extensions"]) {
            if (!extension.is_string())
                return bad();
            extensions.push_back(extension.get<std::string>());
        }
        filters.emplace_back(item["name"].get<std::string>(), std::move(extensions));
    }
    return filters;
}

} // namespace

Result<void> DialogPlugin::start(const App& app)
{
    m_dialogs = &app.backend().dialogs();
    m_product_name = app.config().product_name;
    return {};
}

bool DialogPlugin::handle(std::string_view command, InvokeRequest& request)
{
    // Other commands are declined before request.responder is moved out below, so it stays usable
    // for whoever handles them.
    if (command != "message" && command != "ask" && command != "confirm" && command != "open" && command != "save")
        return false;
    plugin_args::Args args("dialog." + std::string(command), request.args);
    // The service's callbacks are copyable functions; the responder is not, so it travels in a shared box.
    auto responder = std::make_shared<Responder>(std::move(request.responder));

    if (command == "message" || command == "ask" || command == "confirm") {
        // The lambda lets TRY stop at the first bad member while handle() still ends in a single
        // error reply.
        auto dialog = [&]() -> Result<MessageDialog> {
            MessageDialog dialog;
            dialog.message = TRY(args.string("message"));
            dialog.title = TRY(args.optional_string("title")).value_or(m_product_name);
            dialog.kind = TRY(message_kind(args));
            auto ok_label = TRY(args.optional_string("okLabel"));
            // message keeps the service's default buttons unless okLabel is given; ask and confirm
            // always get two, ok first, e.g. ask with no labels gives Yes/No and confirm with
            // cancelLabel "Stop" gives OK/Stop.
            if (command == "message") {
                if (ok_label)
                    dialog.buttons = { *ok_label };
                return dialog;
            }
            auto cancel_label = TRY(args.optional_string("cancelLabel"));
            bool ask = command == "ask";
            dialog.buttons = { ok_label.value_or(ask ? "Yes" : "OK"), cancel_label.value_or(ask ? "No" : "Cancel") };
            return dialog;
        }();
        if (!dialog) {
            responder->reply_error(dialog.error().text());
            return true;
        }
        // message answers null whichever button closed it; ask and confirm pass the service's bool
        // on.
        bool answers_bool = command != "message";
        m_dialogs->show_message(std::move(*dialog), [responder, answers_bool](bool answer) {
            responder->reply_ok(answers_bool ? core::Json(answer) : core::Json());
        });
        return true;
    }

    auto dialog = [&]() -> Result<FileDialog> {
        FileDialog dialog;
        dialog.save = command == "save";
        dialog.title = TRY(args.optional_string("title")).value_or(m_product_name);
        dialog.default_path = TRY(args.optional_string("defaultPath")).value_or("");
        dialog.filters = TRY(file_filters(args));
        // directory and multiple are read only for open; for save they keep FileDialog's defaults
        // and are not validated.
        if (!dialog.save) {
            dialog.directory = TRY(args.optional_bool("directory")).value_or(false);
            dialog.multiple = TRY(args.optional_bool("multiple")).value_or(false);
        }
        return dialog;
    }();
    if (!dialog) {
        responder->reply_error(dialog.error().text());
        return true;
    }
    // multiple is copied out before the dialog is moved into the service, because the callback
    // needs it to shape the reply.
    bool multiple = dialog->multiple;
    m_dialogs->pick_files(std::move(*dialog), [responder, multiple](std::vector<std::string> paths) {
        // No paths means the user chose none and gives null; with multiple the whole list is
        // returned, otherwise only the first path.
        if (paths.empty())
            responder->reply_ok(nullptr);
        else if (multiple)
            responder->reply_ok(paths);
        else
            responder->reply_ok(paths.front());
    });
    return true;
}

} // namespace zelvo::shell
