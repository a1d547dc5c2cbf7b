"""A stand-in administration listener on loopback for the command line's online commands: plain
HTTP, or HTTPS on the same port with the plain side answering the probe (a TLS listener's
cleartext side), with scripted answers per method and path and every request recorded."""
import socket
import ssl
import threading
import time


class Answer:
    def __init__(self, status=200, body=b"", headers=(), hang=0.0, reason=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode()
        self.headers = list(headers)
        self.hang = hang
        self.reason = reason or {200: "OK", 204: "No Content", 301: "Moved Permanently", 308: "Permanent Redirect",
                                 401: "Unauthorized", 409: "Conflict", 404: "Not Found"}.get(status, "Status")


class Request:
    def __init__(self, method, path, headers, body, tls):
        self.method = method
        self.path = path
        self.headers = headers  # list of (lower-case name, value) in order
        self.body = body
        self.tls = tls

    def header(self, name):
        for key, value in self.headers:
            if key == name:
                return value
        return None


class StandIn:
    """answers: {(method, path): Answer or callable(Request) -> Answer}. With `certificate` (a
    (cert, key) pair of paths), connections that start with a TLS record are served over TLS."""

    def __init__(self, answers, certificate=None, host="127.0.0.1"):
        self.answers = answers
        self.requests = []
        self.connections = 0
        self.failures = []
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.host = host
        self.context = None
        if certificate:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(str(certificate[0]), str(certificate[1]))
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def address(self):
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=10)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._connection, args=(conn,), daemon=True).start()

    def _connection(self, conn):
        conn.settimeout(20)
        tls = False
        try:
            first = conn.recv(1, socket.MSG_PEEK)
            if first == b"\x16" and self.context:
                conn = self.context.wrap_socket(conn, server_side=True)
                tls = True
            buffer = b""
            for _ in range(64):
                while b"\r\n\r\n" not in buffer:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buffer += chunk
                head, buffer = buffer.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                method, path, _ = lines[0].split(" ", 2)
                headers = []
                for line in lines[1:]:
                    name, value = line.split(":", 1)
                    headers.append((name.strip().lower(), value.strip()))
                length = 0
                for name, value in headers:
                    if name == "content-length":
                        length = int(value)
                while len(buffer) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buffer += chunk
                body, buffer = buffer[:length], buffer[length:]
                request = Request(method, path, headers, body, tls)
                self.requests.append(request)
                answer = self.answers.get((method, path), Answer(404, b'{"error":"not_found"}'))
                if callable(answer):
                    answer = answer(request)
                if answer.hang:
                    time.sleep(answer.hang)
                    return
                out = f"HTTP/1.1 {answer.status} {answer.reason}\r\n".encode()
                for name, value in answer.headers:
                    out += f"{name}: {value}\r\n".encode()
                out += f"content-length: {len(answer.body)}\r\n\r\n".encode() + answer.body
                conn.sendall(out)
        except (OSError, ssl.SSLError, ValueError) as error:
            self.failures.append(repr(error))
        finally:
            try:
                conn.close()
            except OSError:
                pass
