"""The HTTP server of the GUI journeys' stand-in web applications.

serve(page) binds a free loopback port, prints it (the page driver reads it from standard output), then serves until
killed. For each GET, page(request) (the request handler: .path, .headers, .server) gives the answer: a text is an
HTML page (200), Redirect(location) a 302 to that location, Attachment(name, body, status) a file to save (bytes,
with a Content-Disposition naming it; status 200 unless given), None a 404.

sign_in_page(account) is the signed-in user's sign-in page: it stores a session for slot 0 in local storage the
way the web application does ("ps-0" with the account's UserID, "llid" 0) and replaces itself with "/u/0/"."""
import http.server
import json
import sys


def sign_in_page(account):
    return f"""<!DOCTYPE html><title>sign in</title><script>
localStorage.setItem('ps-0', JSON.stringify({{ UserID: {json.dumps(account)} }}));
localStorage.setItem('llid', '0');
location.replace('/u/0/');
</script>"""


class Redirect:
    def __init__(self, location):
        self.location = location


class Attachment:
    def __init__(self, name, body, status=200):
        self.name = name
        self.body = body
        self.status = status


def serve(page):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            answer = page(self)
            if isinstance(answer, Redirect):
                self.send_response(302)
                self.send_header("Location", answer.location)
                body = b""
            elif isinstance(answer, Attachment):
                self.send_response(answer.status)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Disposition", f'attachment; filename="{answer.name}"')
                body = answer.body
            elif answer is None:
                self.send_response(404)
                body = b""
            else:
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                body = answer.encode()
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()
