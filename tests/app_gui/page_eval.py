#!/usr/bin/env python3
"""Evaluates a script expression in a page of the running program through WebKitGTK's own remote inspector, which
the program's web views offer when it was started with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port>. Prints the
expression's value as JSON on standard output; exits 1 when the page, the inspector or the expression fails.

Usage: page_eval.py PORT PAGE_URL EXPRESSION

The tests use it to act in a page as the page's own scripts would (for example, to add an element a bridge script
watches for); what follows is the program's own doing. Standard library only: a minimal WebSocket client (text
frames, client-side masking) is enough for the inspector's JSON messages.
"""

import base64
import html
import json
import os
import re
import socket
import struct
import sys
import urllib.request


def fail(text):
    print("page_eval: " + text, file=sys.stderr)
    sys.exit(1)


def socket_path(port, page_url):
    """The inspector socket path of the target showing page_url, from the inspector's list of targets."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as response:
        listing = response.read().decode("utf-8", "replace")
    for row in re.findall(r"<tr>(.*?)</tr>", listing, re.S):
        url = re.search(r'class="targeturl">(.*?)</div>', row, re.S)
        path = re.search(r"window\.location\.host \+ '(/socket/[^']+)'", row)
        if url and path and html.unescape(url.group(1)) == page_url:
            return path.group(1)
    fail(f"no inspectable page at {page_url}")


class WebSocket:
    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            fail("the inspector refused the connection: " + head.decode("utf-8", "replace"))

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            fail("the inspector closed the connection")
        self.buffer += chunk

    def _take(self, count):
        while len(self.buffer) < count:
            self._fill()
        out, self.buffer = self.buffer[:count], self.buffer[count:]
        return out

    def send(self, value):
        data = json.dumps(value).encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(data) < 126:
            header += bytes([0x80 | len(data)])
        elif len(data) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def receive(self):
        text = b""
        while True:
            first, second = self._take(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._take(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._take(8))[0]
            payload = self._take(length)
            opcode = first & 0x0F
            if opcode == 8:
                fail("the inspector closed the connection")
            if opcode in (0, 1):
                text += payload
                if first & 0x80:
                    return json.loads(text.decode())


def main():
    if len(sys.argv) != 4:
        fail("usage: page_eval.py PORT PAGE_URL EXPRESSION")
    port, page_url, expression = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    connection = WebSocket(port, socket_path(port, page_url))
    # The page target announces itself first; commands for it travel wrapped in Target.sendMessageToTarget.
    while True:
        message = connection.receive()
        if message.get("method") == "Target.targetCreated":
            target = message["params"]["targetInfo"]["targetId"]
            break
    command = {"id": 1, "method": "Runtime.evaluate",
               "params": {"expression": expression, "returnByValue": True, "awaitPromise": True}}
    connection.send({"id": 1, "method": "Target.sendMessageToTarget",
                     "params": {"targetId": target, "message": json.dumps(command)}})
    while True:
        message = connection.receive()
        if message.get("method") != "Target.dispatchMessageFromTarget":
            continue
        reply = json.loads(message["params"]["message"])
        if reply.get("id") != 1:
            continue
        if "error" in reply:
            fail("the inspector refused the evaluation: " + json.dumps(reply["error"]))
        result = reply["result"]
        if result.get("wasThrown"):
            fail("the expression threw: " + json.dumps(result["result"]))
        print(json.dumps(result["result"].get("value")))
        return


if __name__ == "__main__":
    main()
