"""A small SOCKS5 proxy on loopback, for tests of clients behind one.

``with SocksProxy(names={"model.test": ("127.0.0.1", port)}) as proxy:``
serves SOCKS5 (RFC 1928) on ``proxy.port`` from a thread: CONNECT only, with
no authentication, or with a user name and password (RFC 1929) when
``credentials=("user", "password")`` is given. ``proxy.url(scheme)`` is its
address for a proxy variable (``socks5://127.0.0.1:<port>``).

A destination given by name is looked up in ``names`` only: a name that it
does not hold is refused as unreachable, as a proxy on another network would
refuse a name that only this machine knows. One given as an IPv4 or IPv6
address is connected to as it is. Each CONNECT's destination, as the client
sent it (``(name or address, port)``), is kept in ``proxy.connects``; the
bytes then flow both ways until either side closes.

``SocksProxy(silent=True)`` accepts connections and never answers the
greeting, as a proxy that hangs.
"""

import ipaddress
import socket
import struct
import threading

_NO_AUTH, _PASSWORD, _NO_METHOD = 0x00, 0x02, 0xFF
_SUCCEEDED, _HOST_UNREACHABLE, _NOT_SUPPORTED = 0x00, 0x04, 0x07


def _read(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise ConnectionError("the client closed the connection")
        data += chunk
    return data


def _pipe(source, sink):
    try:
        while chunk := source.recv(65536):
            sink.sendall(chunk)
    except OSError:
        pass
    finally:
        for sock in (source, sink):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class SocksProxy:
    def __init__(self, names=None, credentials=None, silent=False):
        self.names = dict(names or {})
        self.credentials = credentials
        self.silent = silent
        self.connects = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._stopping = threading.Event()
        self._sockets = []
        self._threads = []
        self._lock = threading.Lock()

    def url(self, scheme="socks5"):
        return f"{scheme}://127.0.0.1:{self.port}"

    def __enter__(self):
        self._spawn(self._accept)
        return self

    def __exit__(self, *exc):
        self._stopping.set()
        with self._lock:
            sockets, threads = list(self._sockets), list(self._threads)
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
        for thread in threads:
            thread.join()
        self._listener.close()

    def _spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        with self._lock:
            self._threads.append(thread)
        thread.start()

    def _keep(self, sock):
        with self._lock:
            self._sockets.append(sock)
        return sock

    def _accept(self):
        self._listener.settimeout(0.05)  # to see the stop
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            conn.settimeout(None)
            self._spawn(self._serve, self._keep(conn))

    def _serve(self, conn):
        if self.silent:
            self._stopping.wait()
            return
        try:
            target = self._handshake(conn)
        except (OSError, ValueError):
            conn.close()
            return
        if target is None:
            conn.close()
            return
        self._spawn(_pipe, conn, target)
        _pipe(target, conn)

    def _handshake(self, conn):
        """The destination's connected socket, or None when it was refused."""
        version, count = _read(conn, 2)
        if version != 5:
            raise ValueError("not SOCKS5")
        offered = _read(conn, count)
        wanted = _PASSWORD if self.credentials else _NO_AUTH
        if wanted not in offered:
            conn.sendall(bytes([5, _NO_METHOD]))
            return None
        conn.sendall(bytes([5, wanted]))
        if self.credentials:
            _, length = _read(conn, 2)
            user = _read(conn, length).decode()
            password = _read(conn, _read(conn, 1)[0]).decode()
            accepted = (user, password) == tuple(self.credentials)
            conn.sendall(bytes([1, 0 if accepted else 1]))
            if not accepted:
                return None

        _, command, _, kind = _read(conn, 4)
        if kind == 1:
            host = str(ipaddress.IPv4Address(_read(conn, 4)))
        elif kind == 4:
            host = str(ipaddress.IPv6Address(_read(conn, 16)))
        elif kind == 3:
            host = _read(conn, _read(conn, 1)[0]).decode("idna")
        else:
            raise ValueError("unknown address type")
        port = struct.unpack("!H", _read(conn, 2))[0]
        self.connects.append((host, port))
        if command != 1:
            return self._reply(conn, _NOT_SUPPORTED)
        if kind == 3:
            if host not in self.names:
                return self._reply(conn, _HOST_UNREACHABLE)
            address = self.names[host]
        else:
            address = (host, port)
        try:
            target = self._keep(socket.create_connection(address, timeout=5))
        except OSError:
            return self._reply(conn, _HOST_UNREACHABLE)
        target.settimeout(None)
        self._reply(conn, _SUCCEEDED)
        return target

    @staticmethod
    def _reply(conn, code):
        conn.sendall(bytes([5, code, 0, 1, 0, 0, 0, 0, 0, 0]))
        return None
