"""HTTP/2 serving of the front end, driven through zg-test-server: cleartext by prior knowledge and
by h2c upgrade, TLS with ALPN h2; conformance with RFC 9113 frame by frame (raw frames from
hyperframe and hpack), the defences against the known HTTP/2 attacks, graceful shutdown, and real
clients (curl, nghttp)."""
import os
import select
import signal
import socket
import ssl
import subprocess
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import hpack
import pytest

from h2_wire import (
    COMPRESSION_ERROR, ENHANCE_YOUR_CALM, FLOW_CONTROL_ERROR, INTERNAL_ERROR, FRAME_SIZE_ERROR, NO_ERROR, PREFACE,
    PROTOCOL_ERROR, REFUSED_STREAM, STREAM_CLOSED,
    ContinuationFrame, DataFrame, GoAwayFrame, H2Client, HeadersFrame, PingFrame, RstStreamFrame,
    SettingsFrame, WindowUpdateFrame, flood_without_reading, raw_frame, request_headers,
)
from raw_http import http1


class Server:
    def __init__(self, proc, port, cert=None):
        self.proc = proc
        self.port = port
        self.cert = cert

    def tls_context(self):
        return ssl.create_default_context(cafile=str(self.cert)) if self.cert else None

    def client(self, **kwargs):
        return H2Client(self.port, tls_context=self.tls_context(), **kwargs)

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stats(self):
        with self.client() as c:
            c.request(1, "/stats")
            kind, _, status, body = c.outcome()
            assert (kind, status) == ("response", 200)
        return {k: int(v) for k, v in (line.split("=") for line in body.decode().split())}


