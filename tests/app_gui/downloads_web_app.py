"""A stand-in for the hosted web application that offers files to download: "/" is an empty page, "/files/<name>"
the bytes "file <name>" as an attachment named <name>, "/pair/<name>" the same but held until a second request of
that kind has come (so two downloads of it run at once), and "/files/escape" one whose suggested name climbs out of
the folder ("../escape.txt"), and "/broken/<name>" an attachment named <name> answered with status 500. Prints its
port, then serves until killed.
Usage: downloads_web_app.py"""
import threading

import page_server

PAIR = threading.Barrier(2)


def page(request):
    if request.path == "/":
        return "<!DOCTYPE html><title>web app</title><body><p>files</p></body>"
    if request.path == "/files/escape":
        return page_server.Attachment("../escape.txt", b"file escape")
    if request.path.startswith("/pair/"):
        PAIR.wait(timeout=60)
        name = request.path[len("/pair/"):]
        return page_server.Attachment(name, f"file {name}".encode())
    if request.path.startswith("/broken/"):
        return page_server.Attachment(request.path[len("/broken/"):], b"server error", 500)
    if request.path.startswith("/files/"):
        name = request.path[len("/files/"):]
        return page_server.Attachment(name, f"file {name}".encode())
    return None


page_server.serve(page)
