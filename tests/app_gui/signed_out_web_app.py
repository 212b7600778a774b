"""A stand-in for the hosted web application of a signed-out user: every page sends the browser to "/guest",
which the program takes as the end of the session (it returns to its sign-in page). Prints its port, then serves
until killed. Usage: signed_out_web_app.py"""
import page_server


page_server.serve(lambda request: "<!DOCTYPE html><title>guest</title>" if request.path.startswith("/guest")
                  else page_server.Redirect("/guest"))