def start(test_server_bin, *args, cert=None):
    proc = subprocess.Popen([test_server_bin, "--listen", "127.0.0.1:0", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("listening on 127.0.0.1:"), line
    return Server(proc, int(line.rsplit(":", 1)[1]), cert)


def stop(server, sig=signal.SIGTERM):
    if server.proc.poll() is None:
        server.proc.send_signal(sig)
        try:
            server.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            server.proc.kill()
            server.proc.communicate()
    assert "AddressSanitizer" not in (server.proc.stderr.read() if not server.proc.stderr.closed else "")


@pytest.fixture
def h2c_server(test_server_bin):
    server = start(test_server_bin, "--h2c", "--http2-idle-ms", "3000", "--drain-ms", "3000")
    yield server
    stop(server)


@pytest.fixture
def tls_server(test_server_bin, pair):
    cert, key = pair
    server = start(test_server_bin, "--h2", "--tls-cert", str(cert), "--tls-key", str(key), cert=cert)
    yield server
    stop(server)


@pytest.fixture(params=["h2c", "tls"])
def any_server(request, test_server_bin, pair):
    if request.param == "h2c":
        server = start(test_server_bin, "--h2c")
    else:
        cert, key = pair
        server = start(test_server_bin, "--h2", "--tls-cert", str(cert), "--tls-key", str(key), cert=cert)
    yield server
    stop(server)


# ---------------------------------------------------------------------------------------------
# Conformance: each row sends frames after the handshake and expects RFC 9113's answer.

def hpack_bad_index(c):
    return HeadersFrame(1, b"\xff\xff\x01", flags=["END_HEADERS", "END_STREAM"])  # index 384: none


def hpack_oversize_table(c):
    # A dynamic table size update to 8192 while SETTINGS_HEADER_TABLE_SIZE is 4096.
    return HeadersFrame(1, b"\x3f\xe1\x3f" + c.block(request_headers()), flags=["END_HEADERS", "END_STREAM"])


def frames_data_after_end(c):
    return [c.headers(1, request_headers("/slow?ms=500", method="POST"), end_stream=False),
            DataFrame(1, b"a", flags=["END_STREAM"]), DataFrame(1, b"b")]


def frames_interleaved(c):
    first = c.block(request_headers())
    return [HeadersFrame(1, first[:3]), c.headers(3, request_headers())]


def frames_content_length(c):
    return [c.headers(1, request_headers("/sink", method="POST", extra=[("content-length", "5")]), end_stream=False),
            DataFrame(1, b"abc", flags=["END_STREAM"])]


CONFORMANCE = [
    # (name, frames (a list, or a function of the client), expected)
    ("settings initial window too large",
     [raw_frame(0x4, 0, 0, b"\x00\x04\x80\x00\x00\x00")], ("goaway", FLOW_CONTROL_ERROR)),
    ("settings length not a multiple of 6", [raw_frame(0x4, 0, 0, b"\x00\x04\x00\x00")], ("goaway", FRAME_SIZE_ERROR)),
    ("settings ack with payload", [raw_frame(0x4, 0x1, 0, b"\x00\x04\x00\x00\xff\xff")], ("goaway", FRAME_SIZE_ERROR)),
    ("settings on a stream", [raw_frame(0x4, 0, 1, b"")], ("goaway", PROTOCOL_ERROR)),
    ("settings enable_push 2", [raw_frame(0x4, 0, 0, b"\x00\x02\x00\x00\x00\x02")], ("goaway", PROTOCOL_ERROR)),
    ("even stream id", lambda c: [c.headers(2, request_headers())], ("goaway", PROTOCOL_ERROR)),
    ("decreasing stream id", lambda c: [c.headers(5, request_headers()), c.headers(3, request_headers())],
     ("goaway", PROTOCOL_ERROR)),
    ("data on an idle stream", [DataFrame(7, b"x")], ("goaway", PROTOCOL_ERROR)),
    ("window update on an idle stream", [WindowUpdateFrame(9, window_increment=1)], ("goaway", PROTOCOL_ERROR)),
    # A stream error the server may raise to a connection error (RFC 9113, 5.4.1).
    ("data after end of stream", frames_data_after_end, ("goaway", STREAM_CLOSED)),
    ("connection window overflow", [WindowUpdateFrame(0, window_increment=0x7FFFFFFF)],
     ("goaway", FLOW_CONTROL_ERROR)),
    ("zero window increment", [raw_frame(0x8, 0, 0, b"\x00\x00\x00\x00")], ("goaway", PROTOCOL_ERROR)),
    ("data past the stream window",
     lambda c: [c.headers(1, request_headers("/slow?ms=2000", method="POST"), end_stream=False)]
     + [DataFrame(1, b"x" * 16384) for _ in range(4)] + [DataFrame(1, b"x" * 4000)],
     ("rst", 1, FLOW_CONTROL_ERROR)),
    ("hpack bad index", lambda c: [hpack_bad_index(c)], ("goaway", COMPRESSION_ERROR)),
    ("hpack oversize table update", lambda c: [hpack_oversize_table(c)], ("goaway", COMPRESSION_ERROR)),
    ("uppercase field name", lambda c: [c.headers(1, request_headers(extra=[("X-Upper", "1")]))],
     ("rst", 1, PROTOCOL_ERROR)),
    ("connection-specific field", lambda c: [c.headers(1, request_headers(extra=[("connection", "close")]))],
     ("rst", 1, PROTOCOL_ERROR)),
    ("te other than trailers", lambda c: [c.headers(1, request_headers(extra=[("te", "gzip")]))],
     ("rst", 1, PROTOCOL_ERROR)),
    ("missing :path",
     lambda c: [c.headers(1, [(":method", "GET"), (":scheme", "http"), (":authority", "x")])],
     ("rst", 1, PROTOCOL_ERROR)),
    ("pseudo field after a regular one",
     lambda c: [c.headers(1, [(":method", "GET"), (":scheme", "http"), ("a", "b"), (":path", "/")])],
     ("rst", 1, PROTOCOL_ERROR)),
    ("unknown pseudo field", lambda c: [c.headers(1, request_headers(extra=[(":foo", "1")]))],
     ("rst", 1, PROTOCOL_ERROR)),
    (":protocol without extended CONNECT",
     lambda c: [c.headers(1, [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"),
                              (":path", "/"), (":authority", "x")])],
     ("rst", 1, PROTOCOL_ERROR)),
    ("content-length mismatch", frames_content_length, ("rst", 1, PROTOCOL_ERROR)),
    ("frame larger than max frame size", [raw_frame(0x0, 0, 1, b"x" * 16385)], ("goaway", FRAME_SIZE_ERROR)),
    ("interleaved header blocks", frames_interleaved, ("goaway", PROTOCOL_ERROR)),
    ("continuation without headers", [ContinuationFrame(1, b"", flags=["END_HEADERS"])], ("goaway", PROTOCOL_ERROR)),
    ("ping on a stream", [raw_frame(0x6, 0, 1, b"12345678")], ("goaway", PROTOCOL_ERROR)),
    ("ping of a wrong length", [raw_frame(0x6, 0, 0, b"1234")], ("goaway", FRAME_SIZE_ERROR)),
    ("ping", [PingFrame(0, opaque_data=b"zg-ping!")], ("ping", b"zg-ping!")),
    ("unknown frame type ignored", lambda c: [raw_frame(0x20, 0xFF, 0, b"junk"), c.headers(1, request_headers())],
     ("response", 1, 200)),
    ("unknown setting ignored", lambda c: [raw_frame(0x4, 0, 0, b"\x00\x99\x00\x00\x00\x01"),
                                           c.headers(1, request_headers())], ("response", 1, 200)),
    ("rst_stream on an idle stream", [RstStreamFrame(11, error_code=0)], ("goaway", PROTOCOL_ERROR)),
]


@pytest.mark.parametrize("name, frames, expected", CONFORMANCE, ids=[row[0] for row in CONFORMANCE])
def test_conformance(h2c_server, name, frames, expected):
    with h2c_server.client() as c:
        c.frames_until(lambda f: isinstance(f, SettingsFrame) and "ACK" not in f.flags)
        c.send(SettingsFrame(0, flags=["ACK"]))
        sent = frames(c) if callable(frames) else frames
        c.send(*sent)
        got = c.outcome()
        while expected[0] != "response" and got[0] == "response":
            got = c.outcome()  # an earlier valid stream's answer
        if expected[0] == "response":
            assert got[:3] == expected, name
        else:
            assert got == expected, name


@pytest.mark.parametrize("expected_code", [PROTOCOL_ERROR])
def test_conformance_over_tls(tls_server, expected_code):
    """A few rows over TLS: the same session behind the TLS stream."""
    for frames, expected in [
        ([raw_frame(0x4, 0, 1, b"")], ("goaway", expected_code)),
        ([PingFrame(0, opaque_data=b"tls-ping")], ("ping", b"tls-ping")),
    ]:
        with tls_server.client() as c:
            c.send(*frames)
            assert c.outcome() == expected
    with tls_server.client() as c:
        c.request(1, "/info", scheme="https")
        kind, stream, status, body = c.outcome()
        assert (kind, status) == ("response", 200)
        assert b"transport=1" in body and b"version=HTTP/2.0" in body


def test_bad_preface_over_tls(tls_server):
    c = tls_server.client(preface=False)
    c.send(b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + SettingsFrame(0).serialize())
    got = c.outcome()
    assert got in [("goaway", PROTOCOL_ERROR), ("closed",)]
    c.close()


def test_first_frames_are_the_fixed_settings(h2c_server):
    with h2c_server.client() as c:
        frames = c.frames_until(lambda f: isinstance(f, WindowUpdateFrame))
    settings = frames[0]
    assert isinstance(settings, SettingsFrame) and "ACK" not in settings.flags
    assert settings.settings == {
        SettingsFrame.MAX_CONCURRENT_STREAMS: 64, SettingsFrame.INITIAL_WINDOW_SIZE: 65535,
        SettingsFrame.MAX_FRAME_SIZE: 16384, SettingsFrame.MAX_HEADER_LIST_SIZE: 32768,
    }
    assert frames[-1].stream_id == 0 and frames[-1].window_increment == 983041


def test_nghttp_sees_the_settings(h2c_server):
    out = subprocess.run(["nghttp", "-nv", f"http://127.0.0.1:{h2c_server.port}/"], capture_output=True,
                         text=True, timeout=30).stdout
    recv = out[out.index("recv SETTINGS"):]
    for line in ["SETTINGS_MAX_CONCURRENT_STREAMS(0x03):64", "SETTINGS_INITIAL_WINDOW_SIZE(0x04):65535",
                 "SETTINGS_MAX_FRAME_SIZE(0x05):16384", "SETTINGS_MAX_HEADER_LIST_SIZE(0x06):32768"]:
        assert line in recv
    assert "ENABLE_CONNECT_PROTOCOL" not in recv
    assert "window_size_increment=983041" in out
    assert ":status: 200" in out


# ---------------------------------------------------------------------------------------------
# Requests and responses through the conversion.

def test_request_facts_and_conversion(h2c_server):
    with h2c_server.client() as c:
        c.request(1, "/info?q=1", authority="example.test:8080",
                  extra=[("host", "Example.test:8080"), ("cookie", "a=1"), ("cookie", "b=2")])
        kind, _, status, body = c.outcome()
    assert (kind, status) == ("response", 200)
    text = body.decode()
    assert "target=http://example.test:8080/info?q=1" in text
    assert "host=Example.test:8080" in text
    assert "cookie=a=1; b=2" in text
    assert "transport=0" in text and "lease=yes" in text and "shutdown=false" in text
    assert "version=HTTP/2.0" in text


def test_bodies_stream_both_ways_with_trailers(any_server):
    scheme = "https" if any_server.cert else "http"
    payload = os.urandom(60_000)  # within the stream's window (larger bodies: curl below)
    with any_server.client() as c:
        c.send(c.headers(1, request_headers("/echo", method="POST", scheme=scheme), end_stream=False))
        for i in range(0, len(payload), 16384):
            c.send(DataFrame(1, payload[i:i + 16384]))
        c.send(DataFrame(1, b"", flags=["END_STREAM"]))
        kind, _, status, body = c.outcome(timeout=20)
        assert (kind, status, body) == ("response", 200, payload)
        c.request(3, "/trailers", scheme=scheme)
        frames = c.frames_until(lambda f: f is not None and "END_STREAM" in getattr(f, "flags", ()) and f.stream_id == 3)
    trailer = [f for f in frames if isinstance(f, HeadersFrame) and f.stream_id == 3][-1]
    assert (b"x-checksum", b"abc123") in trailer.decoded or ("x-checksum", "abc123") in trailer.decoded


def test_head_and_no_content_carry_no_data(h2c_server):
    with h2c_server.client() as c:
        c.request(1, "/", method="HEAD")
        frames = c.frames_until(lambda f: isinstance(f, HeadersFrame) and f.stream_id == 1)
    assert "END_STREAM" in frames[-1].flags
    assert not any(isinstance(f, DataFrame) for f in frames)


@pytest.mark.parametrize("flag", ["--http2", "--http2-prior-knowledge"])
def test_curl_h2c(h2c_server, flag):
    out = subprocess.run(["curl", "-sS", flag, "-o", "-", "-w", "\n%{http_version}",
                          f"http://127.0.0.1:{h2c_server.port}/info"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.endswith("\n2")
    assert "version=HTTP/2.0" in out.stdout and "transport=0" in out.stdout


def test_curl_over_tls(tls_server):
    out = subprocess.run(["curl", "-sS", "--http2", "--cacert", str(tls_server.cert), "--resolve",
                          f"localhost:{tls_server.port}:127.0.0.1", "-o", "-", "-w", "\n%{http_version}",
                          "--data-binary", "hello", f"https://localhost:{tls_server.port}/echo"],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "hello\n2"


# ---------------------------------------------------------------------------------------------
# h2c upgrade.

UPGRADE = ("GET /info HTTP/1.1\r\nHost: up.test\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
           "HTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n")



@pytest.mark.parametrize("request_text, message", [
    ("GET / HTTP/1.0\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: \r\n\r\n",
     "h2c upgrade requires HTTP/1.1"),
    ("GET / HTTP/1.1\r\nHost: x\r\nHTTP2-Settings: \r\n\r\n", "Connection must nominate Upgrade and HTTP2-Settings"),
    ("GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c, websocket\r\n"
     "HTTP2-Settings: \r\n\r\n", "Upgrade must be exactly h2c"),
    ("GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n\r\n",
     "missing required h2c header"),
    ("GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: \r\n"
     "HTTP2-Settings: \r\n\r\n", "duplicate h2c header"),
    ("GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAA=\r\n\r\n",
     "invalid HTTP2-Settings base64url"),
    ("GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAAA\r\n\r\n",
     "invalid HTTP2-Settings payload"),
    ("POST / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: \r\n"
     "Content-Length: 00\r\n\r\n", "h2c upgrade request body is not supported"),
    ("POST / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: \r\n"
     "Content-Length: 0\r\nContent-Length: 0\r\n\r\n", "duplicate Content-Length on h2c upgrade"),
    ("GET / HTTP/1.1\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: \r\n\r\n",
     "h2c upgrade requires Host/:authority"),
    ("GET /" + "a" * 8192 + " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
     "HTTP2-Settings: \r\n\r\n", "h2c bootstrap request fields exceed limits"),
])
def test_upgrade_refusals(h2c_server, request_text, message):
    head, body = http1(h2c_server.port, request_text)
    assert head.startswith("HTTP/1.1 400 ") or head.startswith("HTTP/1.0 400 ")
    assert "cache-control: no-store" in head.lower()
    assert body.decode() == message


def test_upgrade_disabled_on_tls_and_plain_listeners(test_server_bin, tls_server):
    plain = start(test_server_bin)
    try:
        head, body = http1(plain.port, UPGRADE + "\r\n")
        assert head.startswith("HTTP/1.1 400 ") and body == b"h2c upgrade is disabled on this listener"
    finally:
        stop(plain)
    raw = socket.create_connection(("127.0.0.1", tls_server.port), timeout=10)
    with tls_server.tls_context().wrap_socket(raw, server_hostname="localhost") as s:
        s.sendall((UPGRADE + "Connection-Close: 1\r\n\r\n").encode())
        data = b""
        while b"disabled" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    assert data.startswith(b"HTTP/1.1 400 ") and data.endswith(b"h2c upgrade is disabled on this listener")


def upgraded(port, extra=b""):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall((UPGRADE + "\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, _, rest = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101 ")
    assert b"upgrade: h2c" in head.lower()
    return s, rest


def test_upgrade_serves_stream_one(h2c_server):
    s, rest = upgraded(h2c_server.port)
    c = H2Client.__new__(H2Client)
    import hpack
    c.sock, c.encoder, c.decoder, c.buffer = s, hpack.Encoder(), hpack.Decoder(), rest
    c.statuses, c.bodies = {}, {}
    # Preface, SETTINGS and a second request in one write: the bootstrap goes between them.
    c.send(PREFACE + SettingsFrame(0).serialize(), c.headers(3, request_headers("/info")))
    seen = {}
    for _ in range(2):
        kind, stream, status, body = c.outcome()
        seen[stream] = (status, body)
    assert seen[1][0] == 200 and b"target=http://up.test/info" in seen[1][1]
    assert seen[3][0] == 200
    c.close()


@pytest.mark.parametrize("after, message", [
    (PREFACE + SettingsFrame(0, flags=["ACK"]).serialize(), "non-ACK"),
    (PREFACE + PingFrame(0).serialize(), "non-ACK"),
    (b"0123456789", "closed"),
    (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n0123456789", "invalid"),
])
def test_upgrade_preface_errors_end_the_connection(h2c_server, after, message):
    s, rest = upgraded(h2c_server.port)
    s.sendall(after)
    if message == "closed":
        s.shutdown(socket.SHUT_WR)
    data = rest
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    # The server's SETTINGS may have gone out; no response frame ever does.
    assert b":status" not in data and len(data) < 200
    s.close()


def test_upgraded_connection_keeps_its_permit(test_server_bin):
    server = start(test_server_bin, "--h2c", "--max-connections", "1")
    try:
        s, rest = upgraded(server.port)
        s.sendall(PREFACE + SettingsFrame(0).serialize())
        time.sleep(0.3)
        # The only permit is held by the upgraded connection: another one is closed unread.
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as other:
            other.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            try:
                assert other.recv(100) == b""
            except ConnectionResetError:
                pass
        s.close()
        time.sleep(0.5)
        head, _ = http1(server.port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert head.startswith("HTTP/1.1 200 ")
    finally:
        stop(server)


def test_prior_knowledge_preface_split_and_http1_fallback(h2c_server):
    with socket.create_connection(("127.0.0.1", h2c_server.port), timeout=10) as s:
        s.sendall(PREFACE[:16])
        time.sleep(0.3)
        s.sendall(PREFACE[16:] + SettingsFrame(0).serialize())
        assert s.recv(9)[3] == 0x4  # SETTINGS: served as HTTP/2
    head, body = http1(h2c_server.port, "GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert head.startswith("HTTP/1.1 200 ") and b"version=HTTP/1.1" in body
    head, _ = http1(h2c_server.port, "PRI * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert head.startswith("HTTP/1.1 ")


# ---------------------------------------------------------------------------------------------
# Limits and attacks.

def test_the_65th_stream_is_refused(h2c_server):
    with h2c_server.client() as c:
        c.send(*[c.headers(1 + 2 * i, request_headers("/slow?ms=1500")) for i in range(65)])
        refused, ok = [], []
        while len(refused) + len(ok) < 65:
            got = c.outcome(timeout=20)
            if got[0] == "rst":
                refused.append((got[1], got[2]))
            elif got[0] == "response":
                ok.append(got[1])
            else:
                pytest.fail(f"unexpected {got}")
        assert refused == [(129, REFUSED_STREAM)]
        assert sorted(ok) == [1 + 2 * i for i in range(64)]


@pytest.mark.parametrize("size, status", [(32768, 200), (32769, 431)])
def test_header_list_limit(h2c_server, size, status):
    base = request_headers()
    used = sum(len(k) + len(v) + 32 for k, v in base)
    fields = [("x-fill-a", "a" * 16000)]
    used += len("x-fill-a") + 16000 + 32
    fields.append(("x-fill-b", "b" * (size - used - len("x-fill-b") - 32)))
    assert sum(len(k) + len(v) + 32 for k, v in base + fields) == size
    with h2c_server.client() as c:
        c.encoder.header_table_size = 0
        block = c.block(base + fields)
        c.send(HeadersFrame(1, block[:16000]), ContinuationFrame(1, block[16000:32000]),
               ContinuationFrame(1, block[32000:], flags=["END_HEADERS"]))
        got = c.outcome()
        assert got[:3] == ("response", 1, status)
        c.request(3, "/")
        assert c.outcome()[:3] == ("response", 3, 200)


def test_hpack_bomb_costs_no_memory(h2c_server):
    with h2c_server.client() as c:
        # One 4,000-byte field in the dynamic table, then 4,000 one-byte references to it: 16 MB
        # of decoded header list from 16 KB on the wire.
        block = c.block(request_headers())
        block += c.block([("x-bomb", "b" * 4000)])  # the newest entry: index 62
        before = h2c_server.rss_kib()
        refs = bytes([0x80 | 62]) * 4000
        c.send(HeadersFrame(1, block + refs, flags=["END_HEADERS", "END_STREAM"]))
        assert c.outcome()[:3] == ("response", 1, 431)
        c.request(3, "/")
        assert c.outcome()[:3] == ("response", 3, 200)
        assert h2c_server.rss_kib() - before < 8 * 1024


def test_rapid_reset(h2c_server):
    most = 0
    with h2c_server.client() as c:
        c.frames_until(lambda f: isinstance(f, SettingsFrame) and "ACK" not in f.flags)
        goaway = None
        for batch in range(20):
            frames = []
            for i in range(100):
                sid = 1 + 2 * (batch * 100 + i)
                frames += [c.headers(sid, request_headers("/slow?ms=3000")), RstStreamFrame(sid, error_code=0x8)]
            try:
                c.send(*frames)
            except OSError:
                break
            most = max(most, h2c_server.stats()["handlers_in_flight"])
        c.sock.settimeout(10)
        while goaway is None:
            frame = c.read_frame()
            if frame is None:
                break
            if isinstance(frame, GoAwayFrame):
                goaway = frame
    assert most <= 64
    # The session's reset-rate limit ends the connection.
    assert goaway is not None and goaway.error_code in (ENHANCE_YOUR_CALM, INTERNAL_ERROR)


def test_continuation_flood(h2c_server):
    with h2c_server.client() as c:
        block = c.block(request_headers(extra=[("x-a", "a" * 10)]))
        frames = [HeadersFrame(1, block[:1])]
        frames += [ContinuationFrame(1, b"") for _ in range(200)]
        c.send(*frames)
        got = c.outcome()
    assert got[0] in ("goaway", "closed")


@pytest.mark.parametrize("flood", ["ping", "settings"])
def test_floods_from_a_client_that_does_not_read(h2c_server, flood):
    before = h2c_server.rss_kib()
    frame = (PingFrame(0, opaque_data=b"12345678") if flood == "ping" else SettingsFrame(0)).serialize()
    s = socket.create_connection(("127.0.0.1", h2c_server.port), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(PREFACE + SettingsFrame(0).serialize())
    s.setblocking(False)
    sent = 0
    chunk = frame * 1000
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and sent < 200 * len(chunk):
        try:
            sent += s.send(chunk)
        except BlockingIOError:
            time.sleep(0.01)
        except OSError:
            break
    grown = h2c_server.rss_kib() - before
    s.close()
    assert grown < 16 * 1024
    assert h2c_server.stats()["connections_active"] >= 1  # the server still serves


def ping_flood(server, budget=64 * 1024 * 1024):
    """Floods PINGs with python h2 from a client that reads nothing while it sends: a phase sends
    until the server has taken nothing for a second, the next reads what came until a second
    passes without anything; repeated until the server sends GOAWAY or `budget` bytes went out,
    then reads until the server closes (for at most 60 s). Its receive buffer is the system's: once
    it reads, it takes what the server wrote within the server's write deadline. Answers (bytes
    sent before the GOAWAY, the GOAWAY error codes received, whether the server closed)."""
    raw = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    sock = raw
    if server.cert:
        context = server.tls_context()
        context.set_alpn_protocols(["h2"])
        sock = context.wrap_socket(raw, server_hostname="localhost")
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    for i in range(1000):
        conn.ping(i.to_bytes(8, "big"))
    pings = conn.data_to_send()
    sock.setblocking(False)
    sent, goaways, closed = 0, [], False
    pending = b""
    read_until = None
    while not closed and (sent < budget or goaways):
        # Flood, until the server's answer.
        quiet_since = time.monotonic()
        while not goaways and sent < budget and time.monotonic() - quiet_since < 1:
            pending = pending or pings
            try:
                n = sock.send(pending)
            except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                select.select([], [sock], [], 0.1)
                continue
            except OSError:
                break  # what the server sent before it closed is still to be read
            sent += n
            pending = pending[n:]
            quiet_since = time.monotonic()
        # Read; after the GOAWAY, up to the close.
        if read_until is not None and time.monotonic() > read_until:
            break
        quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < 1 or (read_until is not None and time.monotonic() < read_until):
            if not (isinstance(sock, ssl.SSLSocket) and sock.pending()):
                select.select([sock], [], [], 0.1)
            try:
                data = sock.recv(65536)
            except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                continue
            except OSError:
                data = b""
            if not data:
                closed = True
                break
            quiet_since = time.monotonic()
            try:
                events = conn.receive_data(data)
            except h2.exceptions.ProtocolError:
                events = []
            goaways += [e.error_code for e in events if isinstance(e, h2.events.ConnectionTerminated)]
            if goaways and read_until is None:
                read_until = time.monotonic() + 60
    sock.close()
    return sent, goaways, closed


def test_an_unread_h2c_ping_flood_is_cut_with_enhance_your_calm(test_server_bin):
    # The default idle deadline (300 s): the flood's end, not an idle connection's, is under test.
    server = start(test_server_bin, "--h2c")
    try:
        sent, goaways, closed = ping_flood(server)
        assert ENHANCE_YOUR_CALM in goaways, (sent, goaways, closed)
        assert closed and sent < 64 * 1024 * 1024
        assert server.stats()["connections_active"] >= 1  # the server still serves
    finally:
        stop(server)


def rapid_resets(count=20000):
    """HEADERS and RST_STREAM(CANCEL) of `count` new streams (from stream 3), one after the other."""
    encoder = hpack.Encoder()
    frames = []
    for i in range(count):
        sid = 3 + 2 * i
        block = encoder.encode(request_headers("/slow?ms=3000"))
        frames.append(HeadersFrame(sid, block, flags=["END_HEADERS", "END_STREAM"]).serialize())
        frames.append(RstStreamFrame(sid, error_code=0x8).serialize())
    return b"".join(frames)


FLOODS = {
    "ping": lambda: PingFrame(0, opaque_data=b"12345678").serialize() * 1000,
    # Two settings a frame: fewer frames than the session may owe answers to in one read of the
    # server's, so that it sees the flood only once its output is full.
    "settings": lambda: SettingsFrame(0, settings={SettingsFrame.MAX_FRAME_SIZE: 16384,
                                                   SettingsFrame.ENABLE_PUSH: 0}).serialize() * 1000,
    "rst_stream": rapid_resets,
}


def unread_download():
    """Opens every window wide and asks for a gigabyte on stream 1: with a client that reads
    nothing, the server's output is full before the flood begins, so its answers to the flood
    wait behind a write that never completes."""
    window = 2 ** 31 - 1
    block = hpack.Encoder().encode(request_headers("/stream?bytes=1073741824"))
    return (SettingsFrame(0, settings={SettingsFrame.INITIAL_WINDOW_SIZE: window}).serialize()
            + WindowUpdateFrame(0, window_increment=window - 65535).serialize()
            + HeadersFrame(1, block, flags=["END_HEADERS", "END_STREAM"]).serialize())


@pytest.mark.parametrize("flood,tls", [("ping", False), ("settings", False), ("rst_stream", False), ("ping", True)])
def test_flooders_that_never_read_are_cut_within_seconds(test_server_bin, pair, flood, tls):
    # The default idle (300 s) and write (60 s) timeouts: only the end of the flood can cut them.
    cert, key = pair
    args = ("--h2", "--tls-cert", str(cert), "--tls-key", str(key)) if tls else ("--h2c",)
    server = start(test_server_bin, *args, cert=cert if tls else None)
    try:
        baseline = server.stats()["connections_active"]
        frames, opening = FLOODS[flood](), unread_download()
        stop_flooding = threading.Event()
        ends = [None] * 4  # how each flooder ended: only once the server cut it, or at the stop

        def flooder(i):
            ends[i] = flood_without_reading(server.port, frames, stop_flooding, server.tls_context(), opening)

        threads = [threading.Thread(target=flooder, args=(i,), daemon=True) for i in range(4)]
        for t in threads:
            t.start()
        # Wait until all four are in (or already cut), then until the server has let them all go.
        deadline = time.monotonic() + 30
        while server.stats()["connections_active"] < baseline + 4 and None in ends:
            assert time.monotonic() < deadline, "the flooders did not connect"
            time.sleep(0.05)
        # The server cuts them some ten seconds after their flood; without that they would stay
        # for the write timeout (60 s) at least. The bound only tells the two apart, with room for
        # a loaded machine.
        cut_by = time.monotonic() + 40
        while server.stats()["connections_active"] > baseline:
            if time.monotonic() > cut_by:
                pytest.fail(f"flooders still connected after 40 s: {server.stats()} {ends}")
            time.sleep(0.1)
        stop_flooding.set()
        for t in threads:
            t.join(30)
    finally:
        stop(server)


def test_zero_window_holds_little_and_ends_at_idle(h2c_server):
    before = h2c_server.rss_kib()
    with h2c_server.client(settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0}) as c:
        for i in range(8):
            c.request(1 + 2 * i, "/stream?bytes=10485760")
        time.sleep(1.0)
        grown = h2c_server.rss_kib() - before
        start = time.monotonic()
        frames = c.frames_until(lambda f: False, timeout=60)
        took = time.monotonic() - start
    assert frames[-1] is None  # closed by the server
    assert not any(isinstance(f, DataFrame) for f in frames)
    assert grown < 8 * 1024  # 8 streams, at most 64 KiB each plus their tasks
    assert took < 30  # by the 3 s idle timeout, with room for a loaded machine


# ---------------------------------------------------------------------------------------------
# Shutdown.

def test_graceful_shutdown_two_goaways(test_server_bin):
    server = start(test_server_bin, "--h2c", "--drain-ms", "5000")
    try:
        with server.client() as c:
            c.frames_until(lambda f: isinstance(f, SettingsFrame) and "ACK" not in f.flags)
            for sid in (1, 3, 5):
                c.request(sid, "/slow?ms=1000")
            time.sleep(0.2)
            server.proc.send_signal(signal.SIGTERM)
            goaways, pinged, done = [], False, set()
            while True:
                frame = c.read_frame(timeout=10)
                if frame is None:
                    break
                if isinstance(frame, GoAwayFrame):
                    goaways.append((frame.last_stream_id, frame.error_code))
                elif isinstance(frame, PingFrame) and "ACK" not in frame.flags:
                    pinged = True
                    c.send(PingFrame(0, flags=["ACK"], opaque_data=frame.opaque_data))
                elif "END_STREAM" in getattr(frame, "flags", ()):
                    done.add(frame.stream_id)
        assert goaways[0] == (2 ** 31 - 1, NO_ERROR)
        assert pinged
        assert goaways[-1] == (5, NO_ERROR)
        assert done == {1, 3, 5}
        assert server.proc.wait(timeout=20) == 0
    finally:
        stop(server)


def test_idle_connection_is_closed(h2c_server):
    with h2c_server.client() as c:
        start_time = time.monotonic()
        frames = c.frames_until(lambda f: False, timeout=60)
    assert frames[-1] is None
    # the 3 s idle timeout, with room for a loaded machine above it
    assert 2.5 < time.monotonic() - start_time < 30


# ---------------------------------------------------------------------------------------------
# zel-gate serve: its listeners offer HTTP/2 as their bindings say.

def test_serve_offers_h2_on_tls_and_h2c_where_bound(serve, seed_data_dir):
    from serve_fixture import free_port
    proxy, extra, tls_port = free_port(), free_port(), free_port()
    data_dir = seed_data_dir({"listeners": {"endpoints": [
        {"id": "http", "binding": {"address": f"127.0.0.1:{proxy}"}},
        {"id": "extra", "binding": {"address": f"127.0.0.1:{extra}", "h2c": True}},
        {"id": "https", "binding": {"address": f"127.0.0.1:{tls_port}", "tls": True, "http2": True}},
    ]}})
    server = serve(data_dir=data_dir, proxy_port=proxy)
    results = {}
    for name, args in [
        ("h2c", ["--http2-prior-knowledge", f"http://127.0.0.1:{extra}/"]),
        ("upgrade", ["--http2", f"http://127.0.0.1:{extra}/"]),
        ("plain", ["--http2-prior-knowledge", f"http://127.0.0.1:{proxy}/"]),
        ("tls", ["--http2", "-k", f"https://127.0.0.1:{tls_port}/"]),
    ]:
        out = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code} %{http_version}", *args],
                             capture_output=True, text=True, timeout=30)
        results[name] = out.stdout.rsplit("\n", 1)[-1] if out.returncode == 0 else "failed"
    # No vhost is configured: every listener answers with the pipeline's built-in 404 page.
    assert results["h2c"] == "404 2"
    assert results["upgrade"] == "404 2"
    assert results["tls"] == "404 2"
    # A listener without h2c does not speak HTTP/2: the preface is a bad HTTP/1.1 request.
    assert not results["plain"].endswith(" 2")
    assert server.stop() == 0
