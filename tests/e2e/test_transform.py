"""Body transformation through `zel-gate serve`: an opted-in vhost answers minified bodies under
the "zelgate-" ETag (a gzip origin decoded, error pages too), leaves what it may not touch alone,
answers 502 when the origin body fails or stalls half-way, and counts every run for
GET /api/transform and the status payload."""
import gzip
import hashlib

import httpx
import pytest

from backend_peers import ThreadedListener
from raw_http import request_heads
from serve_fixture import free_port
from test_admin_auth import create_admin, sign_in

JS = b"/* keep */\nfunction add(a,   b) {\n    return a  +  b;   \n}\n"
JS_MINIFIED = b"/* keep */\nfunction add(a, b) {\n return a + b;\n}\n"
CSS = b"body {\n  color : red;\n}\n/* gone */\na :hover { margin: 0 }\n"
CSS_MINIFIED = b"body{color :red;}a :hover{margin:0}"
PAGE = b"<!DOCTYPE html>\n<html><body><!-- prose --><p>Not found</p></body></html>\n"
PAGE_MINIFIED = b"<!DOCTYPE html>\n<html><body><p>Not found</p></body></html>\n"
FAILED = "ZelGate: upstream response body could not be transformed\n"


def head(status, headers, length):
    lines = [f"HTTP/1.1 {status} X"] + [f"{n}: {v}" for n, v in headers]
    if length is not None:
        lines.append(f"Content-Length: {length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


# path -> (what the backend writes, then "keep" (serve the next request), "close" or "stall")
ANSWERS = {
    "/app.js": (head(200, [("Content-Type", "application/javascript"), ("ETag", '"origin"'),
                           ("Vary", "Accept-Encoding, Origin")], len(JS)) + JS, "keep"),
    "/range.js": (head(200, [("Content-Type", "application/javascript")], len(JS)) + JS, "keep"),
    "/style.css": (head(200, [("Content-Type", "text/css"), ("Content-Encoding", "gzip")],
                        len(gzip.compress(CSS))) + gzip.compress(CSS), "keep"),
    "/missing": (head(404, [("Content-Type", "text/html; charset=utf-8")], len(PAGE)) + PAGE, "keep"),
    "/empty": (head(204, [("Content-Type", "text/html")], None), "keep"),
    "/half.js": (head(200, [("Content-Type", "text/javascript")], 4000) + JS, "close"),
    "/stall.js": (head(200, [("Content-Type", "text/javascript")], 4000) + JS, "stall"),
}


class Origin(ThreadedListener):
    """A keep-alive HTTP/1.1 backend answering by path from ANSWERS; it records the request heads."""

    def __init__(self):
        self.heads = []
        super().__init__()

    def _serve(self, conn):
        with conn:
            try:
                for request in request_heads(conn):
                    self.heads.append(request.decode("latin-1"))
                    path = request.split(b" ", 2)[1].decode()
                    data, then = ANSWERS[path]
                    conn.sendall(data)
                    if then == "close":
                        return
                    if then == "stall":
                        # Holds the connection until the proxy gives up on it.
                        while conn.recv(65536):
                            pass
                        return
            except OSError:
                return



def document(proxy_port, origin_port):
    listener = {"id": "http", "name": "HTTP", "scope": "internal", "enabled": True,
                "binding": {"address": f"127.0.0.1:{proxy_port}", "tls": False, "http2": False, "h2c": False,
                            "http3": None}}
    vhost = {"id": "app", "frontend": {"hosts": ["app.test"], "listener_ids": ["http"]},
             "backends": [{"id": "b1", "url": f"http://127.0.0.1:{origin_port}", "allow_private": True}],
             "load_balancing": {"health_check": {"mode": "off"}, "slow_start_seconds": 0},
             "routes": [{"id": "root"}], "transform": {"enabled": True},
             "proxy_timeouts": {"read_timeout_seconds": 1}}
    return {"listeners": {"endpoints": [listener]}, "vhosts": [vhost], "transform": {"enabled": True, "html": True}}


@pytest.fixture
def gate(serve, seed_data_dir):
    origin = Origin()
    port = free_port()
    server = serve(data_dir=seed_data_dir(document(port, origin.port)), proxy_port=port,
                   env={"ZEL_GATE_LOG": "warn,zel_gate::proxy=debug"})
    yield server, origin
    origin.close()


def etag_of(body):
    return '"zelgate-' + hashlib.sha256(body).hexdigest() + '"'


def test_transformed_answers_failures_and_counters(gate):
    server, origin = gate
    with httpx.Client(base_url=server.proxy(), timeout=15,
                      headers={"host": "app.test", "accept-encoding": "identity"}) as c:
        js = c.get("/app.js")
        assert js.status_code == 200
        assert js.content == JS_MINIFIED
        assert js.headers["etag"] == etag_of(JS_MINIFIED)
        assert js.headers["content-length"] == str(len(JS_MINIFIED))
        assert js.headers.get_list("vary") == ["Origin"], "accept-encoding leaves the Vary list"

        # A request with Range is passed through untouched and not counted.
        ranged = c.get("/range.js", headers={"range": "bytes=0-3"})
        assert ranged.content == JS and "etag" not in ranged.headers

        css = c.get("/style.css")
        assert css.content == CSS_MINIFIED, "the gzip origin is decoded, then minified"
        assert "content-encoding" not in css.headers
        assert css.headers["etag"] == etag_of(CSS_MINIFIED)

        missing = c.get("/missing")
        assert (missing.status_code, missing.content) == (404, PAGE_MINIFIED)
        assert missing.headers["etag"] == etag_of(PAGE_MINIFIED)

        empty = c.get("/empty")
        assert empty.status_code == 204 and "etag" not in empty.headers

        for path in ("/half.js", "/stall.js"):
            failed = c.get(path)
            assert (failed.status_code, failed.text) == (502, FAILED), path
            assert failed.headers["cache-control"] == "no-store"

    assert all("accept-encoding" not in h.lower() for h in origin.heads), "the backend is asked for identity"

    admin = httpx.Client(timeout=20)
    create_admin(server, admin)
    sign_in(server, admin)
    metrics = admin.get(server.admin("/api/transform")).json()["metrics"]
    expected = {
        "examined": 6, "applied": 3, "skipped": 1, "errors": 2, "cache_hits": 0,
        "original_bytes": len(JS) + len(CSS) + len(PAGE),
        "transformed_bytes": len(JS_MINIFIED) + len(CSS_MINIFIED) + len(PAGE_MINIFIED),
        "saved_bytes": len(JS) + len(CSS) + len(PAGE) - len(JS_MINIFIED) - len(CSS_MINIFIED) - len(PAGE_MINIFIED),
        "by_kind": {"css": 1, "html": 1, "javascript": 1},
        "reasons": {"body_error": 2, "status_ineligible": 1},
    }
    total = metrics["total"]
    assert total.pop("duration_us") > 0
    assert total == expected
    [scope] = metrics["scopes"]
    assert scope["vhost"] == "app"
    assert {k: v for k, v in scope.items() if k not in ("vhost", "duration_us")} == expected
    status = admin.get(server.admin("/api/status")).json()["transform_metrics"]
    assert status["examined"] == 6 and status["errors"] == 2
    admin.close()

    server.stop()
    failures = [line for line in server.stderr.splitlines() if "static response transformation failed" in line]
    assert len(failures) == 2, server.stderr
    assert all("error=collect static response for transformation" in line for line in failures)
