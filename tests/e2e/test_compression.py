"""Response compression through `zel-gate serve`: real files from a Python backend leave in the
coding the client prefers (curl --compressed, raw bytes decoded with zlib, brotli and zstandard),
over HTTP/1.1, HTTP/2 and close-delimited HTTP/1.0; streams arrive as the backend sends them; a
backend failure half-way shows as a broken transfer; each refusal of the policy holds; the
counters follow; a minified answer is compressed after minification."""
import socket
import subprocess
import threading
import time
import zlib

import brotli
import httpx
import pytest
import zstandard

from backend_peers import ThreadedListener
from raw_http import request_heads
from serve_fixture import free_port

JQUERY = open("/usr/share/javascript/jquery/jquery.js", "rb").read()
BOOTSTRAP = open("/usr/share/javascript/bootstrap5/css/bootstrap.css", "rb").read()
ISO = open("/usr/share/iso-codes/json/iso_3166-1.json", "rb").read()
PNG_LIKE = bytes(range(256)) * 8
CODINGS = ("gzip", "deflate", "br", "zstd")
LOCKSTEP_CHUNKS = 6
PACED_CHUNKS = 6


def head(status, headers, length=None, chunked=False):
    lines = [f"HTTP/1.1 {status} X"] + [f"{n}: {v}" for n, v in headers]
    if length is not None:
        lines.append(f"Content-Length: {length}")
    if chunked:
        lines.append("Transfer-Encoding: chunked")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


def line(i):
    return f"line {i}: ".encode() + b"the quick brown fox jumps over the lazy dog " * 8 + b"\n"


def static(content_type, body, extra=()):
    return head(200, [("Content-Type", content_type), *extra], len(body)) + body


STATIC = {
    "/jquery.js": static("application/javascript", JQUERY,
                         [("ETag", '"j1"'), ("Accept-Ranges", "bytes"), ("Vary", "Origin")]),
    "/bootstrap.css": static("text/css", BOOTSTRAP),
    "/iso.json": static("application/json", ISO),
    "/image.png": static("image/png", PNG_LIKE),
    "/events": static("text/event-stream", JQUERY[:4096]),
    "/cookie.js": static("application/javascript", JQUERY[:4096], [("Set-Cookie", "a=b")]),
    "/small.txt": static("text/plain", JQUERY[:1023]),
    "/exact.txt": static("text/plain", JQUERY[:1024]),
    "/empty": head(204, [("Content-Type", "text/html")]),
}


class Origin(ThreadedListener):
    """A keep-alive HTTP/1.1 backend: real files by path, and chunked streams: /lockstep sends
    each next chunk only once the test released it, /paced one every 0.4 s, /reset a few chunks
    then a TCP reset."""

    def __init__(self):
        self.release = threading.Semaphore(0)
        super().__init__()

    def _serve(self, conn):
        with conn:
            try:
                for request in request_heads(conn):
                    method, path = request.split(b" ", 2)[:2]
                    path = path.decode()
                    if path in STATIC:
                        answer = STATIC[path]
                        if method == b"HEAD":
                            answer = answer.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"
                        conn.sendall(answer)
                    elif path == "/lockstep":
                        conn.sendall(head(200, [("Content-Type", "text/plain")], chunked=True) + chunk(line(0)))
                        for i in range(1, LOCKSTEP_CHUNKS):
                            if not self.release.acquire(timeout=10):
                                return
                            conn.sendall(chunk(line(i)))
                        conn.sendall(b"0\r\n\r\n")
                    elif path == "/paced":
                        conn.sendall(head(200, [("Content-Type", "text/plain")], chunked=True))
                        for i in range(PACED_CHUNKS):
                            conn.sendall(chunk(line(i)))
                            time.sleep(0.4)
                        conn.sendall(b"0\r\n\r\n")
                    elif path == "/reset":
                        conn.sendall(head(200, [("Content-Type", "text/plain")], chunked=True) +
                                     chunk(JQUERY[:20000]) + chunk(JQUERY[20000:40000]))
                        time.sleep(0.3)
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                        return
                    else:
                        conn.sendall(head(404, [], 0))
            except OSError:
                return


