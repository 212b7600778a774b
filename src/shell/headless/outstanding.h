#pragma once
// What keeps the headless loop from its ordinary quit at the end of the input, and how threads that may outlive
// the backend reach it. Private to the headless backend.

#include <mutex>

namespace zelvo::shell::headless {

// Work that keeps the loop from its ordinary quit at the end of the input: calls without their reply, and dialogs
// whose answer has not yet been handled.
class Outstanding {
public:
    virtual void begin() = 0;
    virtual void end() = 0;

protected:
    ~Outstanding() = default;
};

// How a dialog's answer thread, which may outlive the backend, reaches its count: the backend cuts the link when
// it goes, and waits for a call under way.
class OutstandingLink {
public:
    explicit OutstandingLink(Outstanding& target)
        : m_target(&target)
    {
    }
    void begin()
    {
        std::lock_guard lock(m_mutex);
        if (m_target)
            m_target->begin();
    }
    void end()
    {
        std::lock_guard lock(m_mutex);
        if (m_target)
            m_target->end();
    }
    void cut()
    {
        std::lock_guard lock(m_mutex);
        m_target = nullptr;
    }

private:
    std::mutex m_mutex;
    Outstanding* m_target;
};

} // namespace zelvo::shell::headless
