"""Scripted HTTP/1.1 backends for the end-to-end tests of the proxy: each runs in a thread on a
free loopback port, records the request heads it received and answers through a behaviour
function (a status and headers, a delay, a reset, bytes that are not HTTP, a 101)."""
import socket
import threading
import time


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target
        self.headers = headers  # list of (name, value) as received
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    def all(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]


def response(status=200, body=b"ok", headers=()):
    head = f"HTTP/1.1 {status} X\r\n"
    for name, value in headers:
        head += f"{name}: {value}\r\n"
    head += f"Content-Length: {len(body)}\r\n\r\n"
    return head.encode() + body


class ThreadedListener:
    """A loopback listener that serves each accepted connection on its own thread with
    `_serve(conn)`; `close` shuts the listener and every connection down, as a killed process
    would."""

    def __init__(self, port=0, backlog=128):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.port = self.sock.getsockname()[1]
        self.sock.listen(backlog)
        self.stopped = False
        self.connections = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def close(self):
        self.stopped = True
        try:
            # Shutting the listening socket down first wakes the accepting thread and stops the
            # kernel from completing new handshakes.
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass
        for c in list(self.connections):
            try:
                c.shutdown(socket.SHUT_RDWR)
                c.close()
            except OSError:
                pass

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        raise NotImplementedError


class Backend(ThreadedListener):
    """behaviour(request) -> bytes to send, or "reset", or ("delay", seconds, bytes)."""

    def __init__(self, behaviour=None, name="b", port=0, tls=None):
        self.name = name
        self.behaviour = behaviour or (lambda r: response(200, name.encode(), [("X-Backend", name)]))
        self.requests = []
        self.lock = threading.Lock()
        self.tls = tls  # an ssl.SSLContext for https
        super().__init__(port)

    @property
    def url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    def _wrap(self, conn):
        return self.tls.wrap_socket(conn, server_side=True) if self.tls else conn

    def _serve(self, conn):
        conn.settimeout(30)
        buffer = b""
        try:
            conn = self._wrap(conn)
            while not self.stopped:
                while b"\r\n\r\n" not in buffer:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buffer += chunk
                head, buffer = buffer.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
                request = Request(method, target, headers, b"")
                length = int(request.header("content-length") or 0)
                chunked = (request.header("transfer-encoding") or "").lower() == "chunked"
                if chunked:
                    while b"0\r\n\r\n" not in buffer:
                        chunk = conn.recv(65536)
                        if not chunk:
                            return
                        buffer += chunk
                    request.body, buffer = buffer.split(b"0\r\n\r\n", 1)
                else:
                    while len(buffer) < length:
                        chunk = conn.recv(65536)
                        if not chunk:
                            return
                        buffer += chunk
                    request.body, buffer = buffer[:length], buffer[length:]
                with self.lock:
                    self.requests.append(request)
                action = self.behaviour(request)
                if action == "reset":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    conn.close()
                    return
                if isinstance(action, tuple) and action[0] == "delay":
                    time.sleep(action[1])
                    action = action[2]
                conn.sendall(action)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass
