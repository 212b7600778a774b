#pragma once
// Desktop services that a backend provides: message dialogs and pickers, notifications, global hot keys, the
// default browser, the tray icon and window menu bars. The GTK backend implements them with GTK, libnotify,
// keybinder and the indicator library; the headless backend with scripted answers and records, so tests see what a
// user would have seen.

#include "core/files.h"
#include "core/result.h"
#include "shell/config.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::shell {

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
    std::string title;
    std::string message;
    MessageKind kind { MessageKind::Info };
    // Button texts, first = the affirmative one. Empty: a single OK button. At most two.
    std::vector<std::string> buttons;
};

struct FileDialog {
    std::string title;
    bool directory { false };
    bool multiple { false };
    bool save { false };
    std::string default_path;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters; // name → extensions
};

// The product's own question or message: the title as caption and heading, the text, the product mark at 64 px,
// and "OK" alone or the caller's two buttons (first = primary).
struct BrandedDialog {
    std::string title;
    std::string message;
    // Empty: a single "OK". Otherwise exactly two: the primary and the secondary button's labels.
    std::vector<std::string> buttons;
    // Owned by the main window (kept above it, modal to it); free-standing otherwise.
    bool owned { false };
};

// A waiting window: the title, the text, a pulsing bar and an insensitive "Please wait…" button. The user cannot
// close it.
struct LoadingDialogSpec {
    std::string title;
    std::string message;
    bool owned { false };
};

class DialogService {
public:
    virtual ~DialogService() = default;
    // Shows the dialog on the main thread and hands the answer (true only when the first button was chosen)
    // to `done` on a thread of the service's choice (never the caller's stack). Callable from any thread.
    virtual void show_message(MessageDialog dialog, std::function<void(bool)> done) = 0;
    // Blocks the calling thread until the user answers. Must not be called on the main thread.
    bool show_message_blocking(MessageDialog dialog);
    // File and folder pickers; the chosen paths, or an empty list when the user chose none.
    virtual void pick_files(FileDialog dialog, std::function<void(std::vector<std::string>)> done) = 0;
    // Shows the branded dialog on the main thread without blocking any thread, and hands `done` the answer (true
    // only when the primary or the single "OK" button was chosen; Escape and closing give false), or the error
    // when the dialog could not be shown. `done` runs once, on a thread of the service's choice (never the
    // caller's stack). Callable from any thread.
    virtual void show_branded(BrandedDialog dialog, std::function<void(Result<bool>)> done) = 0;
    // Shows the loading dialog on the main thread and returns at once a thread-safe, idempotent request to close
    // it. `gone` runs exactly once, after the window is destroyed (or was never shown: closed before it could
    // show, or it failed to show), on a thread of the service's choice. Callable from any thread.
    virtual std::function<void()> show_loading(LoadingDialogSpec dialog, std::function<void()> gone) = 0;
};

struct Notification {
    std::string title;
    std::string body;
};

// The longest title and body handed to the desktop, in bytes: far more than a notification bubble shows (a line or
// two of title, a few lines of text), so nothing a person could read is lost, while a page's megabyte never reaches
// the notification server.
inline constexpr std::size_t kMaxNotificationTitleBytes = 1024;
inline constexpr std::size_t kMaxNotificationBodyBytes = 4096;

// `notification` with its title and body each cut to its bound above, on a character boundary with "…"
// (core::cut_with_ellipsis). Every notification a page asks for goes through it.
Notification bounded_notification(const Notification& notification);

// The desktop's notifications. Both calls may wait on the session bus: callers off the main thread run them on the
// blocking pool.
class NotificationService {
public:
    virtual ~NotificationService() = default;
    // Shows the title as the heading and the body as plain text; nothing else from the page.
    virtual Result<void> show(const Notification& notification) = 0;
    // Whether the desktop lets this application show notifications (false when nothing would show them, or the
    // user switched them off); the error text when the desktop's switches could not be read.
    virtual Result<bool> read_permission() = 0;
};

// A hot key: modifiers and one key. Two hot keys are equal when their modifiers and key are equal.
struct Shortcut {
    enum Modifier : unsigned { Shift = 1, Control = 2, Alt = 4, Super = 8 };
    unsigned modifiers { 0 };
    std::string key; // canonical key name: "L", "F5", "Space", "Comma", "Digit1", ...

    bool operator==(const Shortcut&) const = default;
    // The canonical text form, e.g. "Control+L" (modifiers in the order Control, Alt, Shift, Super).
    std::string to_string() const;
};

// Accelerator texts such as "Ctrl+L", "CommandOrControl+Shift+Space", "Alt+F4". Modifier names are
// case-insensitive; the key is one letter, digit, function key F1–F24 or a named key. The error text says
// which part did not parse.
Result<Shortcut> parse_shortcut(std::string_view text);

enum class ShortcutState { Pressed, Released };

class ShortcutService {
public:
    virtual ~ShortcutService() = default;
    // False when hot keys cannot work here (no X11 display): the plug-in then reports "not running".
    virtual bool available() const = 0;
    virtual Result<void> register_shortcut(const Shortcut& shortcut) = 0;
    virtual Result<void> unregister_shortcut(const Shortcut& shortcut) = 0;
    virtual bool is_registered(const Shortcut& shortcut) const = 0;
    // One handler for every registered hot key, called on the main thread.
    virtual void set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) = 0;
};

class BrowserOpener {
public:
    virtual ~BrowserOpener() = default;
    // Opens an http(s) URL in the user's default browser. The URL may carry a one-time key: implementations
    // never log it and never pass it through a shell. The error text names the failure kind only.
    virtual Result<void> open(const std::string& url) = 0;
};

