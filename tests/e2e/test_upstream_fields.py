"""What a client can and cannot make a backend see through `zel-gate serve`: the fields the proxy
writes itself survive any Connection nomination, names a CGI-style backend would merge with the
proxy's own fields are dropped, and trailers (chunked HTTP/1.1 and HTTP/2, both directions) lose
the fields that must never be trailers. Raw sockets on the client side, and a raw backend that
records exactly the bytes that arrive."""
import re
import socket
import threading

import pytest
from hyperframe.frame import DataFrame, HeadersFrame

from h2_wire import H2Client, request_headers
from serve_fixture import free_port

SESSION = "zelgate_session=" + "a" * 64


class RecordingBackend:
    """An HTTP/1.1 backend on a loopback port: reads each request whole (chunked bodies with their
    trailers included), keeps its raw bytes, and answers `answer` (bytes)."""

    def __init__(self, answer=b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"):
        self.answer = answer
        self.requests = []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.sock.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(20)
        buffer = b""

        def need(predicate):
            nonlocal buffer
            while not predicate(buffer):
                chunk = conn.recv(65536)
                if not chunk:
                    raise EOFError
                buffer += chunk

        try:
            while True:
                need(lambda b: b"\r\n\r\n" in b)
                end = buffer.index(b"\r\n\r\n") + 4
                head = buffer[:end].decode("latin-1")
                rest_at = end
                if re.search(r"(?im)^transfer-encoding:\s*chunked\s*$", head):
                    at = rest_at
                    while True:
                        need(lambda b: b"\r\n" in b[at:])
                        line_end = buffer.index(b"\r\n", at)
                        size = int(buffer[at:line_end].split(b";")[0], 16)
                        at = line_end + 2
                        if size == 0:
                            need(lambda b: b"\r\n\r\n" in b[at - 2:])
                            at = buffer.index(b"\r\n\r\n", at - 2) + 4
                            break
                        need(lambda b: len(b) >= at + size + 2)
                        at += size + 2
                    rest_at = at
                else:
                    match = re.search(r"(?im)^content-length:\s*(\d+)\s*$", head)
                    length = int(match.group(1)) if match else 0
                    need(lambda b: len(b) >= rest_at + length)
                    rest_at += length
                self.requests.append(buffer[:rest_at])
                buffer = buffer[rest_at:]
                conn.sendall(self.answer)
        except (EOFError, OSError):
            pass
        finally:
            conn.close()

    def last(self):
        """(head fields, trailer fields) of the last request, as (name, value) pairs in order."""
        raw = self.requests[-1].decode("latin-1")
        head, _, body = raw.partition("\r\n\r\n")
        fields = [tuple(line.split(":", 1)) for line in head.split("\r\n")[1:]]
        trailers = []
        if "\r\n0\r\n" in "\r\n" + body:
            tail = ("\r\n" + body).rsplit("\r\n0\r\n", 1)[1]
            trailers = [tuple(line.split(":", 1)) for line in tail.split("\r\n") if line]
        strip = lambda pairs: [(n.strip().lower(), v.strip()) for n, v in pairs]
        return strip(fields), strip(trailers)


def document(port, backend, h2c=False):
    listener = {"id": "http", "name": "HTTP", "scope": "internal", "enabled": True,
                "binding": {"address": f"127.0.0.1:{port}", "tls": False, "http2": h2c, "h2c": h2c, "http3": None}}
    vhost = {"id": "app", "frontend": {"hosts": ["app.test"], "listener_ids": ["http"]},
             "backends": [{"id": "b1", "url": f"http://127.0.0.1:{backend.port}", "allow_private": True}],
             "load_balancing": {"health_check": {"mode": "off"}, "slow_start_seconds": 0},
             "routes": [{"id": "root"}]}
    return {"listeners": {"endpoints": [listener]}, "vhosts": [vhost]}


@pytest.fixture
def proxied(serve, seed_data_dir):
    """proxied(answer=..., h2c=False) -> (server, backend)."""
    made = []

    def start(answer=None, h2c=False):
        backend = RecordingBackend(*(() if answer is None else (answer,)))
        made.append(backend)
        port = free_port()
        server = serve(data_dir=seed_data_dir(document(port, backend, h2c), name=f"data{len(made)}"), proxy_port=port)
        return server, backend

    yield start
    for backend in made:
        backend.close()


def exchange(port, text):
    """Sends one raw request (Connection: close is added) and answers the whole raw response."""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(text.encode("latin-1"))
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data.decode("latin-1")


def values(fields, name):
    return [v for n, v in fields if n == name]


# Every field the proxy writes on a plain request, with what its value must look like.
WRITTEN = [
    ("x-request-id", r"\d+"),
    ("host", r"app\.test"),
    ("forwarded", r"for=127\.0\.0\.1;.*"),
    ("x-forwarded-for", r"127\.0\.0\.1"),
    ("x-real-ip", r"127\.0\.0\.1"),
    ("x-forwarded-host", r"app\.test"),
    ("x-forwarded-proto", r"http"),
    ("x-forwarded-port", r"\d+"),
    ("x-forwarded-uri", r"/p"),
]


def test_a_client_cannot_nominate_away_a_field_the_proxy_writes(proxied):
    server, backend = proxied()
    nominations = [name for name, _ in WRITTEN] + [", ".join(name for name, _ in WRITTEN)]
    for nominated in nominations:
        answer = exchange(server.proxy_port, f"GET /p HTTP/1.1\r\nHost: app.test\r\nConnection: close, {nominated}\r\n"
                                             f"X-Request-Id: 7777\r\nX-Real-IP: 203.0.113.9\r\n\r\n")
        assert answer.startswith("HTTP/1.1 200"), answer
        fields, _ = backend.last()
        for name, pattern in WRITTEN:
            got = values(fields, name)
            assert len(got) == 1 and re.fullmatch(pattern, got[0]), (nominated, name, got)
        assert values(fields, "x-request-id") != ["7777"] and values(fields, "x-real-ip") == ["127.0.0.1"]


def test_names_a_cgi_backend_would_merge_with_the_proxys_fields_are_dropped(proxied):
    server, backend = proxied()
    forged = ["X_Forwarded_For", "x_real_ip", "X_Request_Id", "X_Forwarded_Proto", "X_Forwarded_Client_Cert",
              "X_Original_URL", "Proxy_Connection", "Keep_Alive"]
    kept = ["X_Custom_Field", "My_Header", "X-Forwarded"]
    lines = "".join(f"{name}: 203.0.113.66\r\n" for name in forged + kept)
    answer = exchange(server.proxy_port, f"GET /p HTTP/1.1\r\nHost: app.test\r\nConnection: close\r\n{lines}\r\n")
    assert answer.startswith("HTTP/1.1 200"), answer
    fields, _ = backend.last()
    names = [name for name, _ in fields]
    for name in forged:
        assert name.lower() not in names, name
    for name in kept:
        assert values(fields, name.lower()) == ["203.0.113.66"], name
    assert "203.0.113.66" not in values(fields, "x-forwarded-for")[0]


# Trailers a client sends: each must be dropped, except the last one. (A Content-Length trailer
# makes the HTTP/1.1 readers refuse the whole message, so it never gets this far.)
TRAILERS = [
    ("Host", "evil.example"), ("X-Forwarded-For", "203.0.113.66"), ("X-Real-IP", "203.0.113.66"),
    ("Forwarded", "for=203.0.113.66"), ("X-Forwarded-Anything", "1"), ("X_Forwarded_For", "203.0.113.66"),
    ("Authorization", "Basic YTpi"), ("Cookie", SESSION), ("Content-Type", "text/x"),
    ("X-Request-Id", "1"), ("Cache-Control", "no-cache"), ("Range", "bytes=0-1"), ("If-None-Match", '"x"'),
    ("Expect", "100-continue"), ("Max-Forwards", "3"),
    ("X-Checksum", "abc123"),
]


def test_request_trailers_lose_the_fields_that_must_never_be_trailers(proxied):
    server, backend = proxied()
    trailer_lines = "".join(f"{n}: {v}\r\n" for n, v in TRAILERS)
    answer = exchange(server.proxy_port, "POST /p HTTP/1.1\r\nHost: app.test\r\nConnection: close\r\n"
                                         "Transfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
                                         f"5\r\nhello\r\n0\r\n{trailer_lines}\r\n")
    assert answer.startswith("HTTP/1.1 200"), answer
    fields, trailers = backend.last()
    assert trailers == [("x-checksum", "abc123")], trailers
    assert values(fields, "host") == ["app.test"]


def test_http2_request_trailers_are_filtered_too(proxied):
    server, backend = proxied(h2c=True)
    with H2Client(server.proxy_port) as client:
        client.send(client.headers(1, request_headers("/p", method="POST", authority="app.test"), end_stream=False),
                    DataFrame(1, b"hello"),
                    client.headers(1, [(n.lower(), v) for n, v in TRAILERS if n.lower() not in ("host",)]
                                   + [("x_real_ip", "203.0.113.66")], end_stream=True))
        outcome = client.outcome(timeout=15)
        while outcome[0] == "ping":
            outcome = client.outcome(timeout=15)
        assert outcome[:3] == ("response", 1, 200), outcome
    _, trailers = backend.last()
    assert trailers == [("x-checksum", "abc123")], trailers


def test_response_trailers_lose_the_fields_that_must_never_be_trailers(proxied):
    answer = ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n2\r\nok\r\n0\r\n"
              f"Set-Cookie: {SESSION}\r\nX-Forwarded-For: 203.0.113.66\r\nContent-Type: text/x\r\n"
              "Connection: x-checksum\r\nX-Checksum: abc123\r\n\r\n").encode()
    server, _ = proxied(answer)
    text = exchange(server.proxy_port, "GET /p HTTP/1.1\r\nHost: app.test\r\nTE: trailers\r\nConnection: close\r\n\r\n")
    head, _, body = text.partition("\r\n\r\n")
    assert head.startswith("HTTP/1.1 200"), text
    assert "transfer-encoding: chunked" in head.lower(), head
    tail = body.rsplit("\r\n0\r\n", 1)[1] if "\r\n0\r\n" in body else body.split("0\r\n", 1)[1]
    trailers = [line.split(":", 1)[0].lower() for line in tail.split("\r\n") if line]
    assert trailers == ["x-checksum"], text
