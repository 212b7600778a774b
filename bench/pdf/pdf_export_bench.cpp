// Exporting a 100-page document: the GTK backend's hidden PDF renderer (zelvo_print, the renderer export_pdf hands
// its documents to, with its ephemeral context, content filter and margins) against a bare WebKitGTK program that
// prints the same HTML file (bare_print.c). Both stay running and get the same file, alternately, one render at a time:
// counters `ours_ms` and `bare_ms` (medians per render) and `ratio` (ours / bare). Goal: ratio at most 1.15.
// Needs an X display (DISPLAY); built in CI, not run there.
#include "support/line_child.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Asks a printer program (one line "<html>\t<pdf>" per render) to print `html` to `pdf` and waits for its answer;
// false when it was not "done".
bool print(zelvo::bench::LineChild& printer, const fs::path& html, const fs::path& pdf)
{
    return printer.ask(html.string() + "\t" + pdf.string()) == "done";
}

// 100 pages of headings and paragraphs, each section on its own page.
fs::path write_document(const fs::path& folder)
{
    std::string html = "<!DOCTYPE html><html><head><style>section { page-break-after: always; } "
                       "h2 { color: #2a7d4f; }</style></head><body>";
    for (int page = 1; page <= 100; ++page) {
        html += "<section><h2>Section " + std::to_string(page) + "</h2>";
        for (int paragraph = 0; paragraph < 6; ++paragraph)
            html += "<p>Quarterly figures, notes and remarks of the section, written out at length so that the "
                    "paragraph wraps over several lines of the printed page.</p>";
        html += "</section>";
    }
    html += "</body></html>";
    auto path = folder / "document.html";
    std::ofstream(path) << html;
    return path;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void PdfExport100Pages(benchmark::State& state)
{
    char folder_template[] = "/tmp/zelvo-pdf-bench-XXXXXX";
    fs::path folder = mkdtemp(folder_template);
    auto html = write_document(folder);
    zelvo::bench::LineChild ours(ZELVO_PDF_PRINT_BIN, { ZELVO_PDF_PRINT_BIN });
    zelvo::bench::LineChild bare(BARE_PDF_PRINT_BIN, { BARE_PDF_PRINT_BIN });
    // Once each before timing: the renderers' first use starts their web processes.
    if (!print(ours, html, folder / "ours.pdf") || !print(bare, html, folder / "bare.pdf")) {
        state.SkipWithError("a printer failed (is DISPLAY set?)");
        return;
    }
    std::vector<double> ours_ms;
    std::vector<double> bare_ms;
    for (auto _ : state) {
        auto timed = [&](zelvo::bench::LineChild& printer, const char* name, std::vector<double>& into) {
            auto start = std::chrono::steady_clock::now();
            bool done = print(printer, html, folder / name);
            into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            return done;
        };
        if (!timed(ours, "ours.pdf", ours_ms) || !timed(bare, "bare.pdf", bare_ms)) {
            state.SkipWithError("a render failed");
            break;
        }
    }
    state.counters["ours_ms"] = median(ours_ms);
    state.counters["bare_ms"] = median(bare_ms);
    state.counters["ratio"] = median(bare_ms) > 0 ? median(ours_ms) / median(bare_ms) : 0;
    fs::remove_all(folder);
}

} // namespace

BENCHMARK(PdfExport100Pages)->Iterations(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
