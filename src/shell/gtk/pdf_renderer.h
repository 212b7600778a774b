#pragma once
// The PDF renderer of the GTK backend: each render loads the document in a hidden web view of its own, in an
// ephemeral web context of the renderer's own (no website data, no extension), with scripts off and a content
// filter that blocks every http(s), ws(s) and ftp load and every file: load but the document itself; only the
// first navigation is allowed, so frames, refreshes and links go nowhere. It prints through WebKit's print
// operation with fixed margins. Private to the GTK backend.

#include "shell/services.h"

#include <memory>

namespace zelvo::shell::gtk {

class WebkitPdfRenderer final : public PdfRenderer {
public:
    WebkitPdfRenderer();
    ~WebkitPdfRenderer() override;
    WebkitPdfRenderer(const WebkitPdfRenderer&) = delete;
    WebkitPdfRenderer& operator=(const WebkitPdfRenderer&) = delete;

    void render(PdfRenderJob job, std::shared_ptr<PdfRenderGate> gate, std::function<void(Result<void>)> done) override;

    struct Shared;

private:
    // Main thread only; shared with the callbacks of renders still running when this object goes.
    std::shared_ptr<Shared> m_shared;
};

} // namespace zelvo::shell::gtk