def document(proxy_port, origin_port, exporter_port, codings=CODINGS):
    listener = {"id": "http", "name": "HTTP", "scope": "internal", "enabled": True,
                "binding": {"address": f"127.0.0.1:{proxy_port}", "tls": False, "http2": False, "h2c": True,
                            "http3": None}}

    def vhost(id, host, **extra):
        return {"id": id, "frontend": {"hosts": [host], "listener_ids": ["http"]},
                "backends": [{"id": "b1", "url": f"http://127.0.0.1:{origin_port}", "allow_private": True}],
                "load_balancing": {"health_check": {"mode": "off"}, "slow_start_seconds": 0},
                "routes": [{"id": "root"}], "proxy_timeouts": {"read_timeout_seconds": 1}, **extra}

    return {"listeners": {"endpoints": [listener]},
            "vhosts": [vhost("app", "app.test"), vhost("mini", "mini.test", transform={"enabled": True})],
            "transform": {"enabled": True},
            "compression": {c: c in codings for c in CODINGS},
            "prometheus": {"enabled": True, "listen": f"127.0.0.1:{exporter_port}"}}


@pytest.fixture
def gate(serve, seed_data_dir):
    def start(codings=CODINGS):
        origin = Origin()
        port, exporter = free_port(), free_port()
        server = serve(data_dir=seed_data_dir(document(port, origin.port, exporter, codings)), proxy_port=port)
        server.exporter = exporter
        started.append(origin)
        return server, origin

    started = []
    yield start
    for origin in started:
        origin.close()


def decoder(coding):
    """A streaming decoder: feed(bytes) -> the bytes decoded so far."""
    if coding in ("gzip", "deflate"):
        d = zlib.decompressobj(wbits=31 if coding == "gzip" else 15)
        return d.decompress
    if coding == "br":
        return brotli.Decompressor().process
    if coding == "zstd":
        return zstandard.ZstdDecompressor().decompressobj().decompress
    return lambda data: data


def decode(coding, data):
    if coding == "gzip":
        return zlib.decompress(data, wbits=31)
    if coding == "deflate":
        return zlib.decompress(data)  # the zlib format, header and Adler-32 checked
    if coding == "br":
        return brotli.decompress(data)
    if coding == "zstd":
        return zstandard.ZstdDecompressor().decompressobj().decompress(data)
    return data


def fetch_raw(client, path, coding, host="app.test", **kwargs):
    """(response, raw body bytes) of a GET with Accept-Encoding `coding`."""
    with client.stream("GET", path, headers={"host": host, "accept-encoding": coding, **kwargs}) as r:
        return r, b"".join(r.iter_raw())


def counters(server):
    text = httpx.get(f"http://127.0.0.1:{server.exporter}/metrics", timeout=15).text
    out = {}
    for row in text.splitlines():
        for coding in CODINGS:
            if row.startswith(f"zel_gate_compression_{coding}_total "):
                out[coding] = int(float(row.split(" ")[1]))
    return out


@pytest.mark.parametrize("coding", CODINGS)
def test_each_coding_alone_with_curl(gate, tmp_path, coding):
    server, _ = gate(codings=(coding,))
    for path, body in (("/jquery.js", JQUERY), ("/bootstrap.css", BOOTSTRAP), ("/iso.json", ISO)):
        out, heads = tmp_path / "body", tmp_path / "heads"
        done = subprocess.run(["curl", "-sS", "--compressed", "-H", "Host: app.test", "-o", str(out),
                               "-D", str(heads), server.proxy(path)], capture_output=True, timeout=30)
        assert done.returncode == 0, done.stderr
        assert out.read_bytes() == body, path
        assert f"content-encoding: {coding}" in heads.read_text().lower()
    with httpx.Client(base_url=server.proxy(), timeout=15) as c:
        r, raw = fetch_raw(c, "/jquery.js", "gzip, deflate, br, zstd")
        assert r.headers["content-encoding"] == coding
        assert len(raw) < len(JQUERY) // 2
        assert decode(coding, raw) == JQUERY
    assert counters(server)[coding] == 4


