/*
 * Shows message boxes, file pickers, branded dialogs and an uncloseable loading window for the GTK
 * backend. Each public method of GtkDialogs posts its request to the main thread, where a matching
 * `_now` function builds the widget, connects a "response" handler and shows it without running a
 * nested loop. The handler passes the answer to answer_on_own_thread, so the caller's callback
 * runs on a detached thread and may block without stalling the main loop. Callbacks ride to their
 * handlers in small heap structs that the handler deletes; the loading window instead shares a
 * LoadingState between the close function handed to the caller and the main thread.
 */
#include "shell/gtk/gtk_dialogs.h"

#include "shell/gtk/gtk_window.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/toolkit.h"
#include "shell/gtk/window_icon.h"
#include "shell/window_labels.h"

#include <atomic>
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
        // Both tests must hold; the first match wins, and nullptr means no window is both active
        // and shown.
        if (gtk_window_is_active(window) && gtk_widget_get_visible(GTK_WIDGET(window))) {
            found = window;
            break;
        }
    }
    // Only the list is freed: the call does not add a reference to the windows in it.
    g_list_free(windows);
    return found;
}

// Answers leave the main thread at once: the caller may block on them, and the main loop must go on.
template <typename T> void answer_on_own_thread(std::function<void(T)> done, T value)
{
    // The thread is detached and nothing joins it, so the lambda owns `done` and `value` until the
    // callback returns.
    std::thread([done = std::move(done), value = std::move(value)]() mutable {
        // The name is 15 characters, which with its terminator fits the 16 bytes Linux allows a
        // thread name.
        pthread_setname_np(pthread_self(), "zv-dialog-reply");
        guarded("dialog answer", [&] { done(std::move(value)); });
    }).detach();
}

// Carries the callback through the signal's raw user-data pointer; on_message_response deletes it.
struct MessageAnswer {
    std::function<void(bool)> done;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data)
{
    auto* answer = static_cast<MessageAnswer*>(data);
    // Only GTK_RESPONSE_ACCEPT answers true; the second button, closing the window and Escape all
    // give false.
    answer_on_own_thread(std::move(answer->done), response == GTK_RESPONSE_ACCEPT);
    delete answer;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message_now(const MessageDialog& request, std::function<void(bool)> done)
{
    // Without a display the answer is false, still delivered on its own thread, so callers see one
    // threading model either way.
    if (!ensure_toolkit()) {
        answer_on_own_thread(std::move(done), false);
        return;
    }
    // Any kind other than Warning or Error shows as information.
    GtkMessageType type = request.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
        : request.kind == MessageKind::Error                   ? GTK_MESSAGE_ERROR
                                                               : GTK_MESSAGE_INFO;
    GtkWindow* parent = active_window();
    // The message goes in as the argument of "%s", so a percent sign in it is never read as a
    // format directive.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0), type, GTK_BUTTONS_NONE, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    // The affirmative button comes last, where GTK places the default action.
    if (request.buttons.size() >= 2)
        gtk_dialog_add_button(GTK_DIALOG(dialog), request.buttons[1].c_str(), GTK_RESPONSE_REJECT);
    // buttons[0] is the affirmative one and buttons[1] the refusal; any further entries are
    // ignored. With {"Delete", "Cancel"}, Cancel is added first and Delete last; with no buttons a
    // single "OK" is shown.
    gtk_dialog_add_button(
        GTK_DIALOG(dialog), request.buttons.empty() ? "OK" : request.buttons[0].c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new MessageAnswer { std::move(done) });
    gtk_widget_show(dialog);
}

struct PickAnswer {
    std::function<void(std::vector<std::string>)> done;
};

// A native chooser implements GtkFileChooser, so the cast reads its selection; any response other
// than accept yields an empty list.
void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    auto* answer = static_cast<PickAnswer*>(data);
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = names; item; item = item->next)
            paths.emplace_back(static_cast<char*>(item->data));
        // Each name is copied into `paths` before the list and its strings are freed.
        g_slist_free_full(names, g_free);
    }
    answer_on_own_thread(std::move(answer->done), std::move(paths));
    delete answer;
    // A native dialog is not a widget: dropping the reference from gtk_file_chooser_native_new
    // ends it, where a widget would be destroyed.
    g_object_unref(dialog);
}

