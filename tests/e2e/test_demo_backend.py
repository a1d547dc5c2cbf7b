"""The demo backend of `serve --demo`, driven straight on its listener with curl, httpx,
Python websockets and raw sockets."""
import asyncio
import base64
import hashlib
import json
import os
import socket
import struct
import subprocess
import threading
import time

import httpx
import pytest
import websockets

from serve_fixture import Serve

FALLBACK = {"backend": "demo", "message": "Request reached the separate demo backend."}
CACHE_LINE = "This is an anonymous demo object, fresh for 30 seconds.\n"


@pytest.fixture(scope="module")
def demo(zel_gate_bin, tmp_path_factory):
    base = tmp_path_factory.mktemp("demo")
    server = Serve(zel_gate_bin, base / "data", cwd=base, demo=True)
    try:
        assert server.wait_banner(), server.banner
        yield server
    finally:
        assert server.stop() == 0, server.stderr


def raw(demo, request, timeout=10):
    """Sends raw request bytes and reads until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", demo.demo_port), timeout=timeout) as s:
        s.sendall(request)
        out = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
        return out


def split_response(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return lines[0], headers, body


ROUTES = [
    # method, path, status, content type, body (None: not compared), allow
    ("GET", "/", 200, "text/html; charset=utf-8", None, None),
    ("POST", "/", 405, None, b"", "GET,HEAD"),
    ("POST", "/cache-demo", 405, None, b"", "GET,HEAD"),
    ("PUT", "/stream", 405, None, b"", "GET,HEAD"),
    ("POST", "/ws", 405, None, b"", "GET,HEAD"),
    ("GET", "/ws", 400, "text/plain; charset=utf-8", b"Connection header did not include 'upgrade'", None),
    ("HEAD", "/ws", 405, "text/plain; charset=utf-8", b"", None),
    ("POST", "/inspect", 200, "application/json", None, None),
    ("DELETE", "/echo", 200, None, b"", None),
    ("GET", "/inspect/", 200, "application/json", json.dumps(FALLBACK, separators=(",", ":")).encode(), None),
    ("PATCH", "/nowhere?x=1", 200, "application/json", json.dumps(FALLBACK, separators=(",", ":")).encode(), None),
    ("HEAD", "/", 200, "text/html; charset=utf-8", b"", None),
    ("HEAD", "/inspect", 200, "application/json", b"", None),
]


@pytest.mark.parametrize("method, path, status, content_type, body, allow", ROUTES)
def test_route_table_with_httpx(demo, method, path, status, content_type, body, allow):
    r = httpx.request(method, demo.demo(path), timeout=10)
    assert r.status_code == status
    assert r.headers.get("content-type") == content_type
    assert r.headers.get("allow") == allow
    if body is not None:
        assert r.content == body


def test_index_is_the_welcome_document_with_curl(demo):
    done = subprocess.run(["curl", "-sS", "-D", "-", "--max-time", "10", demo.demo("/")], capture_output=True,
                          timeout=20)
    assert done.returncode == 0, done.stderr
    status, headers, body = split_response(done.stdout)
    assert status == "HTTP/1.1 200 OK"
    assert ("content-type", "text/html; charset=utf-8") in [(k.lower(), v) for k, v in headers]
    text = body.decode()
    assert "<title>ZelGate</title>" in text
    assert "ZelGate is running." in text
    assert "This address has no application configured. Contact the administrator for access." in text


INSPECT = [
    # raw request head, expected members other than backend
    (b"GET /inspect HTTP/1.1\r\nhost: demo.localhost\r\n\r\n",
     {"forwarded_for": "", "forwarded_proto": "", "host": "demo.localhost", "http_version": "HTTP/1.1",
      "method": "GET", "path": "/inspect", "query": None, "request_id": ""}),
    (b"GET /inspect? HTTP/1.1\r\nhost: a\r\n\r\n", {"path": "/inspect", "query": ""}),
    (b"GET /inspect?a=1&b=2 HTTP/1.1\r\nhost: a\r\n\r\n", {"path": "/inspect", "query": "a=1&b=2"}),
    (b"GET http://demo.localhost/inspect?z HTTP/1.1\r\nhost: demo.localhost\r\n\r\n",
     {"path": "/inspect", "query": "z"}),
    (b"POST /inspect HTTP/1.0\r\nhost: a\r\ncontent-length: 3\r\n\r\nabc", {"http_version": "HTTP/1.0",
                                                                            "method": "POST"}),
    (b"MKCOL /inspect HTTP/1.1\r\nhost: a\r\n\r\n", {"method": "MKCOL"}),
    (b"GET /inspect HTTP/1.1\r\nhost: a\r\nx-forwarded-for: 203.0.113.9\r\nx-forwarded-for: 10.0.0.1\r\n"
     b"x-forwarded-proto: https\r\nx-request-id: abc-123\r\n\r\n",
     {"forwarded_for": "203.0.113.9", "forwarded_proto": "https", "request_id": "abc-123"}),
    (b"GET /inspect HTTP/1.1\r\nhost: caf\xc3\xa9.example\r\n\r\n", {"host": ""}),
]


@pytest.mark.parametrize("request_bytes, expected", INSPECT)
def test_inspect_with_raw_requests(demo, request_bytes, expected):
    head = request_bytes.replace(b"\r\n\r\n", b"\r\nconnection: close\r\n\r\n", 1)
    status, headers, body = split_response(raw(demo, head))
    assert status == "HTTP/1.1 200 OK"
    assert ("content-type", "application/json") in [(k.lower(), v) for k, v in headers]
    doc = json.loads(body)
    assert list(doc) == ["backend", "forwarded_for", "forwarded_proto", "host", "http_version", "method", "path",
                         "query", "request_id"]
    assert b" " not in body
    assert doc["backend"] == "demo"
    for key, value in expected.items():
        assert doc[key] == value, key


def dechunk(body):
    out = bytearray()
    pos = 0
    while True:
        eol = body.index(b"\r\n", pos)
        size = int(body[pos:eol].split(b";")[0], 16)
        pos = eol + 2
        if size == 0:
            return bytes(out)
        out += body[pos:pos + size]
        pos += size + 2


def test_echo_streams_a_body_larger_than_any_buffer(demo):
    # The client writes and reads at once: the answer flows back while the body is still going
    # out, so neither side can hold the whole body.
    size = 24 * 1024 * 1024
    piece = os.urandom(1 << 20)
    expected = hashlib.sha256(piece * (size // len(piece))).hexdigest()
    with socket.create_connection(("127.0.0.1", demo.demo_port), timeout=30) as s:
        head = (f"POST /echo HTTP/1.1\r\nhost: a\r\ncontent-type: application/x-demo\r\n"
                f"content-length: {size}\r\nconnection: close\r\n\r\n").encode()

        def send():
            s.sendall(head)
            for _ in range(size // len(piece)):
                s.sendall(piece)

        sender = threading.Thread(target=send)
        sender.start()
        data = bytearray()
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
        sender.join(30)
        assert not sender.is_alive()
    status, headers, body = split_response(bytes(data))
    assert status == "HTTP/1.1 200 OK"
    fields = {k.lower(): v for k, v in headers}
    assert fields["content-type"] == "application/x-demo"
    if fields.get("transfer-encoding") == "chunked":
        body = dechunk(body)
    assert len(body) == size
    assert hashlib.sha256(body).hexdigest() == expected


def test_echo_keeps_the_content_type_or_none(demo):
    r = httpx.post(demo.demo("/echo"), content=b"abc", headers={"content-type": "text/plain"}, timeout=10)
    assert (r.status_code, r.headers["content-type"], r.content) == (200, "text/plain", b"abc")
    status, headers, body = split_response(
        raw(demo, b"PUT /echo HTTP/1.1\r\nhost: a\r\ncontent-length: 2\r\nconnection: close\r\n\r\nhi"))
    assert status == "HTTP/1.1 200 OK"
    assert "content-type" not in [k.lower() for k, _ in headers]
    assert body == b"hi"


def test_cache_demo_stamps_every_answer(demo):
    bodies = []
    for _ in range(2):
        r = httpx.get(demo.demo("/cache-demo"), timeout=10)
        assert r.status_code == 200
        assert r.headers["cache-control"] == "public, max-age=30"
        assert r.headers["content-type"] == "text/plain; charset=utf-8"
        bodies.append(r.text)
        time.sleep(0.05)
    stamps = []
    for text in bodies:
        first, rest = text.split("\n", 1)
        prefix = "ZelGate public cache demo. Origin generation time: "
        assert first.startswith(prefix) and first.endswith(" ms")
        stamps.append(int(first[len(prefix):-3]))
        assert rest == CACHE_LINE * 100
        assert len(rest) == 5600
    assert stamps[0] < stamps[1]
    assert abs(stamps[1] / 1000 - time.time()) < 60


def test_stream_delivers_eight_spaced_pieces(demo):
    pieces = []
    started = time.monotonic()
    with httpx.Client(timeout=10) as client:
        with client.stream("GET", demo.demo("/stream")) as r:
            assert r.headers["content-type"] == "text/plain; charset=utf-8"
            assert r.headers["cache-control"] == "no-store"
            assert "content-length" not in r.headers
            for data in r.iter_raw():
                pieces.append(data)
    elapsed = time.monotonic() - started
    text = b"".join(pieces).decode()
    assert text == "".join(f"chunk={n} backend=demo streaming=true\n" for n in range(1, 9))
    # Eight waits of 300 ms each lie behind the body; a lower bound holds under any load.
    assert elapsed >= 8 * 0.3 * 0.9
    assert len(pieces) >= 2, "the pieces arrive over time, not as one block"


def test_stream_with_curl_and_head(demo):
    done = subprocess.run(["curl", "-sSN", "--max-time", "20", demo.demo("/stream")], capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert len(done.stdout) == 288
    r = httpx.head(demo.demo("/stream"), timeout=10)
    assert r.status_code == 200
    assert r.content == b""
    assert r.headers["cache-control"] == "no-store"


# WebSocket.

def ws_url(demo):
    return f"ws://127.0.0.1:{demo.demo_port}/ws"


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


def test_websocket_echo_rules(demo):
    async def session():
        async with websockets.connect(ws_url(demo), subprotocols=["chat"], max_size=None) as ws:
            assert ws.subprotocol is None
            await ws.send("héllo")
            assert await ws.recv() == "héllo"
            await ws.send(b"\x00\x01\xff")
            assert await ws.recv() == b"\x00\x01\xff"
            pong = await ws.ping(b"payload")
            await asyncio.wait_for(pong, 10)
            largest = os.urandom(65536)
            await ws.send(largest)
            assert await ws.recv() == largest
            text = "x" * 65536
            await ws.send([text[:30000], text[30000:]])  # fragmented
            assert await ws.recv() == text
            await ws.close(1000, "bye")
            return ws.close_code, ws.close_reason

    assert run(session()) == (1000, "bye")


def test_websocket_message_over_the_limit_gets_a_1009_close(demo):
    async def session():
        async with websockets.connect(ws_url(demo), max_size=None) as ws:
            await ws.send(b"a" * 65537)
            with pytest.raises(websockets.ConnectionClosed):
                await ws.recv()
            return ws.close_code

    assert run(session()) == 1009  # message too big


KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def handshake_bytes(version="HTTP/1.1", extra=""):
    return (f"GET /ws {version}\r\nhost: 127.0.0.1\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
            f"sec-websocket-key: {KEY}\r\nsec-websocket-version: 13\r\n{extra}\r\n").encode()


def client_frame(first, payload, masked=True):
    mask = b"\x0a\x0b\x0c\x0d"
    n = len(payload)
    bit = 0x80 if masked else 0
    if n < 126:
        head = bytes([first, bit | n])
    elif n <= 0xFFFF:
        head = bytes([first, bit | 126]) + struct.pack("!H", n)
    else:
        head = bytes([first, bit | 127]) + struct.pack("!Q", n)
    if not masked:
        return head + payload
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def upgraded(demo):
    s = socket.create_connection(("127.0.0.1", demo.demo_port), timeout=10)
    s.sendall(handshake_bytes())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        assert chunk, data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return s, head.decode(), rest


def read_until_closed(s, already=b""):
    out = already
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        out += chunk
    return out


def test_raw_handshake_answer(demo):
    s, head, _ = upgraded(demo)
    s.close()
    lines = head.split("\r\n")
    assert lines[0] == "HTTP/1.1 101 Switching Protocols"
    fields = {k.lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
    assert fields["connection"].lower() == "upgrade"
    assert fields["upgrade"] == "websocket"
    assert fields["sec-websocket-accept"] == base64.b64encode(
        hashlib.sha1((KEY + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
    assert "sec-websocket-protocol" not in fields


@pytest.mark.parametrize("frames, answer", [
    # A Close with a code a Close must not carry gets 1002 "Protocol violation".
    (client_frame(0x88, struct.pack("!H", 1005)), b"\x88\x14" + struct.pack("!H", 1002) + b"Protocol violation"),
    (client_frame(0x88, struct.pack("!H", 5000) + b"x"), b"\x88\x14" + struct.pack("!H", 1002) + b"Protocol violation"),
    (client_frame(0x88, struct.pack("!H", 4000) + b"ok"), b"\x88\x04" + struct.pack("!H", 4000) + b"ok"),
    (client_frame(0x88, b""), b"\x88\x00"),
    # A Pong is ignored; a Ping is answered with its payload.
    (client_frame(0x8A, b"p") + client_frame(0x89, b"q") + client_frame(0x88, b""), b"\x8a\x01q\x88\x00"),
    # Any other violation ends the connection without a word.
    (client_frame(0x81, b"hi", masked=False), b""),
    (client_frame(0x81, b"\xff\xfe"), b""),
    (client_frame(0x09, b"fragmented ping"), b""),
    (client_frame(0x89, b"p" * 126), b""),
    (client_frame(0x80, b"continuation first"), b""),
])
def test_raw_frames(demo, frames, answer):
    s, _, rest = upgraded(demo)
    with s:
        s.sendall(frames)
        assert read_until_closed(s, rest) == answer


@pytest.mark.parametrize("request_bytes, status, body", [
    (b"GET /ws HTTP/1.1\r\nhost: a\r\nconnection: upgrade\r\nupgrade: websocket\r\n\r\n", 400,
     b"`Sec-WebSocket-Key` header missing"),
    (b"GET /ws HTTP/1.1\r\nhost: a\r\nconnection: upgrade\r\nupgrade: irc\r\n\r\n", 400,
     b"`Upgrade` header did not include 'websocket'"),
    (handshake_bytes().replace(b"version: 13", b"version: 8"), 400,
     b"`Sec-WebSocket-Version` header did not include '13'"),
    (handshake_bytes("HTTP/1.0"), 426, b"WebSocket request couldn't be upgraded since no upgrade state was present"),
])
def test_handshake_refusals(demo, request_bytes, status, body):
    if b"HTTP/1.0" not in request_bytes:
        request_bytes = request_bytes.replace(b"\r\n\r\n", b"\r\nconnection: close\r\n\r\n", 1)
    line, headers, got = split_response(raw(demo, request_bytes))
    assert line.split(" ")[1] == str(status)
    assert ("content-type", "text/plain; charset=utf-8") in [(k.lower(), v) for k, v in headers]
    assert got == body
