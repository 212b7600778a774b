#pragma once
// The two receivers of an OAuth authorization callback, and the page the browser is shown.
//
// The loopback listener binds 127.0.0.1 on the first free port of 9876, 9877, 9878 (no SO_REUSEPORT, so a port
// held by anyone else counts as taken) and serves every connection until the flow's callback arrives or the
// deadline passes: only "GET /callback" carrying this flow's state ends the wait; any other request (another
// path, a missing or foreign state, an "error" without this state, an empty or oversized request) gets a 400
// page and the wait goes on. The request head may be at most 8 KiB and must arrive within a short deadline. The
// wait holds a bounded number of connections open (at the cap the oldest one still waiting for its head is
// closed), and running out of descriptors while accepting (EMFILE, ENFILE) makes it close such a connection or
// pause and accept again, never end: a local process holding many connections cannot fail a sign-in.
//
// The deep-link waiter takes the "korvan-zelvo://oauth/callback" URLs of the process-wide channel and keeps the
// one carrying its state; every other URL is skipped.

#include "core/result.h"
#include "core/runtime.h"
#include "oauth/callback_channel.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvo::oauth {

inline constexpr std::array<std::uint16_t, 3> kCallbackPorts { 9876, 9877, 9878 };
inline constexpr std::chrono::seconds kCallbackWait { 300 };
inline constexpr std::string_view kDeepLinkRedirect = "korvan-zelvo://oauth/callback";
inline constexpr std::size_t kCallbackHeadCap = 8 * 1024;

struct OauthCallback {
    std::string code;
    std::string state;
    std::optional<std::string> iss;
};

// The parameters of a callback query (application/x-www-form-urlencoded; a name given twice keeps its last
// value). Only "error", "error_description", "code", "state" and "iss" are kept.
std::map<std::string, std::string> parse_callback_query(std::string_view query);

// The result page: success, or failure with the escaped error description (when not empty) as its detail.
std::string render_callback_page(bool success, std::string_view error_description = {});

// "http://127.0.0.1:<port>/callback".
std::string loopback_redirect_uri(std::uint16_t port);

// A bound loopback listener. Dropping it closes the port.
class CallbackListener {
public:
    // Binds the first port of `ports` that is free. Errors: "failed to bind OAuth callback port <p>: <text>"
    // for a failure other than the port being in use (later ports are not tried), "OAuth callback ports
    // [9876, 9877, 9878] are all occupied" when every one is.
    static Result<CallbackListener> bind(std::span<const std::uint16_t> ports = kCallbackPorts);

    CallbackListener(CallbackListener&&) noexcept;
    CallbackListener& operator=(CallbackListener&&) noexcept;
    ~CallbackListener();

    std::uint16_t port() const;

    // Serves requests until the callback carrying `state` arrives (its OauthCallback; a callback of this state
    // with an "error" fails with that error's value, one without a code with "OAuth callback missing code"), or
    // until `deadline` has passed (kind Cancelled, "authentication cancelled"). Closes the port when it ends.
    core::Task<Result<OauthCallback>> wait(
        std::string state, std::chrono::steady_clock::duration deadline = kCallbackWait);

    struct State;

private:
    explicit CallbackListener(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

// The state of an authorization URL ("OAuth authorization URL missing state" when it has none).
Result<std::string> authorization_url_state(std::string_view authorization_url);

// Waits on `receiver` (subscribed before the browser was opened) for the deep link carrying `state`; the
// deadline gives kind Cancelled, "authentication cancelled".
core::Task<Result<OauthCallback>> wait_for_deep_link_callback(
    OauthCallbackReceiver receiver, std::string state, std::chrono::steady_clock::duration deadline = kCallbackWait);

} // namespace zelvo::oauth
