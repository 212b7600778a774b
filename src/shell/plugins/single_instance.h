#pragma once
// The single-instance plug-in: the first launch of the program listens on a Unix socket in a private folder of
// the user; a later launch of the same user finds it there, hands it its command line and working directory,
// and ends with exit code 0 while the shell is still being built.
//
//   folder   paths::runtime_dir(): $XDG_RUNTIME_DIR/<app identifier>, else /tmp/<app identifier>-<uid>; created
//            with mode 0700.
//            A folder that is a link, not owned by our user, or open to the group or others is refused: the
//            plug-in does not start, and the shell is not built.
//   socket   "instance.sock" in the folder (stream). A stale socket file (nothing listens) is replaced.
//   message  one JSON object {"argv": [...], "cwd": "..."} of at most 1 MiB, ended by the sender shutting
//            down its writing side within 5 seconds of being accepted; the listener answers "ok" once the
//            message is read whole. A longer command line is not handed over: the later launch logs why and
//            sends its program path alone, so the running instance still shows itself.
// Both sides check the other's user id (SO_PEERCRED) and talk only to their own user. A later launch that the
// running instance does not answer logs why and ends with exit code 1 (no crash report: nothing crashed).
//
// Threads: start() runs on the main thread. Connections are read side by side on a background thread of the
// plug-in, each within its own deadline, so one that stalls or trickles holds no other; at most 32 are held, and
// a new one beyond them takes the place of the oldest, so slow clients cannot keep a later launch out. The
// callback runs on the main thread (posted), once per second launch.

#include "shell/app.h"
#include "shell/plugin.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::shell {

class SingleInstancePlugin final : public Plugin {
public:
    using SecondLaunchFn = std::function<void(const App&, std::vector<std::string> argv, std::string cwd)>;

    explicit SingleInstancePlugin(SecondLaunchFn on_second_launch);
    ~SingleInstancePlugin() override;
    SingleInstancePlugin(const SingleInstancePlugin&) = delete;
    SingleInstancePlugin& operator=(const SingleInstancePlugin&) = delete;

    std::string_view name() const override { return "single-instance"; }
    // First launch: starts listening. Second launch: hands over the command line and ends the process (exit
    // code 0, or 1 when the running instance did not take it); does not return then. Errors: the folder is
    // refused or unusable, or the socket cannot be made.
    Result<void> start(const App& app) override;

    // Creates the folder if missing (mode 0700) and checks that it is a real folder of our own user with no
    // rights for the group or others.
    static Result<void> prepare_private_folder(const std::filesystem::path& folder);

    // The largest message a listener reads.
    static constexpr std::size_t kMaxMessageBytes = 1 << 20;

private:
    struct Listener;

    SecondLaunchFn m_on_second_launch;
    std::shared_ptr<Listener> m_listener;
    std::thread m_thread;
};

} // namespace zelvo::shell
