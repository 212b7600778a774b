"""A stand-in for the update server: the first request (the program's start-up check) finds nothing (404), so the
window comes up at once; every later one gets a manifest that offers Zelvo 9.9.9 as an optional update. Prints its
port, then serves until killed. Usage: update_manifest.py"""
import json

import page_server

requests = []


def page(request):
    requests.append(request.path)
    if len(requests) == 1:
        return None
    port = request.server.server_address[1]
    return json.dumps({
        "version": "9.9.9",
        "notes": "A newer Zelvo.",
        "pub_date": "2026-12-01T00:00:00Z",
        "platforms": {"linux-x86_64": {"url": f"http://127.0.0.1:{port}/zelvo.tar.gz", "signature": "c2ln"}},
    })


page_server.serve(page)
