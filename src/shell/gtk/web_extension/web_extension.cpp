// The web-process extension: tells the UI process which frame made each page call.
//
// WebKit's script message handlers do not say which frame posted a message. This module runs inside every web
// process of our web context and binds, in each frame's main script world, native functions whose closure knows
// their frame. A call is sent to the UI process tagged with the frame's URI and whether it is the top frame,
// read from WebKit's frame object at the moment of the call. The reply comes back as the reply to that message
// and is handed to the calling document as a JavaScript value made from JSON; events go to the top frame only.
//
// Threads: WebKit runs every callback of this module on the web process's main thread; the tables below are
// touched nowhere else.

#include "shell/gtk/bridge_protocol.h"

#include <cstdint>
#include <map>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <webkit2/webkit-web-extension.h>
#pragma GCC diagnostic pop

namespace {

namespace bridge = zelvo::shell::gtk::bridge;

// The document currently shown in one frame. A frame's document changes with every navigation; its
// generation tells a reply for the old document from one for the new.
struct FrameEntry {
    std::uint64_t generation { 0 };
    JSCValue* receiver { nullptr }; // owned reference; set by connect()
};

// Frame id → its current document. An entry leaves when WebKit destroys the frame.
std::map<guint64, FrameEntry> g_frames;
// Page id → id of its top frame.
std::map<guint64, guint64> g_top_frames;
std::uint64_t g_next_generation = 0;

// What a native function of one document knows about where it lives.
struct Binding {
    GWeakRef page;
    GWeakRef frame;
    guint64 frame_id { 0 };
    std::uint64_t generation { 0 };
};

// One call on its way to the UI process and back.
struct PendingCall {
    guint64 frame_id { 0 };
    std::uint64_t generation { 0 };
    double call_id { 0 };
};

// Every callback from WebKit runs through here: nothing may unwind into the C code of WebKit.
template <typename F> void guarded(F&& body) noexcept
{
    try {
        body();
    } catch (...) {
        g_warning("zelvo web extension: unexpected failure in a callback");
    }
}

void destroy_binding(gpointer data)
{
    auto* binding = static_cast<Binding*>(data);
    g_weak_ref_clear(&binding->page);
    g_weak_ref_clear(&binding->frame);
    delete binding;
}

Binding* new_binding(WebKitWebPage* page, WebKitFrame* frame, std::uint64_t generation)
{
    auto* binding = new Binding;
    g_weak_ref_init(&binding->page, page);
    g_weak_ref_init(&binding->frame, frame);
    binding->frame_id = webkit_frame_get_id(frame);
    binding->generation = generation;
    return binding;
}

// The entry of a binding's document, or nullptr when the frame shows another document by now.
FrameEntry* current_entry(guint64 frame_id, std::uint64_t generation)
{
    auto it = g_frames.find(frame_id);
    if (it == g_frames.end() || it->second.generation != generation)
        return nullptr;
    return &it->second;
}

JSCValue* throw_error(const char* text)
{
    JSCContext* context = jsc_context_get_current();
    jsc_context_throw(context, text);
    return jsc_value_new_undefined(context);
}

void deliver_reply(const PendingCall& call, bool ok, const char* text)
{
    FrameEntry* entry = current_entry(call.frame_id, call.generation);
    if (!entry || !entry->receiver)
        return; // the calling document is gone; nobody waits for this reply
    JSCValue* receiver = g_object_ref(entry->receiver);
    JSCContext* context = jsc_value_get_context(receiver);
    JSCValue* value = nullptr;
    if (ok) {
        value = jsc_value_new_from_json(context, text);
        if (!value || jsc_context_get_exception(context)) {
            jsc_context_clear_exception(context);
            g_clear_object(&value);
            ok = false;
            value = jsc_value_new_string(context, "the reply of the command is not valid JSON");
        }
    } else {
        value = jsc_value_new_string(context, text);
    }
    // An exception thrown by the receiver stays in the page.
    JSCValue* result = jsc_value_function_call(receiver, G_TYPE_STRING, "reply", G_TYPE_DOUBLE, call.call_id,
        G_TYPE_BOOLEAN, ok ? TRUE : FALSE, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    jsc_context_clear_exception(context);
    g_clear_object(&result);
    g_object_unref(value);
    g_object_unref(receiver);
}

void on_invoke_reply(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* call = static_cast<PendingCall*>(data);
    guarded([&] {
        GError* error = nullptr;
        WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
        if (!reply) {
            // The UI process did not take the call (the web view is closing): the page still gets its answer.
            deliver_reply(*call, false, "the command could not reach the application");
            g_clear_error(&error);
            return;
        }
        GVariant* params = webkit_user_message_get_parameters(reply);
        if (g_strcmp0(webkit_user_message_get_name(reply), bridge::kReply) != 0 || !params
            || !g_variant_is_of_type(params, G_VARIANT_TYPE(bridge::kReplyType))) {
            deliver_reply(*call, false, "the application sent a malformed reply");
        } else {
            gboolean ok = FALSE;
            const char* text = nullptr;
            g_variant_get(params, "(b&s)", &ok, &text);
            deliver_reply(*call, ok, text);
        }
        g_object_unref(reply);
    });
    delete call;
}

// post(callId, command, argsJson): sends one call of this document to the UI process.
JSCValue* native_post(GPtrArray* args, gpointer data)
{
    auto* binding = static_cast<Binding*>(data);
    JSCValue* out = nullptr;
    guarded([&] {
        if (args->len != 3 || !jsc_value_is_number(static_cast<JSCValue*>(args->pdata[0]))
            || !jsc_value_is_string(static_cast<JSCValue*>(args->pdata[1]))
            || !jsc_value_is_string(static_cast<JSCValue*>(args->pdata[2]))) {
            out = throw_error("post(callId, command, argsJson) needs a number and two strings");
            return;
        }
        if (!current_entry(binding->frame_id, binding->generation)) {
            out = throw_error("this document is no longer shown");
            return;
        }
        auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&binding->page));
        auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&binding->frame));
        if (!page || !frame) {
            if (page)
                g_object_unref(page);
            if (frame)
                g_object_unref(frame);
            out = throw_error("this document is no longer shown");
            return;
        }
        double call_id = jsc_value_to_double(static_cast<JSCValue*>(args->pdata[0]));
        char* command = jsc_value_to_string(static_cast<JSCValue*>(args->pdata[1]));
        char* args_json = jsc_value_to_string(static_cast<JSCValue*>(args->pdata[2]));
        const char* uri = webkit_frame_get_uri(frame);
        if (!uri)
            uri = "";
        if (!command || !args_json || !g_utf8_validate(command, -1, nullptr) || !g_utf8_validate(args_json, -1, nullptr)
            || !g_utf8_validate(uri, -1, nullptr)) {
            out = throw_error("the command or its arguments are not valid text");
        } else {
            GVariant* params = g_variant_new(
                bridge::kInvokeType, command, args_json, uri, webkit_frame_is_main_frame(frame) ? TRUE : FALSE);
            WebKitUserMessage* message = webkit_user_message_new(bridge::kInvoke, params);
            auto* call = new PendingCall { binding->frame_id, binding->generation, call_id };
            webkit_web_page_send_message_to_view(page, message, nullptr, on_invoke_reply, call);
            out = jsc_value_new_undefined(jsc_context_get_current());
        }
        g_free(command);
        g_free(args_json);
        g_object_unref(frame);
        g_object_unref(page);
    });
    return out ? out : jsc_value_new_undefined(jsc_context_get_current());
}

