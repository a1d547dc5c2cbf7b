"""Requests `zel-gate serve` answers itself: redirect hosts, 404 hosts, the direct-IP,
unknown-host and response pages, the welcome page, and custom error pages in place of error
answers, checked with real clients over HTTP/1.1 and HTTP/2 (h2c)."""
import http.server
import subprocess
import threading

import httpx
import pytest

from polling import wait_for
from serve_fixture import free_port

WELCOME_TITLE = "<title>ZelGate</title>"
NOT_FOUND_TITLE = "<title>404 - Not found - ZelGate</title>"
UNAVAILABLE_TITLE = "<title>503 - Service unavailable - ZelGate</title>"


class BackendHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # "/slow" says when it has arrived and answers once released (or after 20 s), so a test knows
    # the request is held without guessing how long the way there takes.
    slow_arrived = threading.Event()
    slow_release = threading.Event()

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        data = body.encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_GET(self):
        if self.path.startswith("/slow"):
            BackendHandler.slow_arrived.set()
            BackendHandler.slow_release.wait(20)
            self.answer(200, "slow")
        elif self.path.startswith("/missing"):
            self.answer(404, "backend missing", [("set-cookie", "sid=1")])
        elif self.path.startswith("/denied"):
            self.answer(401, "backend denied", [("www-authenticate", 'Basic realm="app"'), ("set-cookie", "sid=2"),
                                                ("location", "/login")])
        else:
            self.answer(200, "backend ok")

    do_HEAD = do_GET


@pytest.fixture
def backend():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), BackendHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


def page(kind, status=None, html=""):
    out = {"kind": kind, "html": html}
    if status is not None:
        out["status"] = status
    return out


def document(proxy, h2c, backend_port, closed_port=None):
    closed_port = closed_port or free_port()

    def vhost(id, hosts, listeners, **extra):
        return {"id": id, "frontend": {"hosts": hosts, "listener_ids": listeners},
                "backends": [{"id": "b1", "url": f"http://127.0.0.1:{backend_port}", "allow_private": True}],
                "load_balancing": {"health_check": {"mode": "off"}}, **extra}

    return {
        "listeners": {"endpoints": [
            {"id": "http", "binding": {"address": f"127.0.0.1:{proxy}"}},
            {"id": "h2c", "binding": {"address": f"127.0.0.1:{h2c}", "h2c": True}},
        ]},
        "vhosts": [
            vhost("app", ["app.test"], ["http", "h2c"], pages={"errors": {
                "404": page("html", 200, "<p>app page</p>"), "401": page("html", None, "<p>sign in</p>")}}),
            vhost("site", ["site.test"], ["http", "h2c"], pages={"response": page("html", None, "<p>site</p>")}),
            vhost("www", ["www.app.test"], ["http"], pages={"response": page("html", None, "<p>www</p>")}),
            vhost("shopvh", ["a.shop.test"], ["http"]),
            dict(vhost("down", ["down.test"], ["http"]),
                 backends=[{"id": "gone", "url": f"http://127.0.0.1:{closed_port}", "allow_private": True}]),
        ],
        "redirects": [
            {"id": "old", "http2_enabled": False, "frontend": {"hosts": ["old.test"], "listener_ids": ["http", "h2c"]},
             "rules": [
                 {"id": "docs", "path_prefix": "/docs", "target_type": "url", "target": "https://new.test/manual?v=2#top",
                  "path_mode": "strip_prefix", "status_code": 301, "cache_seconds": 300},
                 {"id": "exact", "match_type": "exact", "path_prefix": "/about", "target_type": "host",
                  "target": "New.Test:8443", "target_scheme": "https", "query_mode": "drop", "status_code": 303},
                 {"id": "all", "target_type": "path", "target": "/moved", "path_mode": "replace", "status_code": 302},
             ]},
            {"id": "open", "frontend": {"hosts": ["open.test"], "listener_ids": ["http", "h2c"]},
             "rules": [{"id": "all", "target_type": "host", "target": "elsewhere.test", "status_code": 307}]},
            {"id": "secure", "frontend": {"hosts": ["*.app.test"], "listener_ids": ["http"]},
             "rules": [{"id": "tls", "source_scheme": "https", "target_type": "host", "target": "app.test"}]},
        ],
        "not_found_hosts": [
            {"id": "gone", "http2_enabled": False, "frontend": {"hosts": ["gone.test"], "listener_ids": ["http", "h2c"]},
             "page": page("builtin", 503)},
            {"id": "welcome", "frontend": {"hosts": ["welcome.test"], "listener_ids": ["http", "h2c"]}},
            {"id": "empty", "frontend": {"hosts": ["empty.test"], "listener_ids": ["http"]}, "page": page("empty")},
            {"id": "html", "frontend": {"hosts": ["html.test"], "listener_ids": ["http", "h2c"]},
             "page": page("html", 403, "<h1>closed</h1>")},
            {"id": "shop", "frontend": {"hosts": ["*.shop.test"], "listener_ids": ["http"]}},
        ],
        "pages": {
            "direct_ip": page("html", None, "<p>direct</p>"),
            "unknown_host": page("html", None, "<p>who?</p>"),
            "errors": {"503": page("html", None, "<p>busy</p>"), "404": page("html", None, "<p>global 404</p>")},
        },
    }


