"""A web application whose sign-in page sends the user on at once, as the hosted one does: "/" stores a session for
slot 0 in local storage ("ps-0" with the account's UserID, "llid" 0) and replaces itself with "/u/0/". That page
waits until the connectors bridge is ready, sends one page event "telemetry:connector" and counts, half a second
later, how often the bridge relayed it as the DOM event "zelvo:connector-added" and how often the page's own
listener got it ("<relayed>/<heard>"). Each count goes into local storage's "rounds"; until ROUNDS are done the page
goes back to "/", so every round starts with a fresh redirect. Then window.rounds holds them all.
Prints its port, then serves until killed. Usage: redirect_web_app.py <account id> <rounds>"""
import sys

import page_server

ACCOUNT = sys.argv[1]
ROUNDS = int(sys.argv[2])

SIGN_IN = page_server.sign_in_page(ACCOUNT)

APP = """<!DOCTYPE html><title>web app</title><script>
let relayed = 0;
let heard = 0;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
window.addEventListener('zelvo:connector-added', () => { relayed += 1; });
window.__ZELVO__.listen('telemetry:connector', () => { heard += 1; })
  .then(() => window.ZelvoConnectors.ready.catch(() => {}))
  .then(() => window.__ZELVO__.emit('telemetry:connector', { action: 'added', kind: 'mcp' }))
  .then(() => pause(500))
  .then(() => {
    const rounds = JSON.parse(localStorage.getItem('rounds') || '[]');
    rounds.push(relayed + '/' + heard);
    localStorage.setItem('rounds', JSON.stringify(rounds));
    if (rounds.length < %d)
      location.href = '/';
    else
      window.rounds = rounds;
  }, (error) => { window.rounds = ['failed: ' + error]; });
</script><p>signed in</p>""" % ROUNDS


page_server.serve(lambda request: {"/": SIGN_IN, "/u/0/": APP}.get(request.path))
