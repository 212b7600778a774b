/*
 * Refuses the two updater page commands, "check" and "download_and_install", each with its fixed
 * reason, and returns false for any other name without touching the request.
 */
#include "updater/update_commands.h"

namespace zelvo::updater {

bool handle_update_command(std::string_view command, shell::InvokeRequest& request)
{
    if (command == "check") {
        request.responder.reply_error(kCheckRefusal);
        return true;
    }
    if (command == "download_and_install") {
        request.responder.reply_error(kInstallRefusal);
        return true;
    }
    return false;
}

} // namespace zelvo::updater
