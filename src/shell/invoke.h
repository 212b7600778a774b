#pragma once
// A command call as the shell hands it to the command handler: the name, the page's argument object, who
// called (decided by the shell from the web view and frame the message came from, never from the payload)
// and a responder that takes exactly one reply.

#include "core/json.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::shell {

struct PageOrigin; // shell/permissions.h

// Where the calling frame's document came from.
struct PageSource {
    // True for a page served from the embedded front-end files under our own scheme, as a web view's top document
    // (shell::is_local_caller): a frame below it is never local, whatever its URL.
    bool local { false };
    // The frame's URL as the web view reports it (for a local page, its address under our scheme).
    std::string url;
    // Whether the calling frame is the web view's top-level frame.
    bool main_frame { true };
    // The origin of `url`, parsed by the backend once for the frame's document and shared by all of its calls
    // (PageOriginCache). Null when the backend did not supply it: the permission check then parses `url`.
    std::shared_ptr<const PageOrigin> origin {};
};

struct CallerIdentity {
    std::string webview_label;
    std::string window_label;
    PageSource source;
};

// A success value already written as JSON text (one JSON value, valid UTF-8, as Json::dump() writes it): the
// responder sends it as it is, never parsing or writing it again.
struct JsonText {
    std::string text;
};

// The error reply of a success value that cannot be written as JSON (a text that is not valid UTF-8): "the reply
// could not be written as JSON: " and the writer's own text.
std::string unwritable_reply_error(std::string_view why);

// Takes exactly one reply for one call, from any thread. A responder that is destroyed without a reply sends
// the error "the command ended without a reply", so every call is answered exactly once.
class Responder {
public:
    using Sink = std::function<void(bool ok, std::string json_or_error)>;

    Responder() = default;
    explicit Responder(Sink sink);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    // The success value, written as JSON.
    void reply_ok(const core::Json& value);
    void reply_ok(JsonText value);
    // The error text; the page's call fails with it.
    void reply_error(std::string_view text);
    bool replied() const { return !m_sink; }

private:
    void send(bool ok, std::string payload);
    Sink m_sink;
};

struct InvokeRequest {
    std::string command;
    core::Json args; // whatever the page passed; not necessarily an object
    CallerIdentity caller;
    Responder responder;
};

} // namespace zelvo::shell
