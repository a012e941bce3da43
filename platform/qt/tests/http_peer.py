#!/usr/bin/env python3
"""A misbehaving HTTP server on 127.0.0.1 for the downloader's tests.

  http_peer.py PORT FILE_TARGET SERVER_PORT

Paths: /truncated (Content-Length 1000, 10 bytes, close), /to-file (302 to
the file URL FILE_TARGET), /to-server (302 to SERVER_PORT's /page.txt),
/chain/N (302 to /chain/N+1), /silent (reads the request, answers nothing),
/stall-body (headers and 10 of 100 bytes, then nothing), /declared-big
(Content-Length 100000000, then nothing), /endless (a body without a
length, 64 KB every 10 ms). Prints READY once listening.
"""
import socketserver
import sys
import time

PORT, FILE_TARGET, SERVER_PORT = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])


def head(status, headers):
    lines = ["HTTP/1.1 " + status] + headers + ["", ""]
    return "\r\n".join(lines).encode()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        # Redirects keep the connection for the next request.
        while self.answer():
            pass

    def answer(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(4096)
            if not chunk:
                return False
            data += chunk
        path = data.split(b" ", 2)[1].decode()
        send = self.request.sendall
        if path == "/truncated":
            send(head("200 OK", ["Content-Length: 1000", "Connection: close"]) + b"0123456789")
        elif path == "/to-file":
            send(head("302 Found", ["Location: " + FILE_TARGET, "Content-Length: 0", "Connection: close"]))
        elif path == "/to-server":
            send(head("302 Found", ["Location: http://127.0.0.1:%d/page.txt" % SERVER_PORT,
                                    "Content-Length: 0", "Connection: close"]))
        elif path.startswith("/chain/"):
            hop = int(path[len("/chain/"):])
            send(head("302 Found", ["Location: /chain/%d" % (hop + 1), "Content-Length: 0"]))
            return True
        elif path == "/stall-body":
            send(head("200 OK", ["Content-Length: 100"]) + b"0123456789")
            self.wait_for_close()
        elif path == "/declared-big":
            send(head("200 OK", ["Content-Length: 100000000"]))
            self.wait_for_close()
        elif path == "/endless":
            send(head("200 OK", ["Connection: close"]))
            try:
                while True:
                    send(b"x" * 65536)
                    time.sleep(0.01)
            except OSError:
                return
        else:  # /silent and anything else
            self.wait_for_close()

    def wait_for_close(self):
        # Until the client gives up (bounded, so no test leaves it hanging).
        self.request.settimeout(120)
        try:
            while self.request.recv(4096):
                pass
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


with Server(("127.0.0.1", PORT), Handler) as server:
    print("READY", flush=True)
    server.serve_forever()
