#pragma once
// One OAuth sign-in of an MCP server in the user's browser: the redirect (the loopback listener, or the deep
// link), discovery, the client (configured or registered), the authorization URL with PKCE and state, the
// browser, the wait for the callback (300 s), the exchange, and the credentials saved to the store.
//
// Dropping the awaiting task abandons the sign-in: the listener closes and nothing is saved.

#include "core/http.h"
#include "core/runtime.h"
#include "oauth/callback.h"
#include "oauth/client.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::oauth {

// Opens the authorization page. The product fills it with its shell's browser opener; the probe fetches the
// page itself. The URL carries the state and must not be logged.
class BrowserOpener {
public:
    virtual ~BrowserOpener() = default;
    virtual Result<void> open(const std::string& url) = 0;
};

struct OauthFlowRequest {
    std::string server_url;
    std::optional<ClientIdentity> client; // a pre-registered client; none: register one
    std::vector<std::string> scopes; // none: the scopes discovery learnt, else the server's scopes_supported
    std::vector<std::pair<std::string, std::string>> authorize_params;
    std::optional<std::string> challenge; // the WWW-Authenticate header of the refusal that led here
    bool deep_link { false }; // the redirect is the deep link rather than a loopback listener
    std::chrono::steady_clock::duration wait { kCallbackWait };
    // The loopback ports to try, in order.
    std::vector<std::uint16_t> callback_ports { kCallbackPorts.begin(), kCallbackPorts.end() };
};

struct SignedIn {
    Credentials credentials; // as saved
    Discovery discovery; // what the sign-in found, for refreshing the tokens later
};

// The sign-in. Errors: kind Cancelled ("authentication cancelled") when no callback came in time; otherwise the
// failed step's text ("failed to bind OAuth callback port ...", "OAuth callback ports ... are all occupied",
// "OAuth metadata discovery failed: ...", "client registration failed: ...", "authorization URL failed: ...",
// "failed to open browser: ...", the callback's error, "token exchange failed: ...").
core::Task<Result<SignedIn>> run_oauth_flow(core::HttpClient http, OauthFlowRequest request,
    std::shared_ptr<BrowserOpener> browser, std::shared_ptr<CredentialStore> store);

// Ends every sign-in begun before this call that has not had its callback yet: one waiting for the browser's
// return ends at once (its loopback listener closed), one not yet waiting ends when it gets there; both fail with
// kind Cancelled ("authentication cancelled"). Sign-ins begun after the call are not touched. An account change
// calls it, so that no sign-in begun for the previous account keeps waiting. Any thread.
void abandon_pending_sign_ins();

} // namespace zelvo::oauth
