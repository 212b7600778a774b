/*
 * Turns each PDF render into an output line, then waits for the test's finish call. render posts
 * its work to the loop thread, which reserves a temporary file, numbers the render and keeps it in
 * m_running. finish takes the render out, settles or discards its temporary file, and reports to
 * the caller unless the gate was abandoned.
 */
#include "shell/headless/headless_pdf_renderer.h"

namespace zelvo::shell::headless {

void HeadlessPdfRenderer::render(
    PdfRenderJob job, std::shared_ptr<PdfRenderGate> gate, std::function<void(Result<void>)> done)
{
    m_post([this, job = std::move(job), gate = std::move(gate), done = std::move(done)]() mutable {
        auto temporary = reserve_pdf_temporary(job.output);
        if (!temporary) {
            done(fail(temporary.error()));
            return;
        }
        // Ids run pdf-1, pdf-2, and so on, in the order renders reach the loop thread.
        std::string id = "pdf-" + std::to_string(++m_last_id);
        m_out->line(core::Json { { "pdf_render",
            core::Json { { "id", id }, { "document", job.document.string() }, { "output", job.output.string() },
                { "temporary", temporary->temporary().string() } } } });
        m_running.emplace(id, Running { std::move(job), std::move(*temporary), std::move(gate), std::move(done) });
    });
}

Result<void> HeadlessPdfRenderer::finish(const std::string& id, bool success, const std::string& error)
{
    auto found = m_running.find(id);
    if (found == m_running.end())
        return fail("no PDF render \"" + id + "\" is running");
    auto running = std::move(found->second);
    m_running.erase(found);
    Result<void> outcome;
    if (success) {
        outcome = settle_pdf_output(running.temporary, *running.gate);
    } else {
        running.temporary.discard();
        outcome = fail(error);
    }
    // An abandoned render still has its file settled or discarded, but its callback is not run.
    if (!running.gate->abandoned())
        running.done(std::move(outcome));
    return {};
}

} // namespace zelvo::shell::headless
