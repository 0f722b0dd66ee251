#!/usr/bin/env python3
"""A ZIVU's HTTPS login, scripted by the test that starts it.

Usage: token_peer.py CERT KEY PORT. Reads one line per address from standard input,
"ADDRESS MODE [BODY]", then an empty line, and answers on each address as told:

  ok BODY    200 with BODY          500     HTTP 500
  hold BODY  the same, once released  garbage 200, not base64
  silent     accepts, and never says a word

Prints "ready" once listening, then "ADDRESS PATH BODY" for every POST. A line "release" on
standard input lets the held answers go; the end of it stops the peer.
"""
import http.server
import socket
import ssl
import sys
import threading

printing = threading.Lock()
released = threading.Event()


def say(*words):
    with printing:
        print(*words, flush=True)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        mode, answer = self.server.script
        say(self.server.address, self.path, body.decode() or "-")
        if mode == "hold":
            released.wait()
        if mode == "500":
            self.send_error(500)
            return
        data = answer.encode() if mode in ("ok", "hold") else b"<html>not base64</html>"
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def serve(address, port, script, context):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    if script[0] == "silent":
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, port))
        listener.listen(16)
        return listener

    class Server(http.server.ThreadingHTTPServer):
        address_family = family

    server = Server((address, port), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.address, server.script = address, script
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    cert, key, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    keep = []
    for line in sys.stdin:
        words = line.split()
        if not words:
            break
        keep.append(serve(words[0], port, (words[1], words[2] if len(words) > 2 else ""), context))
    say("ready")
    for line in sys.stdin:
        if line.strip() == "release":
            released.set()


main()
