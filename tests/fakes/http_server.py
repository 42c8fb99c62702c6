"""A small loopback HTTP server with scripted answers, for tests of HTTP clients.

In the test process: ``with LoopbackServer(routes) as server:`` serves on
``server.port`` (``server.url`` is its base address) from a thread. ``routes``
maps a path to its answer, for any method:

- ``(status, body)``: a dict/list/None body is sent as JSON, a str as is;
- ``"drop"``: the connection is closed without an answer;
- an ``Answer``: status, body and headers, a ``delay`` before answering,
  ``hang=True`` (no answer at all until the server stops), or ``trickle``
  seconds between the bytes of the whole answer (status line and headers
  included); a "Content-Length" among the headers replaces the true one;
  ``reason`` replaces the status line's reason phrase, and ``raw_headers``
  are lines sent among the headers as they are (a line without a colon);
- a list of answers: one per request in turn, the last one repeating;
- a callable taking the ``Request`` and returning any of the above.

Every request is kept in ``server.requests`` (method, path, headers, body).
``routes`` may be changed while the server runs. Never point a stop at it: it
lives in the test process.

``LoopbackServer(host="::1")`` serves on the IPv6 loopback (``url`` then
brackets the address); a link-local address with its zone
(``"fe80::1%eth0"``) is served on that interface. ``tls=True`` serves https
with the test certificate of ``fakes/tls`` (for localhost, 127.0.0.1,
127.0.0.2 and ::1, signed by ``TEST_CA``, which a client must trust).
``Blackhole()`` is a loopback address where a connection never completes,
as behind a firewall that drops packets.

As a program, ``python http_server.py PORT ROUTES_JSON [--ignore-sigterm]``
serves ``(status, body)`` and ``"drop"`` answers from a process of its own,
which a test may signal.
"""

import io
import json
import signal
import socket
import ssl
import sys
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

_TLS = Path(__file__).parent / "tls"
TEST_CA = str(_TLS / "ca.pem")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@dataclass
class Answer:
    status: int = 200
    body: object = None
    headers: dict = field(default_factory=dict)
    delay: float = 0.0
    hang: bool = False
    trickle: float = 0.0
    reason: str | None = None
    raw_headers: tuple = ()


@dataclass
class Request:
    method: str
    path: str
    headers: dict  # names in lower case
    body: bytes

    def json(self):
        return json.loads(self.body)


class _Script:
    """What the handler asks of its server: the answer to a request, and when to give up."""

    def __init__(self, routes):
        self.routes = routes
        self.requests = []
        self.stopping = threading.Event()
        self._lock = threading.Lock()

    def answer(self, request):
        with self._lock:
            self.requests.append(request)
            answer = self.routes.get(request.path, (404, {"error": "no route"}))
            if isinstance(answer, list):
                answer = answer.pop(0) if len(answer) > 1 else answer[0]
        if callable(answer):
            answer = answer(request)
        if answer == "drop":
            return None
        if isinstance(answer, tuple):
            return Answer(*answer)
        return answer


def _handler(script):
    class Handler(BaseHTTPRequestHandler):
        timeout = 10  # a client that connects and sends nothing does not hold the server's close

        def _serve(self):
            length = int(self.headers.get("Content-Length") or 0)
            request = Request(self.command, self.path, {k.lower(): v for k, v in self.headers.items()},
                              self.rfile.read(length))
            answer = script.answer(request)
            if answer is not None and answer.hang:
                script.stopping.wait()
                answer = None
            elif answer is not None and answer.delay:
                if script.stopping.wait(answer.delay):
                    answer = None
            if answer is None:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            body = answer.body
            data = body.encode("utf-8") if isinstance(body, str) else json.dumps(body).encode("utf-8")
            self.send_response(answer.status, answer.reason)
            for line in answer.raw_headers:
                self._headers_buffer.append(line.encode("latin-1") + b"\r\n")
            if not isinstance(body, str):
                self.send_header("Content-Type", "application/json")
            for name, value in answer.headers.items():
                self.send_header(name, value)
            if "content-length" not in {name.lower() for name in answer.headers}:
                self.send_header("Content-Length", str(len(data)))
            if not answer.trickle:
                self.end_headers()
                self.wfile.write(data)
                return
            connection, self.wfile = self.wfile, io.BytesIO()  # the whole answer, to send a byte at a time
            self.end_headers()
            whole, self.wfile = self.wfile.getvalue() + data, connection
            for index in range(len(whole)):
                if script.stopping.wait(answer.trickle):
                    return
                try:
                    self.wfile.write(whole[index:index + 1])
                    self.wfile.flush()
                except OSError:  # the client gave up
                    return

        do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _serve

        def log_message(self, *args):
            pass

    return Handler


def ipv6_loopback_available():
    """Whether this machine has the IPv6 loopback (containers often turn IPv6 off)."""
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError:
        return False
    return True


class _IPv6Server(ThreadingHTTPServer):
    address_family = socket.AF_INET6


class LoopbackServer:
    def __init__(self, routes=None, port=0, host="127.0.0.1", tls=False):
        self.routes = dict(routes or {})
        self._script = _Script(self.routes)
        server_class = _IPv6Server if ":" in host else ThreadingHTTPServer
        # The whole socket address, so that a link-local address keeps its zone.
        address = socket.getaddrinfo(host, port, server_class.address_family, socket.SOCK_STREAM,
                                     flags=socket.AI_NUMERICHOST)[0][4] if "%" in host else (host, port)
        self._server = server_class(address, _handler(self._script))
        if tls:
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            context.load_cert_chain(_TLS / "server.pem", _TLS / "server.key")
            # The handshake in the handler's thread, not in the one that accepts.
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True,
                                                      do_handshake_on_connect=False)
            # A client that does not trust the certificate breaks off the handshake: no answer, and nothing to print.
            self._server.handle_error = lambda request, client_address: None
        # Handler threads are joined at close; a hanging answer ends when stopping is set.
        self._server.daemon_threads = False
        self.host = host
        self.port = self._server.server_address[1]
        scheme = "https" if tls else "http"
        self.url = f"{scheme}://[{host}]:{self.port}" if ":" in host else f"{scheme}://{host}:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)

    @property
    def requests(self):
        """Every request so far, oldest first."""
        return self._script.requests

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._script.stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()


class Blackhole:
    """``with Blackhole() as hole:`` a loopback ``hole.address`` (host, port)
    where a connection attempt never completes: its listener's backlog is
    full and never accepted from, so the kernel drops every further
    handshake, as a firewall that drops packets does."""

    def __enter__(self):
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(0)
        self.address = self._listener.getsockname()
        self._queued = []
        for _ in range(16):
            attempt = socket.socket()
            attempt.settimeout(0.2)
            try:
                attempt.connect(self.address)
            except TimeoutError:
                attempt.close()
                return self
            self._queued.append(attempt)
        self.__exit__()
        raise RuntimeError("the listener's backlog never filled up")

    def __exit__(self, *exc):
        for sock in self._queued:
            sock.close()
        self._listener.close()


def main(argv):
    port, routes = int(argv[1]), json.loads(argv[2])
    if "--ignore-sigterm" in argv:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    routes = {path: tuple(answer) if isinstance(answer, list) else answer for path, answer in routes.items()}
    server = ThreadingHTTPServer(("127.0.0.1", port), _handler(_Script(routes)))
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv)
