"""A stand-in for the hosted web application of a signed-in user: "/" shows a large link to another site and two
frames, one of its own origin ("/inner") and one of another ("http://localhost:<port>/frame"). Every request's path
is appended to the file given as the first argument. Prints its port, then serves until killed.
Usage: web_app.py <request log>"""
import http.server
import sys

LINK = "http://outside.test/a/b?q=1&r=%C3%A9"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(sys.argv[1], "a") as log:
            log.write(self.headers.get("Host", "") + self.path + "\n")
        port = self.server.server_address[1]
        if self.path == "/":
            body = (
                "<!DOCTYPE html><title>web app</title><body style=\"margin:0\">"
                f"<a id=\"out\" href=\"{LINK}\" style=\"display:block;width:600px;height:300px;font-size:48px\">"
                "outside</a>"
                "<iframe id=\"inner\" src=\"/inner\"></iframe>"
                f"<iframe id=\"other\" src=\"http://localhost:{port}/frame\"></iframe></body>"
            ).encode()
        else:
            body = b"<!DOCTYPE html><title>frame</title><p>frame</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
sys.stdout.close()
server.serve_forever()
