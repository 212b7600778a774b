"""A stand-in for the hosted web application of a signed-in user: "/" shows a large link to another site and two
frames, one of its own origin ("/inner") and one of another ("http://localhost:<port>/frame"). Every request's path
is appended to the file given as the first argument. Prints its port, then serves until killed.
Usage: web_app.py <request log>"""
import sys

import page_server

LINK = "http://outside.test/a/b?q=1&r=%C3%A9"


def page(request):
    with open(sys.argv[1], "a") as log:
        log.write(request.headers.get("Host", "") + request.path + "\n")
    port = request.server.server_address[1]
    if request.path == "/":
        return (
            "<!DOCTYPE html><title>web app</title><body style=\"margin:0\">"
            f"<a id=\"out\" href=\"{LINK}\" style=\"display:block;width:600px;height:300px;font-size:48px\">"
            "outside</a>"
            "<iframe id=\"inner\" src=\"/inner\"></iframe>"
            f"<iframe id=\"other\" src=\"http://localhost:{port}/frame\"></iframe></body>"
        )
    return "<!DOCTYPE html><title>frame</title><p>frame</p>"


page_server.serve(page)