// Asks the desktop to open a settings panel or a URI with its default handler (argument list, no shell).
class SystemLauncher {
public:
    virtual ~SystemLauncher() = default;
    virtual Result<void> open_notification_settings() = 0;
    // Shows the file `path` in the desktop's file manager, selected where it can; else opens its folder. Never
    // through a shell. May wait on the session bus: callers run it on the blocking pool.
    virtual Result<void> reveal_file(const std::filesystem::path& path) = 0;
};

// One entry of a menu: a command item, or a separator when `id` is empty. Choosing an item (or pressing its
// accelerator in a window whose menu bar holds it) hands its id to the menu handler.
struct MenuItem {
    std::string id;
    std::string text;
    std::optional<Shortcut> accelerator;

    bool separator() const { return id.empty(); }
};

// A titled menu of a window's menu bar.
struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
};

// A tray icon's image: `name` tells the images apart (a desktop may cache an image by it), `image` the picture.
struct TrayImage {
    std::string name;
    PngImage image;
};

struct TrayIconSpec {
    std::string id;
    TrayImage image;
    // Choosing an entry opens nothing else: the menu handler gets the item's id. Clicks on the icon open the menu.
    std::vector<MenuItem> menu;
};

// Menus of the application: the window menu bars and the tray icon, with one handler for every choice.
// Main thread.
class MenuService {
public:
    virtual ~MenuService() = default;
    // One handler for the choices of every menu (tray menu, menu bars and their accelerators); replaces the
    // earlier one. It runs on the main thread and must not wait.
    virtual void set_menu_handler(std::function<void(const std::string& item_id)> handler) = 0;
    // Sets `menus` as the menu bar of the window `window_label`, above its web views (which keep the area below
    // it); its items' accelerators work while that window has the focus. Replaces an earlier menu bar.
    virtual Result<void> set_menu_bar(std::string_view window_label, std::vector<Submenu> menus) = 0;
    // Makes the tray icon with its menu. Fails only when the icon cannot be made; a desktop that shows no tray
    // icons (no tray area) is no failure, the icon then simply is not seen.
    virtual Result<void> create_tray_icon(const TrayIconSpec& spec) = 0;
    // Replaces the image of the tray icon `id`; fails when there is no such icon.
    virtual Result<void> set_tray_image(std::string_view id, const TrayImage& image) = 0;
};

// A document to print as PDF: a local HTML file the caller wrote, and the PDF file the user chose.
struct PdfRenderJob {
    std::filesystem::path document;
    std::filesystem::path output;
};

// The one decision between a render and its owner's deadline: either the render puts its file in place, or the
// owner gives up first, never both. Thread-safe.
class PdfRenderGate {
public:
    // The owner gives up: true when the render had not put its file in place (and now never will); false when it
    // already had, and its outcome is on its way. The render's stop request runs then, on this thread.
    bool abandon();
    // What the render does when its owner gives up (it should stop and clean up soon). Set once, before the owner
    // can abandon; runs at most once, outside the lock.
    void on_abandon(std::function<void()> stop);
    bool abandoned() const;
    // The render puts its file in place through `commit`, unless the owner gave up first ("the PDF render was
    // abandoned" then, and `commit` is not run). Called at most once.
    Result<void> settle(const std::function<Result<void>()>& commit);

private:
    enum class State { Open, Settled, Abandoned };
    mutable std::mutex m_mutex;
    State m_state { State::Open };
    std::function<void()> m_stop;
};

// Prints an HTML document to PDF without showing anything: no scripts, no network, no other local file, only the
// document's own first navigation, no frames; margins 18 mm above and below, 16 mm left and right.
//
// The PDF is printed to a temporary file of our own beside the output (reserve_pdf_temporary) and put in place
// through the gate only once printing succeeded; on failure or abandon only that temporary file is removed, so a
// file the user already had at the output stays as it was.
class PdfRenderer {
public:
    virtual ~PdfRenderer() = default;
    // Starts the render on the main thread; callable from any thread. `done` runs once, on the main thread, with the
    // outcome (the error text says what failed), unless the gate was abandoned first: then the render stops as soon
    // as it can and `done` may be dropped without being called.
    virtual void render(PdfRenderJob job, std::shared_ptr<PdfRenderGate> gate, std::function<void(Result<void>)> done)
        = 0;
};

// The tag of the private folders that renders print in: ".zelvo-pdf-export." and 12 letters or digits.
inline constexpr std::string_view kPdfTemporaryTag = "zelvo-pdf-export";

// Where running renders record their private folders: "pdf-exports-in-progress" in the local data folder (the
// local data folder's error otherwise).
Result<std::filesystem::path> pdf_render_records_dir();

// The temporary file a render prints into: a core::FileReplacement of `output` (its links followed) with the tag
// kPdfTemporaryTag, recorded in pdf_render_records_dir. The error text says why it could not be made.
Result<core::FileReplacement> reserve_pdf_temporary(const std::filesystem::path& output);
// Puts a printed temporary file in place through `gate`: the replacement's commit (the replaced file's permission
// bits, a link's file rather than the link). On any failure (the gate abandoned included) the temporary file goes
// and the output is untouched.
Result<void> settle_pdf_output(core::FileReplacement& replacement, PdfRenderGate& gate);

// Removes the temporary files that renders of a killed process left beside their outputs (their records in
// pdf_render_records_dir that no running render holds). Returns how many. Blocking file I/O.
Result<std::size_t> remove_abandoned_pdf_temporaries();

} // namespace zelvo::shell
