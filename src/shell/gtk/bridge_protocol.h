#pragma once
// The messages between the UI process and the web-process extension (web_extension/). Both sides include this
// header; it holds no toolkit type.
//
// A page call travels: page interface script → the extension's native function of the calling frame →
// kInvoke (UI process, which adds the web view and window) → App::dispatch_invoke → the reply to that very
// message (kReply) → the extension → the page interface's receiver in the same document.
// Payloads travel as JSON text inside GVariant strings and become JavaScript values through
// jsc_value_new_from_json in the extension: no reply or event is ever pasted into script text.

namespace zelvo::shell::gtk::bridge {

// The global that the extension defines in every frame of the main script world when its window object is
// cleared: an object with two functions bound to that frame's document,
//   post(callId: number, command: string, argsJson: string)   sends one call;
//   connect(receiver: function)                               sets the document's receiver, once.
// The receiver is called as receiver("reply", callId, ok, valueOrErrorText) and, in the top frame only,
// receiver("event", eventName, payload).
// page_interface.js takes this object and deletes the global before any page script runs; the name is
// spelled there too.
inline constexpr const char* kNativeBinding = "__zelvoBridge";

// Extension → UI: one command call. Parameters "(sssb)": the command, its arguments as JSON text, the calling
// frame's URI and whether that frame is the web view's top frame. The frame fields come from the extension's
// own frame object, never from the page. Answered with a reply message kReply.
inline constexpr const char* kInvoke = "zelvo.invoke";
inline constexpr const char* kInvokeType = "(sssb)";

// UI → extension: the reply to kInvoke. Parameters "(bs)": true and the value as JSON text, or false and the
// error text.
inline constexpr const char* kReply = "zelvo.reply";
inline constexpr const char* kReplyType = "(bs)";

// UI → extension: an event for the top frame's listeners. Parameters "(ss)": the event name and the payload as
// JSON text.
inline constexpr const char* kEvent = "zelvo.event";
inline constexpr const char* kEventType = "(ss)";

// The file name of the extension module inside its folder.
inline constexpr const char* kExtensionFileName = "libzelvo_web_extension.so";

} // namespace zelvo::shell::gtk::bridge
