/*
 * Plays a user's part for message, branded, loading and file dialogs: each writes one output line
 * describing what would be shown, takes the next scripted answer or path from queues guarded by
 * one mutex, and hands it to the callback on a detached thread. Each hand-over is bracketed by
 * begin and end on the shared outstanding link, begun before the thread starts, so the end of
 * input waits for the callback to finish. Answers and picks are consumed in call order, though the
 * order in which the callbacks run across threads is not fixed.
 */
#include "shell/headless/headless_dialogs.h"

#include <atomic>
#include <thread>

#include <pthread.h>

namespace zelvo::shell::headless {

using core::Json;

// The vectors are copied into deques so that each answer or pick can be popped from the front.
HeadlessDialogs::HeadlessDialogs(std::shared_ptr<Output> out, std::vector<bool> answers, std::vector<std::string> picks,
    std::shared_ptr<OutstandingLink> outstanding)
    : m_out(std::move(out))
    , m_answers(answers.begin(), answers.end())
    , m_picks(picks.begin(), picks.end())
    , m_outstanding(std::move(outstanding))
{
}

bool HeadlessDialogs::next_answer()
{
    std::lock_guard lock(m_mutex);
    if (m_answers.empty())
        return false;
    bool answer = m_answers.front();
    m_answers.pop_front();
    return answer;
}

template <typename Done> void HeadlessDialogs::answer_later(Done done)
{
    bool answer = next_answer();
    // Begun here, before the thread exists, so a quit on end of input cannot slip in between this
    // call and the thread's start.
    m_outstanding->begin();
    std::thread([outstanding = m_outstanding, done = std::move(done), answer] {
        pthread_setname_np(pthread_self(), "zv-dialog-reply");
        done(answer);
        outstanding->end();
    }).detach();
}

void HeadlessDialogs::show_message(MessageDialog dialog, std::function<void(bool)> done)
{
    static constexpr const char* kinds[] = { "info", "warning", "error" };
    m_out->line(Json { { "dialog",
        Json { { "title", dialog.title }, { "message", dialog.message },
            { "kind", kinds[static_cast<int>(dialog.kind)] }, { "buttons", dialog.buttons } } } });
    answer_later(std::move(done));
}

void HeadlessDialogs::show_branded(BrandedDialog dialog, std::function<void(Result<bool>)> done)
{
    m_out->line(Json { { "dialog",
        Json { { "title", dialog.title }, { "message", dialog.message }, { "buttons", dialog.buttons },
            { "branded", true }, { "owned", dialog.owned } } } });
    answer_later(std::move(done));
}

std::function<void()> HeadlessDialogs::show_loading(LoadingDialogSpec dialog, std::function<void()> gone)
{
    m_out->line(Json { { "loading_dialog",
        Json { { "title", dialog.title }, { "message", dialog.message }, { "owned", dialog.owned } } } });
    m_outstanding->begin();
    auto closed = std::make_shared<std::atomic<bool>>(false);
    return [out = m_out, outstanding = m_outstanding, title = dialog.title, gone = std::move(gone), closed] {
        // Only the first call of the returned closer writes and ends; later calls return at once,
        // so begin and end stay paired.
        if (closed->exchange(true))
            return;
        out->line(Json { { "loading_dialog_closed", title } });
        std::thread([outstanding, gone] {
            pthread_setname_np(pthread_self(), "zv-dialog-reply");
            gone();
            outstanding->end();
        }).detach();
    };
}

void HeadlessDialogs::pick_files(FileDialog dialog, std::function<void(std::vector<std::string>)> done)
{
    Json shown { { "title", dialog.title }, { "directory", dialog.directory } };
    if (dialog.save) {
        shown["save"] = true;
        shown["default_path"] = dialog.default_path;
        shown["filters"] = dialog.filters;
    }
    m_out->line(Json { { "file_dialog", std::move(shown) } });
    std::vector<std::string> picked;
    {
        std::lock_guard lock(m_mutex);
        // At most one path per dialog; with none left, done gets an empty list, as when a user
        // cancels.
        if (!m_picks.empty()) {
            picked.push_back(m_picks.front());
            m_picks.pop_front();
        }
    }
    m_outstanding->begin();
    std::thread([outstanding = m_outstanding, done = std::move(done), picked = std::move(picked)] {
        pthread_setname_np(pthread_self(), "zv-dialog-reply");
        done(picked);
        outstanding->end();
    }).detach();
}

} // namespace zelvo::shell::headless
