/*
 * Feeds envelopes from a bounded deque, guarded by one mutex, to a single worker thread that POSTs
 * them one at a time. enqueue pushes an envelope and wakes the worker through m_wake. run pops it,
 * counts it in m_in_flight while it is sent outside the lock, then signals m_progress, which is
 * what flush waits on. stop_sending sets m_stopping and clears the queue; the destructor calls it
 * before joining the worker.
 */
#include "crash/transport.h"

#include <system_error>

#include <pthread.h>

namespace zelvo::crash {

EnvelopeTransport::EnvelopeTransport(std::string url, std::string auth, core::HttpClient http, std::size_t capacity)
    : m_url(std::move(url))
    , m_auth(std::move(auth))
    , m_http(std::move(http))
    , m_capacity(capacity)
{
}

Result<std::unique_ptr<EnvelopeTransport>> EnvelopeTransport::start(
    const Dsn& dsn, core::HttpClient http, std::size_t capacity)
{
    std::unique_ptr<EnvelopeTransport> transport(
        new EnvelopeTransport(dsn.envelope_url(), dsn.auth_header_value(), std::move(http), capacity));
    try {
        // The worker gets a raw pointer rather than ownership; this holds because the destructor
        // joins it before the members it uses are destroyed.
        transport->m_worker = std::thread([raw = transport.get()] {
            pthread_setname_np(pthread_self(), "zv-crash-send");
            raw->run();
        });
    } catch (const std::system_error& e) {
        return fail(Error(ErrorKind::Io, e.what()).with_context("Failed to start the crash-report worker"));
    }
    return transport;
}

EnvelopeTransport::~EnvelopeTransport()
{
    stop_sending();
    if (m_worker.joinable())
        m_worker.join();
}

bool EnvelopeTransport::enqueue(std::string envelope)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_queue.size() >= m_capacity)
            return false;
        m_queue.push_back(std::move(envelope));
    }
    m_wake.notify_one();
    return true;
}

bool EnvelopeTransport::flush(std::chrono::milliseconds wait)
{
    std::unique_lock lock(m_mutex);
    // A stop also ends the wait early, but the result is true only if at that moment the queue is
    // empty and nothing is in flight.
    return m_progress.wait_for(lock, wait, [&] { return m_stopping || (m_queue.empty() && m_in_flight == 0); })
        && m_queue.empty() && m_in_flight == 0;
}

void EnvelopeTransport::stop_sending()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_wake.notify_all();
    m_progress.notify_all();
}

void EnvelopeTransport::run()
{
    for (;;) {
        core::HttpRequest request;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            // Stop wins over anything still queued, so no new send starts after stop_sending.
            if (m_stopping)
                return;
            request.body = std::move(m_queue.front());
            m_queue.pop_front();
            // Counted before the lock drops, so flush cannot see an empty queue and return while
            // this envelope is still on its way.
            ++m_in_flight;
        }
        request.method = "POST";
        request.url = m_url;
        request.headers.push_back(core::HttpHeader { "X-Sentry-Auth", m_auth });
        try {
            // The outcome does not matter: a failed envelope is lost.
            (void)m_http.send(request);
        } catch (...) {
        }
        {
            std::lock_guard lock(m_mutex);
            --m_in_flight;
        }
        // Notified after every envelope, so each flush waiter rechecks whether the queue has
        // drained.
        m_progress.notify_all();
    }
}

} // namespace zelvo::crash
