"""A stand-in for the hosted web application through a user's sign-in: "/" stores a session for slot 0 in local
storage the way the web application does ("ps-0" with the account's UserID, "llid" 0) and goes on to "/u/0/", the
signed-in application, where the account-identity bridge finds the account and reports it to the program. That page
answers every tool-approval request the connectors bridge relays with "allow once", as a user clicking Allow would,
and keeps what was asked in window.journeyApprovals ("<connector>/<tool>#<request id>", and the reason when there
is one) and the program's "telemetry:connector" events in window.journeyTelemetry ("<action>/<kind>"). Prints its
port, then serves until killed. Usage: journey_web_app.py <account id>"""
import sys

import page_server

ACCOUNT = sys.argv[1]

SIGN_IN = page_server.sign_in_page(ACCOUNT)

APP = """<!DOCTYPE html><title>web app</title><script>
window.journeyApprovals = [];
window.journeyTelemetry = [];
window.__ZELVO__.listen('telemetry:connector',
  (event) => window.journeyTelemetry.push(event.payload.action + '/' + event.payload.kind));
window.addEventListener('zelvo:tool-approval-request', (event) => {
  const request = event.detail;
  window.journeyApprovals.push(request.connectorId + '/' + request.toolName + '#' + request.requestId +
    (request.reason === undefined ? '' : ' ' + JSON.stringify(request.reason)));
  window.ZelvoConnectors.respondToolApproval(request.requestId, true, false);
});
</script><p>signed in</p>"""


page_server.serve(lambda request: {"/": SIGN_IN, "/u/0/": APP}.get(request.path))
