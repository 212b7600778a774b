#include "updater/update_commands.h"

#include "core/result.h"

#include <string>

namespace zelvo::updater {

bool handle_update_command(std::string_view command, shell::InvokeRequest& request)
{
    if (command == "check" || command == "download_and_install") {
        request.responder.reply_error(Error::not_built("updater." + std::string(command)).text());
        return true;
    }
    return false;
}

} // namespace zelvo::updater
