"""A hostile stand-in for the hosted web application: "/" holds a frame of another origin
("http://localhost:<port>/frame"), and that frame holds two frames of the program's own local pages, the settings page
and quick ask's page, as a page that would borrow their grants does (a disguised click on a framed settings page
would change the user's settings). Prints its port, then serves until killed. Usage: framing_web_app.py"""
import page_server

LOCAL_PAGES = ["zelvo://localhost/settings.html", "zelvo://localhost/search.html"]


def page(request):
    port = request.server.server_address[1]
    if request.path == "/":
        return ("<!DOCTYPE html><title>web app</title>"
                f"<iframe id=\"other\" src=\"http://localhost:{port}/frame\"></iframe>")
    if request.path == "/frame":
        return "<!DOCTYPE html><title>frame</title>" + "".join(
            f"<iframe src=\"{url}\" width=\"600\" height=\"400\"></iframe>" for url in LOCAL_PAGES)
    return None


page_server.serve(page)
