#include "shell/gtk/gtk_dialogs.h"

#include "shell/gtk/main_thread.h"
#include "shell/gtk/toolkit.h"

#include <filesystem>
#include <thread>

#include <gtk/gtk.h>
#include <pthread.h>

namespace zelvo::shell::gtk {

namespace {

// The window the user is working in, so the dialog stays on top of it; nullptr when none is active.
GtkWindow* active_window()
{
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (gtk_window_is_active(window) && gtk_widget_get_visible(GTK_WIDGET(window))) {
            found = window;
            break;
        }
    }
    g_list_free(windows);
    return found;
}

// Answers leave the main thread at once: the caller may block on them, and the main loop must go on.
template <typename T> void answer_on_own_thread(std::function<void(T)> done, T value)
{
    std::thread([done = std::move(done), value = std::move(value)]() mutable {
        pthread_setname_np(pthread_self(), "zv-dialog-reply");
        guarded("dialog answer", [&] { done(std::move(value)); });
    }).detach();
}

struct MessageAnswer {
    std::function<void(bool)> done;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data)
{
    auto* answer = static_cast<MessageAnswer*>(data);
    answer_on_own_thread(std::move(answer->done), response == GTK_RESPONSE_ACCEPT);
    delete answer;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message_now(const MessageDialog& request, std::function<void(bool)> done)
{
    if (!ensure_toolkit()) {
        answer_on_own_thread(std::move(done), false);
        return;
    }
    GtkMessageType type = request.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
        : request.kind == MessageKind::Error                   ? GTK_MESSAGE_ERROR
                                                               : GTK_MESSAGE_INFO;
    GtkWindow* parent = active_window();
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0), type, GTK_BUTTONS_NONE, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    // The affirmative button comes last, where GTK places the default action.
    if (request.buttons.size() >= 2)
        gtk_dialog_add_button(GTK_DIALOG(dialog), request.buttons[1].c_str(), GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(
        GTK_DIALOG(dialog), request.buttons.empty() ? "OK" : request.buttons[0].c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new MessageAnswer { std::move(done) });
    gtk_widget_show(dialog);
}

struct PickAnswer {
    std::function<void(std::vector<std::string>)> done;
};

void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    auto* answer = static_cast<PickAnswer*>(data);
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = names; item; item = item->next)
            paths.emplace_back(static_cast<char*>(item->data));
        g_slist_free_full(names, g_free);
    }
    answer_on_own_thread(std::move(answer->done), std::move(paths));
    delete answer;
    g_object_unref(dialog);
}

void pick_files_now(const FileDialog& request, std::function<void(std::vector<std::string>)> done)
{
    if (!ensure_toolkit()) {
        answer_on_own_thread(std::move(done), std::vector<std::string> {});
        return;
    }
    GtkFileChooserAction action = request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
        : request.save                              ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* native
        = gtk_file_chooser_native_new(request.title.c_str(), active_window(), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple && !request.save ? TRUE : FALSE);
    if (request.save)
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.default_path.empty()) {
        std::filesystem::path path(request.default_path);
        std::error_code ignored;
        if (std::filesystem::is_directory(path, ignored)) {
            gtk_file_chooser_set_current_folder(chooser, path.c_str());
        } else if (request.save) {
            if (path.has_parent_path())
                gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, path.c_str());
        }
    }
    for (const auto& [name, extensions] : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, name.c_str());
        for (const auto& extension : extensions)
            gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
    g_signal_connect(native, "response", G_CALLBACK(on_pick_response), new PickAnswer { std::move(done) });
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

} // namespace

void GtkDialogs::show_message(MessageDialog dialog, std::function<void(bool)> done)
{
    post_to_main(
        [dialog = std::move(dialog), done = std::move(done)]() mutable { show_message_now(dialog, std::move(done)); });
}

void GtkDialogs::pick_files(FileDialog dialog, std::function<void(std::vector<std::string>)> done)
{
    post_to_main(
        [dialog = std::move(dialog), done = std::move(done)]() mutable { pick_files_now(dialog, std::move(done)); });
}

} // namespace zelvo::shell::gtk
