#pragma once
/* The page both start-up programs show: a local page under a custom scheme, with one script file. Once the page
   has loaded and two frames were drawn, the script tells the native side: through the page interface where there
   is one, else by setting the document title. Plain C, shared by the bare WebKitGTK program. */

static const char kBenchIndexHtml[]
    = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>start</title>"
      "<script src=\"/paint.js\"></script></head>\n"
      "<body style=\"margin:0;background:#2a7d4f;color:#fff;font:16px sans-serif\">"
      "<h1 style=\"padding:16px;margin:0\">Zelvo</h1><p>Start-up benchmark page.</p></body></html>\n";

static const char kBenchPaintJs[] = "window.addEventListener('load', function () {\n"
                                    "  requestAnimationFrame(function () { requestAnimationFrame(function () {\n"
                                    "    if (window.__ZELVO__) window.__ZELVO__.invoke('bench_painted', {});\n"
                                    "    else document.title = 'painted';\n"
                                    "  }); });\n"
                                    "});\n";
