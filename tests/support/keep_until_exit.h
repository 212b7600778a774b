#pragma once
// Objects a test fixture hands over because threads it cannot join (run-time tasks, a blocked input reader,
// work posted to a loop that never ran) may still use them. They live until the process ends; being held here
// rather than dropped keeps them reachable, so a leak check does not take them for lost memory.

#include <memory>

namespace zelvo::test {

// Thread-safe.
void keep_until_exit(std::shared_ptr<const void> object);

} // namespace zelvo::test
