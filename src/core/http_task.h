#pragma once
// HTTP for tasks: HttpClient::send on the blocking pool, stopped when the awaiting task stops waiting.

#include "core/http.h"
#include "core/runtime.h"

namespace zelvo::core {

// Sends `request` on the blocking pool and resumes the awaiting task with the outcome of HttpClient::send.
// Cancelling the awaiting task (with_timeout, the losing branch of an awaitable operator) stops the transfer
// through a child of request.stop (a new source when it has none): the wait then ends once curl has let go of
// the connection, with a Cancelled error. The request's callbacks run on the blocking thread.
Task<Result<HttpResponse>> send_cancellable(HttpClient client, HttpRequest request);

} // namespace zelvo::core
