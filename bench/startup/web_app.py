"""The start-up benchmark's stand-in for the hosted web application, served on loopback to both programs alike:
"/" is a small application page (a side bar of conversations, a header, a list of messages built by its script and
a question field, its style and script inline). Prints its port, then serves until killed.
Usage: web_app.py"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "app_gui"))
import page_server  # noqa: E402

PAGE = """<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>Zelvo</title>
<style>@STYLE@</style></head>
<body><nav id="side"><h1>Zelvo</h1><ul id="chats"></ul></nav>
<main><header>Planning the spring release</header><section id="messages"></section>
<form><textarea placeholder="Ask anything"></textarea></form></main><script>@SCRIPT@</script></body></html>"""

STYLE = """body { margin: 0; display: flex; height: 100vh; font: 15px/1.5 sans-serif; color: #1d1d1f; }
#side { width: 260px; background: #f2f1ee; padding: 16px; box-sizing: border-box; overflow: hidden; }
#side h1 { font-size: 20px; margin: 0 0 16px; }
#side ul { list-style: none; margin: 0; padding: 0; }
#side li { padding: 6px 8px; border-radius: 6px; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
#side li:first-child { background: #e2e0da; }
main { flex: 1; display: flex; flex-direction: column; }
header { padding: 14px 24px; border-bottom: 1px solid #e5e5e5; font-weight: 600; }
#messages { flex: 1; overflow: hidden; padding: 24px 15%; }
.message { margin: 0 0 18px; padding: 12px 16px; border-radius: 12px; background: #fafafa; }
.message.mine { background: #e8effd; margin-left: 20%; }
form { padding: 16px 15% 24px; }
textarea { width: 100%; height: 64px; box-sizing: border-box; border: 1px solid #ccc; border-radius: 12px;
  padding: 12px; font: inherit; resize: none; }"""

SCRIPT = """const chats = ['Planning the spring release', 'Summarise the meeting notes', 'A recipe for two',
  'Travel checklist', 'Quarterly figures', 'Letter to the landlord', 'Garden layout ideas', 'Reading list'];
const list = document.getElementById('chats');
for (const title of chats) {
  const item = document.createElement('li');
  item.textContent = title;
  list.append(item);
}
const messages = document.getElementById('messages');
for (let i = 0; i < 6; i++) {
  const message = document.createElement('div');
  message.className = i % 2 ? 'message' : 'message mine';
  message.textContent = i % 2
    ? 'Here is a plan in three steps: freeze the features, test the release candidate, then publish the notes.'
    : 'What should we do first for the spring release?';
  messages.append(message);
}"""




def answer(request):
    return PAGE.replace("@STYLE@", STYLE).replace("@SCRIPT@", SCRIPT) if request.path == "/" else None


page_server.serve(answer)
