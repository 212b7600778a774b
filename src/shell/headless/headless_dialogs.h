#pragma once
// The dialogs of the headless backend: each writes what a user would see ({"dialog": {…}}, {"file_dialog": {…}},
// {"loading_dialog": {…}}, {"loading_dialog_closed": "<title>"}) and takes the next scripted answer or pick, handed
// over on a thread of its own as a user's click would arrive later. Private to the headless backend; any thread.

#include "shell/headless/output.h"
#include "shell/headless/outstanding.h"
#include "shell/services.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo::shell::headless {

class HeadlessDialogs final : public DialogService {
public:
    HeadlessDialogs(std::shared_ptr<Output> out, std::vector<bool> answers, std::vector<std::string> picks,
        std::shared_ptr<OutstandingLink> outstanding);

    void show_message(MessageDialog dialog, std::function<void(bool)> done) override;
    // {"dialog": {…, "branded": true, "owned": …}}, answered like a message dialog.
    void show_branded(BrandedDialog dialog, std::function<void(Result<bool>)> done) override;
    // {"loading_dialog": {…}} when shown, {"loading_dialog_closed": title} when closed. Until it is closed and
    // `gone` has run, the end of the input does not quit.
    std::function<void()> show_loading(LoadingDialogSpec dialog, std::function<void()> gone) override;
    void pick_files(FileDialog dialog, std::function<void(std::vector<std::string>)> done) override;

private:
    // The next scripted answer; false (as closing the dialog) when none is left.
    bool next_answer();

    // Hands the next scripted answer to `done` on a thread of its own, as a user's click would arrive later. Until
    // what the answer does has run (it may end the program with a code of its own), the end of the input does not
    // quit.
    template <typename Done> void answer_later(Done done);

    std::shared_ptr<Output> m_out;
    std::mutex m_mutex;
    std::deque<bool> m_answers;
    std::deque<std::string> m_picks;
    std::shared_ptr<OutstandingLink> m_outstanding;
};

} // namespace zelvo::shell::headless