void pick_files_now(const FileDialog& request, std::function<void(std::vector<std::string>)> done)
{
    if (!ensure_toolkit()) {
        answer_on_own_thread(std::move(done), std::vector<std::string> {});
        return;
    }
    // A directory request wins over save, and save over open.
    GtkFileChooserAction action = request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
        : request.save                              ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* native
        = gtk_file_chooser_native_new(request.title.c_str(), active_window(), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    // Multiple selection is only for opening: multiple with save picks one file.
    gtk_file_chooser_set_select_multiple(chooser, request.multiple && !request.save ? TRUE : FALSE);
    if (request.save)
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // An existing directory opens there; otherwise a save splits the path, so "/tmp/report.pdf"
    // opens "/tmp" proposing "report.pdf", and an open preselects the file.
    if (!request.default_path.empty()) {
        std::filesystem::path path(request.default_path);
        // With an error code, a missing or unreadable path counts as not a directory instead of
        // throwing.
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
    // Each extension becomes a glob: {"Images", {"png", "jpg"}} gives one filter matching "*.png"
    // and "*.jpg".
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

// The product mark at `size` pixels, from the window icon; nullptr when there is none.
GdkPixbuf* product_mark(int size)
{
    // The scaled copy is new and owned by the caller, which unrefs it once the image holds it; the
    // icon is squeezed to size by size whatever its shape.
    GdkPixbuf* icon = window_icon();
    return icon ? gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR) : nullptr;
}

// The main window when it may own a dialog: shown and taking input. nullptr otherwise.
GtkWindow* owner_window(bool owned)
{
    if (!owned)
        return nullptr;
    // A hidden or insensitive main window cannot own a dialog; callers then center the dialog on
    // the screen instead.
    GtkWindow* main = find_toplevel(kMainWindowLabel);
    if (!main || !gtk_widget_get_visible(GTK_WIDGET(main)) || !gtk_widget_is_sensitive(GTK_WIDGET(main)))
        return nullptr;
    return main;
}

// The mark, the title as heading and the text, side by side, in the dialog's content area.
void fill_branded_content(GtkDialog* dialog, const std::string& title, const std::string& message)
{
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    gtk_container_set_border_width(GTK_CONTAINER(row), 16);
    if (GdkPixbuf* mark = product_mark(64)) {
        GtkWidget* image = gtk_image_new_from_pixbuf(mark);
        g_object_unref(mark);
        gtk_widget_set_valign(image, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    }
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    GtkWidget* heading = gtk_label_new(nullptr);
    // Escaping keeps a title with "<" or "&" from breaking the markup.
    char* markup = g_markup_printf_escaped("<span size=\"large\" weight=\"bold\">%s</span>", title.c_str());
    gtk_label_set_markup(GTK_LABEL(heading), markup);
    g_free(markup);
    GtkWidget* text = gtk_label_new(message.c_str());
    // Both labels wrap at words, falling back to characters for long words, and stop widening at
    // 60 characters.
    for (GtkWidget* label : { heading, text }) {
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
        gtk_box_pack_start(GTK_BOX(column), label, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(row), column, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(dialog)), row, TRUE, TRUE, 0);
    // The row is shown here because gtk_widget_show on the dialog later does not show its
    // children.
    gtk_widget_show_all(row);
}

struct BrandedAnswer {
    std::function<void(Result<bool>)> done;
};

void on_branded_response(GtkDialog* dialog, gint response, gpointer data)
{
    // Result<bool> lets the same callback carry validation errors as well as the choice.
    auto* answer = static_cast<BrandedAnswer*>(data);
    // Escape and the close button give GTK_RESPONSE_DELETE_EVENT: not chosen.
    answer_on_own_thread(std::move(answer->done), Result<bool>(response == GTK_RESPONSE_ACCEPT));
    delete answer;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_branded_now(const BrandedDialog& request, std::function<void(Result<bool>)> done)
{
    if (!ensure_toolkit()) {
        // Unlike a message box, a branded dialog reports the missing display as an error rather
        // than as a refusal.
        answer_on_own_thread(std::move(done), Result<bool>(fail("there is no display to show a dialog on")));
        return;
    }
    // No buttons gives one "OK"; exactly two is accepted; one or three fail, for example {"Yes"}
    // is refused.
    if (!request.buttons.empty() && request.buttons.size() != 2) {
        answer_on_own_thread(std::move(done), Result<bool>(fail("a branded dialog has one button or two")));
        return;
    }
    GtkWindow* parent = owner_window(request.owned);
    GtkWidget* widget = gtk_dialog_new();
    GtkDialog* dialog = GTK_DIALOG(widget);
    gtk_window_set_title(GTK_WINDOW(widget), request.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(widget), FALSE);
    // With an owner the dialog stays above it and blocks its input; without one it is centered on
    // the screen.
    if (parent) {
        gtk_window_set_transient_for(GTK_WINDOW(widget), parent);
        gtk_window_set_modal(GTK_WINDOW(widget), TRUE);
    } else {
        gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
    }
    fill_branded_content(dialog, request.title, request.message);
    if (request.buttons.size() == 2)
        gtk_dialog_add_button(dialog, request.buttons[1].c_str(), GTK_RESPONSE_REJECT);
    GtkWidget* primary = gtk_dialog_add_button(
        dialog, request.buttons.empty() ? "OK" : request.buttons[0].c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(dialog, GTK_RESPONSE_ACCEPT);
    g_signal_connect(widget, "response", G_CALLBACK(on_branded_response), new BrandedAnswer { std::move(done) });
    gtk_widget_show(widget);
    // Enter chooses the primary button, as the default: the focus starts there, not on the first button.
    gtk_widget_grab_focus(primary);
    // Presenting raises the dialog and asks the window manager to focus it.
    gtk_window_present(GTK_WINDOW(widget));
}

// One loading dialog: its window while shown, and whether closing was asked for. Shared by the close request
// (any thread) and the main thread's work; the window is touched on the main thread only.
struct LoadingState {
    // Written by the close function on any thread, hence atomic; every other field is touched on
    // the main thread only.
    std::atomic<bool> closing { false };
    GtkWidget* window { nullptr }; // main thread
    guint pulse { 0 }; // main thread: the bar's timer
    bool finished { false }; // main thread: `gone` has been started
    std::function<void()> gone;
};

// Safe to call twice: the `finished` flag makes the second call return, so `gone` starts only
// once.
void finish_loading(const std::shared_ptr<LoadingState>& state)
{
    if (state->finished)
        return;
    state->finished = true;
    // The timer goes first: its data is the progress bar inside the window, which destroying the
    // window frees.
    if (state->pulse)
        g_source_remove(state->pulse);
    state->pulse = 0;
    if (state->window)
        gtk_widget_destroy(state->window);
    state->window = nullptr;
    // `gone` is moved out, leaving the state's copy empty.
    std::thread([gone = std::move(state->gone)] {
        pthread_setname_np(pthread_self(), "zv-dialog-reply");
        guarded("loading dialog closed", [&] { gone(); });
    }).detach();
}

gboolean on_loading_pulse(gpointer data)
{
    auto* bar = static_cast<GtkProgressBar*>(data);
    gtk_progress_bar_pulse(bar);
    return G_SOURCE_CONTINUE;
}

void show_loading_now(const LoadingDialogSpec& request, const std::shared_ptr<LoadingState>& state)
{
    // A close that arrived before this posted show ran means no window is made, but `gone` still
    // starts; so it does when there is no display.
    if (state->closing.load() || !ensure_toolkit()) {
        finish_loading(state);
        return;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), request.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
    if (GtkWindow* parent = owner_window(request.owned)) {
        gtk_window_set_transient_for(GTK_WINDOW(window), parent);
        gtk_window_set_modal(GTK_WINDOW(window), TRUE);
    } else {
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    }
    // The user cannot close it: the close button and Alt+F4 ask for a delete event, which is refused. Escape means
    // nothing to a plain window.
    g_signal_connect(
        window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }), nullptr);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(column), 16);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    if (GdkPixbuf* mark = product_mark(64)) {
        GtkWidget* image = gtk_image_new_from_pixbuf(mark);
        g_object_unref(mark);
        gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    }
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    GtkWidget* heading = gtk_label_new(nullptr);
    char* markup = g_markup_printf_escaped("<span size=\"large\" weight=\"bold\">%s</span>", request.title.c_str());
    gtk_label_set_markup(GTK_LABEL(heading), markup);
    g_free(markup);
    GtkWidget* text = gtk_label_new(request.message.c_str());
    for (GtkWidget* label : { heading, text }) {
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_box_pack_start(GTK_BOX(texts), label, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);
    GtkWidget* bar = gtk_progress_bar_new();
    gtk_box_pack_start(GTK_BOX(column), bar, FALSE, FALSE, 0);
    // A disabled button serves only as a label; it cannot be clicked.
    GtkWidget* wait = gtk_button_new_with_label("Please wait\u2026");
    gtk_widget_set_sensitive(wait, FALSE);
    gtk_widget_set_halign(wait, GTK_ALIGN_END);
    gtk_box_pack_start(GTK_BOX(column), wait, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), column);

    state->window = window;
    // The bar pulses every 100 milliseconds; the source id is kept so finish_loading can remove
    // it.
    state->pulse = g_timeout_add(100, on_loading_pulse, bar);
    gtk_widget_show_all(window);
}

} // namespace

void GtkDialogs::show_branded(BrandedDialog dialog, std::function<void(Result<bool>)> done)
{
    // The request is moved into the posted work; GTK is touched only inside show_branded_now.
    post_to_main(
        [dialog = std::move(dialog), done = std::move(done)]() mutable { show_branded_now(dialog, std::move(done)); });
}

std::function<void()> GtkDialogs::show_loading(LoadingDialogSpec dialog, std::function<void()> gone)
{
    // The shared state is held both by the posted show and by the returned close function, so it
    // lives until both are done with it.
    auto state = std::make_shared<LoadingState>();
    state->gone = std::move(gone);
    post_to_main([dialog = std::move(dialog), state] { show_loading_now(dialog, state); });
    return [state] {
        // Only the first call posts a finish; if the show then runs after it, it sees `closing`,
        // finishes itself, and the posted finish returns at once.
        if (state->closing.exchange(true))
            return;
        // After the show above (posted work runs in order), so a close never overtakes the window it closes.
        post_to_main([state] { finish_loading(state); });
    };
}

void GtkDialogs::show_message(MessageDialog dialog, std::function<void(bool)> done)
{
    // Any thread may call this; the dialog is built when the main loop runs the posted work.
    post_to_main(
        [dialog = std::move(dialog), done = std::move(done)]() mutable { show_message_now(dialog, std::move(done)); });
}

void GtkDialogs::pick_files(FileDialog dialog, std::function<void(std::vector<std::string>)> done)
{
    // The default path and filters are read only on the main thread, from the moved request.
    post_to_main(
        [dialog = std::move(dialog), done = std::move(done)]() mutable { pick_files_now(dialog, std::move(done)); });
}

} // namespace zelvo::shell::gtk
