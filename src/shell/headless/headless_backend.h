#pragma once
// The headless backend: the shell's event loop without a display. Its pages are a JSON-lines bridge: each line
// on the input is one command call made by a page, each reply and event is one line on the output.
//
//   in:  {"id": 7, "cmd": "get_web_theme", "args": {...}, "webview": "zelvo-window", "window": "zelvo-window",
//         "url": "<calling frame's URL>"}          (missing "url": the local index page)
//        {"control": "press_shortcut", "shortcut": "Control+L"}   (a user pressing a registered hot key)
//        {"control": "close_window", "window": "zelvo-window"}    (a user closing a window)
//        {"control": "navigate", "url": …, "webview": …, "user_gesture": bool, "main_frame": bool}
//                                              (a page's click or script navigating the top frame or a frame)
//        {"control": "open_window", "url": …, "webview": …}       (a page's window.open)
//        {"control": "pointer", "x": …, "y": …}                   (the mouse pointer moved there)
//        {"control": "download", "url": …, "suggested_file_name": …, "webview": …}   (a download the page starts)
//        {"control": "download_finished", "id": …, "success": bool, "path"?: …, "error"?: …, "webview": …}
//                                              (its end; the test has written the file at its destination)
//        {"control": "click_menu", "tray"|"window": …, "item": …}   (a click on a tray menu's or menu bar's item)
//        {"control": "press_accelerator", "window": …, "accelerator": "Ctrl+Q"}   (keys pressed in a window)
//        {"control": "pdf_render_finished", "id": …, "success": bool, "error"?: …}
//                                              (a PDF render's end; the test has written its temporary file)
//   out: {"id": 7, "ok": <JSON>} or {"id": 7, "error": "<text>"}, exactly once per call, in completion order;
//        {"event": "<name>", "payload": <JSON>, "webview": "<label>"} for each page an event reaches;
//        {"managed": "<state>"}, {"dialog": {...}}, {"notification": {...}}, {"open_browser": "<url>"},
//        {"launch": "<what>"}, {"reveal": "<path>"}, {"download": {"id", "url", "destination"}},
//        {"pdf_render": {"id", "document", "output", "temporary"}},
//        {"webview": "<label>", "navigated" | "frame_loaded" | "refused" | "new_window_refused": "<url>"},
//        {"webview": "<label>", "script": "<text>"}, {"window": "<label>", "<verb>": true},
//        {"window": "<label>", "moved": [x, y]}, {"loading_dialog": {...}},
//        {"loading_dialog_closed": "<title>"}, {"tray": {...}}, {"menu_bar": {...}} for what a user would have seen.
//   A line that is no call gets {"id": <id>, "error": "invalid command message: <why>"}, the id only when it is a
//   scalar that can be read (a bounded scan, never a second parse): not one JSON object, longer than 8 MiB, holding a
//   NUL byte, a structured id, a "cmd" that is not a string, a "webview", "window" or "url" that is not a string, a
//   "main_frame" that is not a boolean.
// End of input is an ordinary quit once every call made so far has been answered and every dialog's answer has been
// acted on.
//
// Threads: the loop runs on the thread that calls run(); it reads the input itself (so a call reaches its command
// on that thread, as a web view's message does on the GUI thread) and runs work posted from any thread; output
// lines are written whole under one lock, from any thread.

#include "shell/backend.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::shell::headless {

struct Options {
    // Scripted answers of message dialogs, in order ("yes" answers true); when they run out, dialogs answer false.
    std::vector<bool> dialog_answers;
    // Scripted picks of file dialogs, in order; when they run out, the user picks nothing.
    std::vector<std::string> picked_paths;
    // Hot keys cannot work (as on a display without X11).
    bool shortcuts_unavailable { false };
    // Hot keys (canonical text) that the system refuses to register.
    std::vector<std::string> refused_shortcuts;
    // Opening the browser fails with this error kind name ("NotFound", ...).
    std::optional<std::string> browser_failure;
    // The desktop's monitors, in its order (physical pixels); by default one 1920×1080 primary monitor at (0, 0).
    std::vector<Monitor> monitors { Monitor { Bounds { 0, 0, 1920, 1080 }, true } };
    FILE* input { stdin };
    FILE* output { stdout };
};

std::unique_ptr<Backend> make_backend(Options options);

} // namespace zelvo::shell::headless
