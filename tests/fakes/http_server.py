"""A small loopback HTTP server with scripted answers, for probing tests.

In the test process: ``with LoopbackServer({"/health": (200, {...})}) as s:``
serves on ``s.port`` from a thread; ``routes`` maps a path to ``(status,
body)`` (a dict/list/None body is sent as JSON, a str as is) or to ``"drop"``
(the connection is closed without an answer). Never point a stop at it: it
lives in the test process.

As a program, ``python http_server.py PORT ROUTES_JSON [--ignore-sigterm]``
serves the same answers from a process of its own, which a test may signal.
"""

import json
import signal
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _handler(routes):
    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            answer = routes.get(self.path, (404, {"error": "no route"}))
            if answer == "drop":
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            status, body = answer
            data = body.encode("utf-8") if isinstance(body, str) else json.dumps(body).encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    return Handler


class LoopbackServer:
    def __init__(self, routes=None, port=0):
        self.routes = dict(routes or {})
        self._server = ThreadingHTTPServer(("127.0.0.1", port), _handler(self.routes))
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()


def main(argv):
    port, routes = int(argv[1]), json.loads(argv[2])
    if "--ignore-sigterm" in argv:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    routes = {path: tuple(answer) if isinstance(answer, list) else answer for path, answer in routes.items()}
    server = ThreadingHTTPServer(("127.0.0.1", port), _handler(routes))
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv)