@pytest.fixture
def gate(serve, seed_data_dir, backend):
    proxy, h2c = free_port(), free_port()
    server = serve(data_dir=seed_data_dir(document(proxy, h2c, backend)), proxy_port=proxy)
    server.h2c_port = h2c
    yield server
    assert server.stop() == 0, server.stderr


def get(server, host, path="/", method="GET"):
    with httpx.Client(timeout=10) as client:
        return client.request(method, server.proxy(path), headers={"host": host})


def curl_h2(port, host, path="/", extra=()):
    """One HTTP/2 prior-knowledge request by curl: (status, headers dict, body)."""
    out = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "-D", "-", "--resolve", f"{host}:{port}:127.0.0.1",
                          *extra, f"http://{host}:{port}{path}"], capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    assert lines[0].startswith("HTTP/2 "), lines[0]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


@pytest.mark.parametrize("host, path, status, location, cache_control", [
    ("old.test", "/docs/a/b?q=1", 301, "https://new.test/manual/a/b?v=2&q=1#top", "public, max-age=300"),
    ("old.test", "/docs", 301, "https://new.test/manual?v=2#top", "public, max-age=300"),
    ("old.test", "/about?x=1", 303, "https://New.Test:8443/about", "no-store"),
    ("old.test", "/about/more", 302, "http://old.test:{port}/moved", "no-store"),
    ("old.test", "/anything?keep=1", 302, "http://old.test:{port}/moved?keep=1", "no-store"),
    ("open.test", "/x/y/?z", 307, "http://elsewhere.test/x/y/?z", "no-store"),
])
def test_redirect_rules(gate, host, path, status, location, cache_control):
    for method in ("GET", "HEAD", "POST"):
        r = get(gate, f"{host}:{gate.proxy_port}", path, method)
        assert r.status_code == status, (method, r.text)
        assert r.headers["location"] == location.format(port=gate.proxy_port)
        assert r.headers["cache-control"] == cache_control
        assert r.content == b""
        if method != "HEAD":
            assert r.headers["content-length"] == "0"


def test_https_only_rule_lets_cleartext_reach_the_vhost(gate):
    r = get(gate, "www.app.test", "/a")
    assert (r.status_code, r.text) == (200, "<p>www</p>")
    assert "location" not in r.headers


@pytest.mark.parametrize("host, status, content_type, body", [
    ("gone.test", 503, "text/html; charset=utf-8", UNAVAILABLE_TITLE),
    ("welcome.test", 404, "text/html; charset=utf-8", WELCOME_TITLE),
    ("empty.test", 404, "text/plain; charset=utf-8", ""),
    ("html.test", 403, "text/html; charset=utf-8", "<h1>closed</h1>"),
    # The wildcard 404 host answers ahead of the vhost for a.shop.test.
    ("a.shop.test", 404, "text/html; charset=utf-8", WELCOME_TITLE),
])
def test_not_found_hosts(gate, host, status, content_type, body):
    r = get(gate, host, "/any/path?q=1")
    assert r.status_code == status
    assert r.headers["content-type"] == content_type
    assert (body in r.text) if body else r.text == ""
    assert r.headers["content-length"] == str(len(r.content))
    # A 404 host's answer leaves without cache headers.
    assert "cache-control" not in r.headers
    # A custom error page never replaces it (the document has one for 503 and 404).
    assert "<p>busy</p>" not in r.text and "<p>global 404</p>" not in r.text

    head = get(gate, host, "/x", "HEAD")
    assert head.status_code == status
    assert head.content == b""
    assert head.headers["content-length"] == str(len(r.content))

    post = get(gate, host, "/x", "POST")
    assert post.status_code == 405
    assert post.headers["allow"] == "GET, HEAD"
    assert "content-type" not in post.headers
    assert post.content == b""


def test_http2_is_refused_where_switched_off(gate):
    for host in ("gone.test", "old.test"):
        status, headers, body = curl_h2(gate.h2c_port, host)
        assert status == 421, host
        assert body == b"ZelGate: HTTP/2 is disabled for this vhost\n"
        assert headers["content-type"] == "text/plain; charset=utf-8"
        assert headers["cache-control"] == "no-store"
        # The same hosts answer HTTP/1.1 on the same h2c listener.
        with httpx.Client(timeout=10) as client:
            r = client.get(f"http://127.0.0.1:{gate.h2c_port}/", headers={"host": host})
        assert r.status_code in (302, 503), host

    status, headers, body = curl_h2(gate.h2c_port, "html.test")
    assert (status, body) == (403, b"<h1>closed</h1>")
    assert headers["content-length"] == "15"
    status, headers, body = curl_h2(gate.h2c_port, "open.test", "/p?q")
    assert status == 307
    assert headers["location"] == "http://elsewhere.test/p?q"
    status, _, body = curl_h2(gate.h2c_port, "site.test", "/deep")
    assert (status, body) == (200, b"<p>site</p>")


