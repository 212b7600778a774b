/*
 * Runs HttpClient::send on the blocking pool and resumes the awaiting coroutine with its outcome.
 * Initiation wires the awaiting handler's cancellation slot to the request's stop source, moves
 * the client and request into a blocking job, and posts the result back to the handler's executor.
 * There the slot is cleared before the handler runs.
 */
#include "core/http_task.h"

#include <boost/asio/associated_cancellation_slot.hpp>

namespace zelvo::core {

namespace {

struct Initiation {
    template <class Handler> void operator()(Handler handler, HttpClient client, HttpRequest request) const
    {
        // Assigned and cleared on the awaiting task's strand, where cancellation is also emitted; the blocking
        // thread only reads the flags.
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([stop = *request.stop](boost::asio::cancellation_type) { stop.request_stop(); });
        detail::submit_blocking(detail::make_blocking_job(
            [handler = std::move(handler), client = std::move(client), request = std::move(request)]() mutable {
                auto send = [&] { return client.send(request); };
                auto result = detail::invoke_as_result<Result<HttpResponse>>(send, "the HTTP transfer failed");
                auto executor = boost::asio::get_associated_executor(handler, task_executor());
                boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                    // Clearing the slot before resuming means a cancellation emitted after
                    // completion no longer touches the stop source.
                    auto slot = boost::asio::get_associated_cancellation_slot(handler);
                    if (slot.is_connected())
                        slot.clear();
                    std::move(handler)(std::move(result));
                });
            }));
    }
};

} // namespace

Task<Result<HttpResponse>> send_cancellable(HttpClient client, HttpRequest request)
{
    // Always a child, so cancelling this wait stops only this transfer, never other transfers that
    // share the caller's source.
    request.stop = request.stop ? request.stop->child() : HttpStopSource();
    auto result
        = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<HttpResponse>)>(
            Initiation {}, boost::asio::use_awaitable, std::move(client), std::move(request));
    co_return result;
}

} // namespace zelvo::core