// connect(receiver): sets the function that takes this document's replies and events. Once per document.
JSCValue* native_connect(GPtrArray* args, gpointer data)
{
    auto* binding = static_cast<Binding*>(data);
    JSCValue* out = nullptr;
    guarded([&] {
        if (args->len != 1 || !jsc_value_is_function(static_cast<JSCValue*>(args->pdata[0]))) {
            out = throw_error("connect(receiver) needs a function");
            return;
        }
        FrameEntry* entry = current_entry(binding->frame_id, binding->generation);
        if (!entry) {
            out = throw_error("this document is no longer shown");
            return;
        }
        if (entry->receiver) {
            out = throw_error("this document is already connected");
            return;
        }
        entry->receiver = static_cast<JSCValue*>(g_object_ref(args->pdata[0]));
    });
    return out ? out : jsc_value_new_undefined(jsc_context_get_current());
}

void on_frame_destroyed(gpointer data, GObject*)
{
    guarded([&] {
        guint64 frame_id = static_cast<guint64>(reinterpret_cast<std::uintptr_t>(data));
        auto it = g_frames.find(frame_id);
        if (it != g_frames.end()) {
            g_clear_object(&it->second.receiver);
            g_frames.erase(it);
        }
        std::erase_if(g_top_frames, [&](const auto& entry) { return entry.second == frame_id; });
    });
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer)
{
    guarded([&] {
        guint64 frame_id = webkit_frame_get_id(frame);
        auto [it, inserted] = g_frames.try_emplace(frame_id);
        if (inserted) {
            static_assert(sizeof(guint64) <= sizeof(std::uintptr_t), "frame ids travel in a pointer");
            g_object_weak_ref(
                G_OBJECT(frame), on_frame_destroyed, reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(frame_id)));
        }
        FrameEntry& entry = it->second;
        entry.generation = ++g_next_generation;
        g_clear_object(&entry.receiver);
        if (webkit_frame_is_main_frame(frame))
            g_top_frames[webkit_web_page_get_id(page)] = frame_id;

        JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
        JSCValue* binding = jsc_value_new_object(context, nullptr, nullptr);
        JSCValue* post = jsc_value_new_function_variadic(context, "post", G_CALLBACK(native_post),
            new_binding(page, frame, entry.generation), destroy_binding, JSC_TYPE_VALUE);
        JSCValue* connect = jsc_value_new_function_variadic(context, "connect", G_CALLBACK(native_connect),
            new_binding(page, frame, entry.generation), destroy_binding, JSC_TYPE_VALUE);
        jsc_value_object_set_property(binding, "post", post);
        jsc_value_object_set_property(binding, "connect", connect);
        JSCValue* global = jsc_context_get_global_object(context);
        // Configurable, so that the page interface script can delete it; neither enumerable nor writable.
        jsc_value_object_define_property_data(global, bridge::kNativeBinding, JSC_VALUE_PROPERTY_CONFIGURABLE, binding);
        g_object_unref(global);
        g_object_unref(connect);
        g_object_unref(post);
        g_object_unref(binding);
        g_object_unref(context);
    });
}

