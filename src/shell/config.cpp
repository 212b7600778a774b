/*
 * Builds the content security policy header by joining the configured directives in order, "; "
 * between them.
 */
#include "shell/config.h"

namespace zelvo::shell {

std::string content_security_policy(const AppConfig& config)
{
    std::string header;
    for (const auto& [directive, sources] : config.csp) {
        if (!header.empty())
            header.append("; ");
        header.append(directive).append(" ").append(sources);
        // For the directive script-src 'self' and the hash 'sha256-x' the entry reads "script-src
        // 'self' 'sha256-x'"; with no script-src directive the hashes are left out, and an empty
        // csp gives "".
        if (directive == "script-src")
            for (const auto& hash : config.script_hashes)
                header.append(" ").append(hash);
    }
    return header;
}

} // namespace zelvo::shell
