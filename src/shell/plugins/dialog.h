#pragma once
// The dialog plug-in: native message dialogs and file pickers for pages, through the backend's DialogService.
//
// Page commands (arguments are the call's object; every text member is optional unless named):
//   "dialog.message" {message, title?, kind?: "info"|"warning"|"error", okLabel?}       → null once closed
//   "dialog.ask"     {message, title?, kind?, okLabel?, cancelLabel?}  buttons Yes/No    → true | false
//   "dialog.confirm" {message, title?, kind?, okLabel?, cancelLabel?}  buttons OK/Cancel → true | false
//   "dialog.open"    {directory?, multiple?, title?, defaultPath?, filters?: [{name, extensions: [..]}]}
//                    → a path, a list of paths (multiple), or null when the user chose none
//   "dialog.save"    {title?, defaultPath?, filters?}                                   → a path or null
// A dialog without a title shows the product name.
//
// Threads: handle() runs on the main thread and returns at once; the reply is sent on the thread on which the
// dialog service hands over the user's answer.

#include "shell/plugin.h"
#include "shell/services.h"

namespace zelvo::shell {

class DialogPlugin final : public Plugin {
public:
    DialogPlugin() = default;

    std::string_view name() const override { return "dialog"; }
    Result<void> start(const App& app) override;
    bool handle(std::string_view command, InvokeRequest& request) override;

private:
    // Set at start; the backend lives as long as the plug-ins of its application.
    DialogService* m_dialogs { nullptr };
    std::string m_product_name;
};

} // namespace zelvo::shell