void deliver_event(WebKitWebPage* page, const char* event, const char* payload_json)
{
    auto top = g_top_frames.find(webkit_web_page_get_id(page));
    if (top == g_top_frames.end())
        return;
    auto entry = g_frames.find(top->second);
    if (entry == g_frames.end() || !entry->second.receiver)
        return; // the top document has no page interface (yet): nobody listens there
    JSCValue* receiver = g_object_ref(entry->second.receiver);
    JSCContext* context = jsc_value_get_context(receiver);
    JSCValue* payload = jsc_value_new_from_json(context, payload_json);
    if (!payload || jsc_context_get_exception(context)) {
        jsc_context_clear_exception(context);
        g_clear_object(&payload);
        g_object_unref(receiver);
        g_warning("zelvo web extension: an event payload is not valid JSON");
        return;
    }
    JSCValue* result = jsc_value_function_call(
        receiver, G_TYPE_STRING, "event", G_TYPE_STRING, event, JSC_TYPE_VALUE, payload, G_TYPE_NONE);
    jsc_context_clear_exception(context);
    g_clear_object(&result);
    g_object_unref(payload);
    g_object_unref(receiver);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer)
{
    if (g_strcmp0(webkit_user_message_get_name(message), bridge::kEvent) != 0)
        return FALSE;
    guarded([&] {
        GVariant* params = webkit_user_message_get_parameters(message);
        if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(bridge::kEventType)))
            return;
        const char* event = nullptr;
        const char* payload = nullptr;
        g_variant_get(params, "(&s&s)", &event, &payload);
        deliver_event(page, event, payload);
    });
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer)
{
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension)
{
    g_signal_connect(
        webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
