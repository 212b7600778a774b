#pragma once
// The transport of the crash-report client: envelopes go to the endpoint one by one on a worker thread, fed by
// a bounded FIFO queue. Whatever fails is dropped: a full queue, a refused connection, an error status. Nothing
// is logged and nothing is retried, so reporting can never disturb the program.

#include "core/http.h"
#include "core/result.h"
#include "crash/dsn.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zelvo::crash {

class EnvelopeTransport {
public:
    static constexpr std::size_t kDefaultCapacity = 30;

    // Starts the worker thread. Each envelope is a POST to dsn.envelope_url() through `http` (whose own default
    // headers and time-out apply) with the protocol's authentication header.
    static Result<std::unique_ptr<EnvelopeTransport>> start(
        const Dsn& dsn, core::HttpClient http, std::size_t capacity = kDefaultCapacity);

    // Stops the worker: queued envelopes are dropped, the one being sent finishes first.
    ~EnvelopeTransport();
    EnvelopeTransport(const EnvelopeTransport&) = delete;
    EnvelopeTransport& operator=(const EnvelopeTransport&) = delete;

    // Queues one envelope. Never waits for the network: false when the queue is full or sending has stopped,
    // and the envelope is dropped. Any thread.
    bool enqueue(std::string envelope);

    // Waits until every envelope queued before the call has been sent or has failed, at most `wait`. True when
    // the queue drained. Any thread.
    bool flush(std::chrono::milliseconds wait);

    // From now on nothing more is sent; queued envelopes are dropped. Used at process exit, where nothing is
    // flushed. Any thread.
    void stop_sending();

private:
    EnvelopeTransport(std::string url, std::string auth, core::HttpClient http, std::size_t capacity);
    void run();

    const std::string m_url;
    const std::string m_auth;
    const core::HttpClient m_http;
    const std::size_t m_capacity;

    std::mutex m_mutex;
    std::condition_variable m_wake; // the worker: an envelope or the stop arrived
    std::condition_variable m_progress; // flush: an envelope is done
    std::deque<std::string> m_queue;
    std::size_t m_in_flight { 0 };
    bool m_stopping { false };
    std::thread m_worker;
};

} // namespace zelvo::crash