def test_headers_choice_and_counters_over_http1_and_http2(gate):
    server, _ = gate()
    sent = {c: 0 for c in CODINGS}
    for http2 in (False, True):
        with httpx.Client(base_url=server.proxy(), timeout=15, http1=not http2, http2=http2) as c:
            for accept, chosen in (("gzip", "gzip"), ("deflate", "deflate"), ("br", "br"), ("zstd", "zstd"),
                                   ("gzip, deflate, br, zstd", "zstd"), ("gzip;q=1, br;q=0.9", "gzip"),
                                   ("x-gzip, identity;q=0.5", "gzip")):
                r, raw = fetch_raw(c, "/jquery.js", accept)
                assert r.http_version == ("HTTP/2" if http2 else "HTTP/1.1")
                assert r.headers["content-encoding"] == chosen, accept
                assert decode(chosen, raw) == JQUERY
                assert "content-length" not in r.headers and "accept-ranges" not in r.headers
                assert r.headers["etag"] == 'W/"j1"'
                assert [v.strip().lower() for v in ",".join(r.headers.get_list("vary")).split(",")] == \
                    ["origin", "accept-encoding"]
                sent[chosen] += 1
            # No acceptable coding: sent as it is, with the vary value all the same.
            for accept in ("identity", "*", "compress"):
                r, raw = fetch_raw(c, "/jquery.js", accept)
                assert "content-encoding" not in r.headers and raw == JQUERY
                assert r.headers["etag"] == '"j1"' and r.headers["content-length"] == str(len(JQUERY))
                assert "accept-encoding" in r.headers["vary"].lower()
    assert counters(server) == sent


def test_each_refusal_sends_the_body_as_it_is(gate):
    server, _ = gate()
    with httpx.Client(base_url=server.proxy(), timeout=15) as c:
        for name, method, path, extra, body in (
                ("HEAD", "HEAD", "/jquery.js", {}, b""),
                ("204", "GET", "/empty", {}, b""),
                ("Range", "GET", "/jquery.js", {"range": "bytes=0-9"}, JQUERY),
                ("Cookie", "GET", "/jquery.js", {"cookie": "a=b"}, JQUERY),
                ("set-cookie", "GET", "/cookie.js", {}, JQUERY[:4096]),
                ("image/png", "GET", "/image.png", {}, PNG_LIKE),
                ("text/event-stream", "GET", "/events", {}, JQUERY[:4096]),
                ("min_bytes - 1", "GET", "/small.txt", {}, JQUERY[:1023])):
            c.cookies.clear()  # the set-cookie answer would give every later request a cookie
            r = c.request(method, path, headers={"host": "app.test", "accept-encoding": "gzip, br", **extra})
            assert r.status_code in (200, 204), name
            assert "content-encoding" not in r.headers, name
            assert r.content == body, name
            if name == "HEAD":
                assert r.headers["content-length"] == str(len(JQUERY))
        c.cookies.clear()
        r, raw = fetch_raw(c, "/exact.txt", "gzip")
        assert r.headers["content-encoding"] == "gzip" and decode("gzip", raw) == JQUERY[:1024], \
            "a body of exactly min_bytes is compressed"
    assert counters(server) == {"gzip": 1, "deflate": 0, "br": 0, "zstd": 0}


@pytest.mark.parametrize("coding", CODINGS)
def test_a_stream_arrives_as_the_backend_sends_it(gate, coding):
    server, origin = gate()
    # The backend sends each next chunk only after the client decoded the last one: an encoder
    # that held output back would leave both waiting until the read timeout.
    with httpx.Client(base_url=server.proxy(), timeout=httpx.Timeout(5.0)) as c:
        with c.stream("GET", "/lockstep", headers={"host": "app.test", "accept-encoding": coding}) as r:
            assert r.headers["content-encoding"] == coding
            feed = decoder(coding)
            decoded = b""
            expected = 0
            for raw in r.iter_raw():
                decoded += feed(raw)
                while expected < LOCKSTEP_CHUNKS and decoded == b"".join(line(i) for i in range(expected + 1)):
                    expected += 1
                    if expected < LOCKSTEP_CHUNKS:
                        origin.release.release()
            assert decoded == b"".join(line(i) for i in range(LOCKSTEP_CHUNKS))
        # A backend sending every 0.4 s keeps the answer alive under a 1 s body idle timeout.
        r, raw = fetch_raw(c, "/paced", coding)
        assert r.status_code == 200
        assert decode(coding, raw) == b"".join(line(i) for i in range(PACED_CHUNKS))


