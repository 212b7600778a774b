#pragma once
// The credentials "connect_connector" hands a tool server's connector: the secrets the user typed into the
// connection form. Pure; any thread.

#include "core/json.h"
#include "core/result.h"

#include <map>
#include <optional>
#include <string>

namespace zelvo::tools::connectors::mcp {

struct McpCredentialInput {
    std::optional<std::string> token; // the "token" authentication's token
    std::optional<std::string> client_secret; // an OAuth client secret
    std::map<std::string, std::string> headers; // secret header values by header name
    std::map<std::string, std::string> env; // secret environment values by variable name
};

// Accepted: none or null (all empty); an object with any of "token", "client_secret" (each a text or null),
// "headers", "env" (each an object of texts), other keys ignored; an array of the four values in that order.
// Anything else fails with a text naming the key and the type it needs, never a value.
Result<McpCredentialInput> mcp_credential_input_from_json(const std::optional<core::Json>& value);

} // namespace zelvo::tools::connectors::mcp