def test_direct_ip_unknown_host_and_response_pages(gate):
    port = gate.proxy_port
    cases = [
        (f"127.0.0.1:{port}", 200, "<p>direct</p>"),
        ("127.0.0.1", 200, "<p>direct</p>"),
        (f"[::1]:{port}", 200, "<p>direct</p>"),
        (f"localhost:{port}", 404, "<p>who?</p>"),
        ("unknown.test", 404, "<p>who?</p>"),
        ("site.test", 200, "<p>site</p>"),
    ]
    for host, status, body in cases:
        for path in ("/", "/deep/path?q=1", "/missing"):
            r = get(gate, host, path)
            assert (r.status_code, r.text) == (status, body), (host, path)
            assert r.headers["cache-control"] == "no-store"
            assert r.headers["x-content-type-options"] == "nosniff"
    post = get(gate, "site.test", "/form", "POST")
    assert post.status_code == 405
    assert post.headers["allow"] == "GET, HEAD"
    head = get(gate, "site.test", "/", "HEAD")
    assert (head.status_code, head.content, head.headers["content-length"]) == (200, b"", "11")


def test_welcome_page_leaves_without_decoration(serve):
    # A fresh data directory serves the welcome page for direct-IP and unknown hosts.
    server = serve()
    with httpx.Client(timeout=10) as client:
        direct = client.get(server.proxy("/"))
        unknown = client.get(server.proxy("/x"), headers={"host": "nobody.test"})
    assert direct.status_code == 200
    assert unknown.status_code == 404
    for r in (direct, unknown):
        assert WELCOME_TITLE in r.text
        assert r.headers["content-type"] == "text/html; charset=utf-8"
        assert r.headers["cache-control"] == "no-store"
        assert r.headers["content-length"] == str(len(r.content))
        for name in ("server", "x-content-type-options", "alt-svc", "x-zelgate-request-id", "vary",
                     "strict-transport-security", "x-frame-options"):
            assert name not in r.headers, name
    assert server.stop() == 0


def test_backend_errors_take_the_custom_pages(gate):
    # A backend 404 becomes the vhost's 200 page.
    r = get(gate, "app.test", "/missing")
    assert (r.status_code, r.text) == (200, "<p>app page</p>")
    assert "set-cookie" not in r.headers
    assert r.headers["cache-control"] == "no-store"
    # A backend 401 takes the vhost's page and keeps its challenge, but not its cookie or location.
    r = get(gate, "app.test", "/denied")
    assert (r.status_code, r.text) == (401, "<p>sign in</p>")
    assert r.headers["www-authenticate"] == 'Basic realm="app"'
    assert "set-cookie" not in r.headers
    assert "location" not in r.headers
    # An ordinary answer passes.
    assert get(gate, "app.test", "/fine").text == "backend ok"


def test_proxy_errors_take_the_document_page(gate):
    # No backend listens behind down.test: the proxy's own 503 takes the document's page and keeps
    # its retry-after.
    r = get(gate, "down.test", "/x")
    assert (r.status_code, r.text) == (503, "<p>busy</p>")
    assert r.headers["cache-control"] == "no-store"
    assert r.headers["retry-after"] == "1"


def test_inflight_refusal_takes_the_document_page(serve, seed_data_dir, backend):
    proxy, h2c = free_port(), free_port()
    server = serve(data_dir=seed_data_dir(document(proxy, h2c, backend)), proxy_port=proxy,
                   args=["--max-inflight", "1"])
    # A slow backend answer holds the only permit until the backend is told to answer.
    BackendHandler.slow_arrived.clear()
    BackendHandler.slow_release.clear()
    holder = threading.Thread(target=get, args=(server, "app.test", "/slow"))
    holder.start()
    try:
        assert BackendHandler.slow_arrived.wait(20), "the slow request did not reach the backend"
        refused = get(server, "site.test", "/")
        assert refused.status_code == 503, "the slow request did not hold the permit"
        assert refused.text == "<p>busy</p>"
        assert refused.headers["cache-control"] == "no-store"
    finally:
        BackendHandler.slow_release.set()
        holder.join(timeout=20)
    # The permit is released just after the slow answer's last byte went out, so the next request
    # may still meet it for a moment.
    assert wait_for(lambda: get(server, "site.test", "/").text == "<p>site</p>")
    assert server.stop() == 0