def test_http2_with_nghttp(gate, tmp_path):
    server, _ = gate()
    for coding in CODINGS:
        done = subprocess.run(["nghttp", "-H", ":authority: app.test", "-H", f"accept-encoding: {coding}",
                               server.proxy("/bootstrap.css")], capture_output=True, timeout=30)
        assert done.returncode == 0, done.stderr
        # nghttp decodes gzip itself; the other codings arrive as sent.
        body = done.stdout if done.stdout == BOOTSTRAP else decode(coding, done.stdout)
        assert body == BOOTSTRAP, coding
        verbose = subprocess.run(["nghttp", "-nv", "-H", ":authority: app.test", "-H", f"accept-encoding: {coding}",
                                  server.proxy("/bootstrap.css")], capture_output=True, timeout=30)
        assert f"content-encoding: {coding}\n" in verbose.stdout.decode(), coding


def http10(port, path, coding, timeout=10):
    """A close-delimited HTTP/1.0 exchange: (head, body, how it ended: "close" or "reset")."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: app.test\r\nAccept-Encoding: {coding}\r\n\r\n".encode())
        data = b""
        ended = "close"
        while True:
            try:
                part = s.recv(65536)
            except ConnectionResetError:
                ended = "reset"
                break
            if not part:
                break
            data += part
        head, _, body = data.partition(b"\r\n\r\n")
        return head.decode(), body, ended


def test_close_delimited_http10(gate):
    server, _ = gate()
    for coding in CODINGS:
        head, body, ended = http10(server.proxy_port, "/jquery.js", coding)
        assert head.startswith("HTTP/1.0 200") or head.startswith("HTTP/1.1 200"), head
        assert f"content-encoding: {coding}" in head.lower()
        assert "content-length" not in head.lower() and "transfer-encoding" not in head.lower()
        assert ended == "close"
        assert decode(coding, body) == JQUERY
    # A failure half-way ends the answer with a reset, never with the clean close that would
    # look like its end.
    head, body, ended = http10(server.proxy_port, "/reset", "gzip")
    assert "content-encoding: gzip" in head.lower()
    assert ended == "reset"


def test_a_backend_reset_half_way_shows_as_a_broken_transfer(gate):
    server, _ = gate()
    for coding in CODINGS:
        done = subprocess.run(["curl", "-sS", "--compressed", "-H", "Host: app.test", "-H",
                               f"Accept-Encoding: {coding}", "-o", "/dev/null", server.proxy("/reset")],
                              capture_output=True, timeout=30)
        assert done.returncode != 0, f"{coding}: curl saw a complete transfer"
    with httpx.Client(base_url=server.proxy(), timeout=15, http1=False, http2=True) as c:
        with pytest.raises(httpx.RemoteProtocolError):
            fetch_raw(c, "/reset", "br")


def test_a_minified_answer_is_compressed_after_minification(gate):
    server, _ = gate()
    with httpx.Client(base_url=server.proxy(), timeout=15) as c:
        plain = c.get("/jquery.js", headers={"host": "mini.test", "accept-encoding": "identity"})
        assert plain.status_code == 200 and len(plain.content) < len(JQUERY), "minified"
        for coding in CODINGS:
            r, raw = fetch_raw(c, "/jquery.js", coding, host="mini.test")
            assert r.headers["content-encoding"] == coding
            assert decode(coding, raw) == plain.content
            assert r.headers["etag"] == "W/" + plain.headers["etag"]
