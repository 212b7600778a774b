#include "support/keep_until_exit.h"

#include <mutex>
#include <vector>

namespace zelvo::test {

void keep_until_exit(std::shared_ptr<const void> object)
{
    // Never destroyed: test programs end with _Exit, and nothing here may be released under a running thread.
    static auto* const mutex = new std::mutex;
    static auto* const kept = new std::vector<std::shared_ptr<const void>>;
    std::lock_guard lock(*mutex);
    kept->push_back(std::move(object));
}

} // namespace zelvo::test
