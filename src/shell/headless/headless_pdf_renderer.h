#pragma once
// The PDF renderer of the headless backend. A render is the line {"pdf_render": {"id", "document", "output",
// "temporary"}}: the test reads the prepared document and writes the PDF it stands for into "temporary" (a file the
// render made in a private folder beside the output: reserve_pdf_temporary), then ends the render with the control line
// {"control": "pdf_render_finished", "id", "success": bool, "error"?: "<text>"} (finish()). Success puts the
// temporary file in place as the real renderer does; failure removes it. Private to the headless backend.

#include "shell/headless/output.h"
#include "shell/services.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zelvo::shell::headless {

class HeadlessPdfRenderer final : public PdfRenderer {
public:
    // `post` runs work on the loop's thread.
    HeadlessPdfRenderer(std::shared_ptr<Output> out, std::function<void(std::function<void()>)> post)
        : m_out(std::move(out))
        , m_post(std::move(post))
    {
    }
    // The temporary files of renders the test never finished go with them (core::FileReplacement).
    ~HeadlessPdfRenderer() override = default;

    // Any thread; the line is written on the loop's thread.
    void render(PdfRenderJob job, std::shared_ptr<PdfRenderGate> gate, std::function<void(Result<void>)> done) override;
    // Loop thread: the test ends render `id`. The error says why the line was refused (no such render).
    Result<void> finish(const std::string& id, bool success, const std::string& error);

private:
    struct Running {
        PdfRenderJob job;
        core::FileReplacement temporary;
        std::shared_ptr<PdfRenderGate> gate;
        std::function<void(Result<void>)> done;
    };

    std::shared_ptr<Output> m_out;
    std::function<void(std::function<void()>)> m_post;
    // Loop thread only.
    std::map<std::string, Running> m_running;
    std::uint64_t m_last_id { 0 };
};

} // namespace zelvo::shell::headless
