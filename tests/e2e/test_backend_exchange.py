"""Requests through `zel-gate serve` to scripted backends and back: the upstream request as the
backend sees it, the answers to backend failures, retries, affinity and active health checks."""
import concurrent.futures
import json
import signal
import ssl
import subprocess
import socket
import threading
import time

import httpx
import pytest

from backend_peers import Backend, ThreadedListener, response
from polling import wait_for
from serve_fixture import free_port


def listener(port):
    return {"id": "http", "name": "HTTP", "scope": "internal", "enabled": True,
            "binding": {"address": f"127.0.0.1:{port}", "tls": False, "http2": False, "h2c": False, "http3": None}}


def member(backend_or_url, id_, **extra):
    url = backend_or_url if isinstance(backend_or_url, str) else backend_or_url.url
    return {"id": id_, "url": url, "allow_private": True, **extra}


def document(port, members, load_balancing=None, routes=None, vhost_extra=None, extra=None):
    lb = {"health_check": {"mode": "off"}, "slow_start_seconds": 0}
    lb.update(load_balancing or {})
    vhost = {"id": "app", "frontend": {"hosts": ["app.test"], "listener_ids": ["http"]},
             "backends": members, "load_balancing": lb, "routes": routes or [{"id": "root"}]}
    vhost.update(vhost_extra or {})
    doc = {"listeners": {"endpoints": [listener(port)]}, "vhosts": [vhost]}
    doc.update(extra or {})
    return doc


@pytest.fixture
def gate(serve, seed_data_dir):
    """gate(members, **document options) -> a running serve proxying app.test to `members`."""

    count = [0]

    def start(members, args=(), **options):
        port = free_port()
        count[0] += 1
        data_dir = seed_data_dir(document(port, members, **options), name=f"data{count[0]}")
        return serve(data_dir=data_dir, proxy_port=port, args=args)

    return start


@pytest.fixture
def backends():
    started = []

    def make(behaviour=None, name="b"):
        b = Backend(behaviour, name)
        started.append(b)
        return b

    yield make
    for b in started:
        b.close()


def raw_request(port, text, timeout=10):
    """Sends a raw HTTP/1.1 request (Connection: close) and returns the whole answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(text.encode("latin-1"))
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return answer


def client(server, **kwargs):
    return httpx.Client(base_url=server.proxy(), headers={"host": "app.test"}, timeout=15, **kwargs)


class SilentBackend(ThreadedListener):
    """Accepts and reads, never answers (or answers `opening` to the first bytes it reads and
    then goes quiet); notes when the peer closes a connection."""

    def __init__(self, opening=None):
        self.opening = opening
        self.accepted = threading.Event()
        self.closed_at = None
        self.closed = threading.Event()
        super().__init__()

    def _serve(self, conn):
        self.accepted.set()
        conn.settimeout(60)
        try:
            opening = self.opening
            while conn.recv(65536):
                if opening:
                    conn.sendall(opening)
                    opening = None
        except socket.timeout:
            return
        except OSError:
            if self.stopped:
                return
        self.closed_at = time.monotonic()
        self.closed.set()


def test_the_request_reaches_its_member_and_the_answer_comes_back(gate, backends):
    seen_body = b"backend says hi"
    b = backends(lambda r: response(200, seen_body, [("X-Backend", "b"), ("Keep-Alive", "timeout=5"),
                                                   ("Connection", "keep-alive, x-hop"), ("X-Hop", "1"),
                                                   ("X-Rule", "backend")]))
    server = gate([member(b, "b1")],
                  vhost_extra={"headers": {"request": [{"op": "set", "name": "x-rule-req", "value": "vhost"}],
                                           "response": [{"op": "set", "name": "x-rule", "value": "vhost"}]}},
                  routes=[{"id": "root", "headers": {"response": [{"op": "set", "name": "x-rule", "value": "route"}]}}],
                  extra={"headers": {"request": [{"op": "set", "name": "x-rule-req", "value": "global"}],
                                     "response": [{"op": "set", "name": "x-rule", "value": "global"},
                                                  {"op": "set", "name": "x-global", "value": "1"}]}})
    answer = raw_request(server.proxy_port,
                         "GET /a/%7Ex/b?x=%2F&y=a%20b HTTP/1.1\r\nHost: app.test\r\nConnection: close, x-drop\r\n"
                         "X-Drop: secret\r\nKeep-Alive: 5\r\nTE: trailers\r\nX-Keep: kept\r\n\r\n")
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), answer
    assert body == seen_body
    lower = head.decode().lower()
    assert "x-hop:" not in lower and "keep-alive: timeout" not in lower, "hop-by-hop fields of the backend removed"
    assert "x-rule: route" in lower and "x-global: 1" in lower, "route rules run last"
    [seen] = b.requests
    assert seen.target == "/a/%7Ex/b?x=%2F&y=a%20b", "forwarded byte for byte"
    assert seen.header("host") == "app.test", "the client's host is preserved"
    assert seen.header("x-drop") is None and seen.header("keep-alive") is None and seen.header("te") is None
    assert seen.header("x-keep") == "kept"
    assert seen.header("x-rule-req") == "vhost"
    assert seen.header("x-forwarded-for") == "127.0.0.1"


def test_the_access_log_names_the_vhost_route_and_member(gate, backends, tmp_path):
    log = tmp_path / "access.jsonl"
    b = backends()
    server = gate([member(b, "b1")], extra={"logging": {"file": {"enabled": True, "path": str(log)}}})
    with client(server) as c:
        assert c.get("/x").status_code == 200
    assert server.stop() == 0
    [entry] = [json.loads(line) for line in log.read_text().splitlines()]
    assert (entry["vhost"], entry["route"], entry["backend"], entry["upstream_status"], entry["outcome"]) == \
        ("app", "app/main", "b1", 200, "complete")  # the vhost's default route: "root" is the implicit one


def test_rewrites_and_the_members_own_host(gate, backends):
    b = backends()
    server = gate([member(b, "b1", preserve_host=False)],
                  routes=[{"id": "api", "path_prefix": "/api", "rewrite": {"mode": "replace_prefix", "value": "/v2"}},
                          {"id": "root"}])
    with client(server) as c:
        assert c.get("/api/items?q=%2F+a").status_code == 200
        assert c.get("/").status_code == 200
    first, second = b.requests
    assert first.target == "/v2/items?q=%2F+a", "the rewritten path with the client's query unchanged"
    assert first.header("host") == f"127.0.0.1:{b.port}"
    assert second.target == "/"


PAGE_503 = "<title>503 - Service unavailable - ZelGate</title>"
PAGE_504 = "<title>504 - Gateway timeout - ZelGate</title>"

FAILURES = [
    # behaviour, status, the text (502) or the page's title (503, 504), retry-after
    ("refused", 503, PAGE_503, "1"),
    ("garbage", 502, "ZelGate: upstream did not provide a valid HTTP response\n", None),
    ("reset", 502, "ZelGate: upstream did not provide a valid HTTP response\n", None),
    ("slow", 504, PAGE_504, None),
    ("upgrade", 502, "ZelGate: unsolicited upstream upgrade\n", None),
]


@pytest.mark.parametrize("kind,status,text,retry_after", FAILURES, ids=[f[0] for f in FAILURES])
def test_backend_failures_get_the_fixed_answers(gate, backends, kind, status, text, retry_after):
    if kind == "refused":
        target = f"http://127.0.0.1:{free_port()}"
    else:
        behaviours = {
            "garbage": lambda r: b"this is not HTTP at all\r\n\r\n",
            "reset": lambda r: "reset",
            "slow": lambda r: ("delay", 3, response(200)),
            "upgrade": lambda r: b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n",
        }
        target = backends(behaviours[kind]).url
    server = gate([member(target, "b1")], vhost_extra={"proxy_timeouts": {"response_header_timeout_seconds": 1}})
    with client(server) as c:
        r = c.get("/p")
    assert r.status_code == status
    if status == 502:
        assert r.text == text
    else:
        assert text in r.text
    assert r.headers.get("retry-after") == retry_after
    assert r.headers.get("cache-control") == "no-store"


def test_the_serve_wide_upstream_timeout_applies_where_the_vhost_sets_none(gate, backends):
    slow = backends(lambda r: ("delay", 3, response(200)))
    server = gate([member(slow, "b1")], args=["--upstream-timeout-secs", "1"],
                  vhost_extra={"proxy_timeouts": {"response_header_timeout_seconds": None}})
    # The backend would answer 200 after 3 s.
    with client(server) as c:
        assert c.get("/p").status_code == 504


def test_a_backend_that_stalls_in_its_body_is_cut_off_at_the_read_timeout(gate, backends):
    # The head and a tenth of the body, then nothing: the backend keeps the connection open for
    # 30 s, longer than the client waits.
    stalling = backends(lambda r: b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"x" * 10)
    server = gate([member(stalling, "b1")], vhost_extra={"proxy_timeouts": {"read_timeout_seconds": 1}})
    answer = raw_request(server.proxy_port, "GET /big HTTP/1.1\r\nHost: app.test\r\nConnection: close\r\n\r\n",
                         timeout=15)
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    assert b"content-length: 100" in head.lower()
    assert body == b"x" * 10, "the bytes that came in time are passed on, then the connection ends"


def h2c_and_metrics(doc, h2c, exporter):
    """`doc` with a second listener for h2c on port `h2c` and the metrics exporter on `exporter`."""
    doc["listeners"]["endpoints"].append({**listener(h2c), "id": "h2c",
                                          "binding": {**listener(h2c)["binding"], "h2c": True}})
    doc["vhosts"][0]["frontend"]["listener_ids"].append("h2c")
    doc["prometheus"] = {"enabled": True, "listen": f"127.0.0.1:{exporter}"}
    return doc


STALL_TEXT = b"ZelGate: request body timed out\n"
# The member's counters a stalled or broken upload must leave alone.
MEMBER_COUNTERS = ("errors_total", "io_errors_total", "passive_io_errors_total", "read_timeouts_total",
                   "send_timeouts_total", "response_header_timeouts_total")

STALLED_BODIES = [
    # the client's protocol, the request up to where the client stops
    ("http1", b"POST /up HTTP/1.1\r\nHost: app.test\r\nContent-Length: 100\r\n\r\n" + b"x" * 10),
    ("http1", b"POST /up HTTP/1.1\r\nHost: app.test\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n"),
    ("http2", ("POST", [("content-length", "100")], b"x" * 10)),
    ("http2", ("GET", [], b"")),
]
STALLED_IDS = ["http1-length", "http1-chunked", "http2-post", "http2-get-with-body"]


def stalled_answer(protocol, request_part, proxy, h2c):
    """Sends the start of a request and stops: the (status, body) the client then gets."""
    from h2_wire import DataFrame, H2Client, request_headers

    if protocol == "http1":
        with socket.create_connection(("127.0.0.1", proxy), timeout=20) as s:
            s.sendall(request_part)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        head, _, body = answer.partition(b"\r\n\r\n")
        return int(head.split(b" ")[1]), body
    method, fields, data = request_part
    with H2Client(h2c, timeout=20) as c:
        frames = [c.headers(1, request_headers("/up", method=method, authority="app.test", extra=fields),
                            end_stream=False)]
        if data:
            frames.append(DataFrame(1, data))
        c.send(*frames)
        outcome = c.outcome(timeout=20)
    assert outcome[0] == "response", outcome
    return outcome[2], outcome[3]


def member_counters(exporter):
    scraped = httpx.get(f"http://127.0.0.1:{exporter}/metrics", timeout=15).text
    return {c: f'zel_gate_backend_{c}{{vhost="app",backend="b1"}} 0' in scraped for c in MEMBER_COUNTERS}


@pytest.mark.parametrize("protocol,request_part", STALLED_BODIES, ids=STALLED_IDS)
def test_a_request_body_that_stalls_ends_at_the_vhost_send_timeout(serve, seed_data_dir, protocol, request_part):
    silent = SilentBackend()
    try:
        proxy, h2c, exporter = free_port(), free_port(), free_port()
        doc = h2c_and_metrics(document(proxy, [member(f"http://127.0.0.1:{silent.port}", "b1")],
                                       vhost_extra={"proxy_timeouts": {"send_timeout_seconds": 1,
                                                                       "response_header_timeout_seconds": 8}}),
                              h2c, exporter)
        server = serve(data_dir=seed_data_dir(doc), proxy_port=proxy)
        # The answer comes from the send timeout (1 s), not from the member's response deadline
        # (8 s, a 504).
        assert stalled_answer(protocol, request_part, proxy, h2c) == (408, STALL_TEXT)
        assert member_counters(exporter) == dict.fromkeys(MEMBER_COUNTERS, True), "the client's stall is not the member's"
        assert server.stop() == 0
        assert "request handler failed" not in server.stderr
    finally:
        silent.close()


@pytest.mark.parametrize("opening", [None, b"HTTP/1.1 200 OK\r\nX-Started: 1\r\n"], ids=["silent", "answering"])
@pytest.mark.parametrize("protocol,request_part", STALLED_BODIES[:3], ids=STALLED_IDS[:3])
def test_a_stalled_upload_is_the_clients_408_at_the_body_idle_timeout(serve, seed_data_dir, tmp_path, protocol,
                                                                      request_part, opening):
    # The member says nothing, or has begun its answer (a head not yet complete) when the client
    # stops sending; the vhost sets no send timeout, so the serve-wide one applies.
    backend = SilentBackend(opening)
    log = tmp_path / "access.jsonl"
    try:
        proxy, h2c, exporter = free_port(), free_port(), free_port()
        doc = h2c_and_metrics(document(
            proxy, [member(f"http://127.0.0.1:{backend.port}", "b1")],
            load_balancing={"passive_health": {"enabled": True, "fall": 1, "rise": 1}},
            vhost_extra={"proxy_timeouts": {"send_timeout_seconds": None, "response_header_timeout_seconds": 30}},
            extra={"logging": {"file": {"enabled": True, "path": str(log)}}}), h2c, exporter)
        server = serve(data_dir=seed_data_dir(doc), proxy_port=proxy, args=["--body-idle-timeout-secs", "2"])
        assert stalled_answer(protocol, request_part, proxy, h2c) == (408, STALL_TEXT)
        assert member_counters(exporter) == dict.fromkeys(MEMBER_COUNTERS, True)
        assert 'zel_gate_backend_up{vhost="app",backend="b1"} 1' in \
            httpx.get(f"http://127.0.0.1:{exporter}/metrics", timeout=15).text
        assert server.stop() == 0
        [entry] = [json.loads(line) for line in log.read_text().splitlines()]
        assert (entry["status"], entry["outcome"], entry["backend"]) == (408, "body_error", "b1")
        assert entry.get("upstream_error") is None, "the member did nothing wrong"
        assert "upstream did not provide a valid HTTP response" not in server.stderr
    finally:
        backend.close()


def test_a_408_page_takes_the_place_of_the_stall_text(serve, seed_data_dir):
    silent = SilentBackend()
    try:
        proxy = free_port()
        doc = document(proxy, [member(f"http://127.0.0.1:{silent.port}", "b1")],
                       vhost_extra={"proxy_timeouts": {"send_timeout_seconds": None}},
                       extra={"pages": {"errors": {"408": {"kind": "html", "html": "<p>too slow</p>"}}}})
        server = serve(data_dir=seed_data_dir(doc), proxy_port=proxy, args=["--body-idle-timeout-secs", "1"])
        status, body = stalled_answer("http1", STALLED_BODIES[0][1], proxy, None)
        assert status == 408 and b"<p>too slow</p>" in body, body
        assert server.stop() == 0
    finally:
        silent.close()


CUT_UPLOADS = [
    # how the client's upload ends once the member's head has reached it: (the upload's framing
    # and first bytes, what follows the head's arrival): a stall past the body idle timeout, or a
    # framing error
    ("stalled", b"Content-Length: 100\r\n\r\n" + b"x" * 10, b""),
    ("malformed chunk", b"Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n", b"zz\r\n"),
]


@pytest.mark.parametrize("how,upload,after_head", CUT_UPLOADS, ids=[c[0] for c in CUT_UPLOADS])
def test_an_answer_cut_by_the_clients_upload_is_not_the_members_send_error(serve, seed_data_dir, how, upload,
                                                                            after_head):
    # The member answers its head and a little body at once, then waits for the rest of the upload.
    early = SilentBackend(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"y" * 10)
    try:
        proxy, h2c, exporter = free_port(), free_port(), free_port()
        doc = h2c_and_metrics(document(
            proxy, [member(f"http://127.0.0.1:{early.port}", "b1")],
            load_balancing={"passive_health": {"enabled": True, "fall": 1, "rise": 1}},
            vhost_extra={"proxy_timeouts": {"send_timeout_seconds": None}}), h2c, exporter)
        server = serve(data_dir=seed_data_dir(doc), proxy_port=proxy, args=["--body-idle-timeout-secs", "2"])
        with socket.create_connection(("127.0.0.1", proxy), timeout=20) as s:
            s.sendall(b"POST /up HTTP/1.1\r\nHost: app.test\r\n" + upload)
            answer = b""
            while b"\r\n\r\n" not in answer and (chunk := s.recv(65536)):
                answer += chunk
            assert answer.startswith(b"HTTP/1.1 200 "), answer[:200]
            if after_head:
                s.sendall(after_head)
            try:
                while chunk := s.recv(65536):
                    answer += chunk
            except OSError:
                pass
        assert len(answer.partition(b"\r\n\r\n")[2]) < 100000, "the answer was cut"
        assert member_counters(exporter) == dict.fromkeys(MEMBER_COUNTERS, True)
        assert server.stop() == 0
    finally:
        early.close()


def test_a_client_that_resets_its_stream_mid_body_is_not_the_members_fault(serve, seed_data_dir, backends):
    from h2_wire import DataFrame, H2Client, RstStreamFrame

    # The head and a little of a long body, then the member goes quiet (it is still sending, as
    # far as anyone can tell).
    b = backends(lambda r: b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 10)
    proxy, h2c, exporter = free_port(), free_port(), free_port()
    server = serve(data_dir=seed_data_dir(h2c_and_metrics(document(proxy, [member(b, "b1")]), h2c, exporter)),
                   proxy_port=proxy)
    with H2Client(h2c, timeout=10) as c:
        c.request(1, "/body", authority="app.test")
        c.frames_until(lambda f: isinstance(f, DataFrame) and f.stream_id == 1, timeout=10)
        c.send(RstStreamFrame(1, error_code=8))
        # A request after the reset: its answer shows the reset was handled.
        c.request(3, "/next", authority="app.test")
        c.frames_until(lambda f: isinstance(f, DataFrame) and f.stream_id == 3, timeout=10)
    scraped = httpx.get(f"http://127.0.0.1:{exporter}/metrics", timeout=15).text
    for counter in ("errors_total", "io_errors_total", "passive_io_errors_total"):
        assert f'zel_gate_backend_{counter}{{vhost="app",backend="b1"}} 0' in scraped, counter


def test_http10_clients_get_http10_framing_through_the_proxy(gate, backends):
    chunked = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
    b = backends(lambda r: chunked if r.target == "/stream" else response(200, b"sized"))
    server = gate([member(b, "b1")])
    with socket.create_connection(("127.0.0.1", server.proxy_port), timeout=10) as s:
        f = s.makefile("rb")

        def answer():
            status = f.readline()
            headers = {}
            while (line := f.readline()) not in (b"\r\n", b""):
                name, value = line.decode().split(":", 1)
                headers[name.strip().lower()] = value.strip()
            return status, headers

        # A keep-alive answer says so, and the connection carries the next request.
        for _ in range(2):
            s.sendall(b"GET /sized HTTP/1.0\r\nHost: app.test\r\nConnection: keep-alive\r\n\r\n")
            status, headers = answer()
            assert b" 200 " in status
            assert headers.get("connection") == "keep-alive", headers
            assert f.read(int(headers["content-length"])) == b"sized"
        # A body of unknown length cannot be chunked for HTTP/1.0: it ends with the connection.
        s.sendall(b"GET /stream HTTP/1.0\r\nHost: app.test\r\nConnection: keep-alive\r\n\r\n")
        status, headers = answer()
        assert b" 200 " in status
        assert "transfer-encoding" not in headers and headers.get("connection") == "close", headers
        assert f.read() == b"hello"
    assert server.stop() == 0, server.stderr


BAD_UPLOADS = [
    # (what is wrong, the bytes the client sends before it stops or closes)
    ("malformed chunk size", b"Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\nzz\r\n"),
    ("control byte in a chunk extension", b"Transfer-Encoding: chunked\r\n\r\n3;x=\x01\r\nabc\r\n0\r\n\r\n"),
    ("chunk data longer than its size", b"Transfer-Encoding: chunked\r\n\r\n2\r\nabcdef\r\n0\r\n\r\n"),
    ("chunked body cut off", b"Transfer-Encoding: chunked\r\n\r\na\r\n01234"),
    ("length body cut off", b"Content-Length: 1000\r\n\r\n" + b"x" * 100),
]


def test_bad_uploads_never_count_against_the_member(serve, seed_data_dir, backends):
    b = backends()
    proxy, h2c, exporter = free_port(), free_port(), free_port()
    doc = h2c_and_metrics(document(proxy, [member(b, "b1")], load_balancing={
        "passive_health": {"enabled": True, "fall": 1, "rise": 1}}), h2c, exporter)
    server = serve(data_dir=seed_data_dir(doc), proxy_port=proxy)
    for i in range(100):
        _, bad = BAD_UPLOADS[i % len(BAD_UPLOADS)]
        with socket.create_connection(("127.0.0.1", proxy), timeout=10) as s:
            s.sendall(b"POST /up HTTP/1.1\r\nHost: app.test\r\n" + bad)
            if i % 2 == 0:
                # Half wait for the answer; the others close at once.
                s.shutdown(socket.SHUT_WR)
                try:
                    while s.recv(65536):
                        pass
                except OSError:
                    pass
    with client(server) as c:
        assert c.post("/after", content=b"fine").status_code == 200
    scraped = httpx.get(f"http://127.0.0.1:{exporter}/metrics", timeout=15).text
    assert 'zel_gate_backend_up{vhost="app",backend="b1"} 1' in scraped
    for counter in ("errors_total", "io_errors_total", "passive_io_errors_total"):
        assert f'zel_gate_backend_{counter}{{vhost="app",backend="b1"}} 0' in scraped, counter
    assert server.stop() == 0, server.stderr


BAD_CHUNKED = [
    # (what is wrong, the chunked body); each ends as a complete request would, so the answer is
    # the proxy's and not the end of the connection.
    ("chunk size past 64 bits", b"5\r\nhello\r\n" + b"f" * 20 + b"\r\nabc\r\n0\r\n\r\n"),
    ("bare LF after a chunk size", b"5\r\nhello\r\n3\nabc\r\n0\r\n\r\n"),
    ("chunk data longer than its size", b"5\r\nhello\r\n2\r\nabcdef\r\n0\r\n\r\n"),
    ("no CRLF after chunk data", b"5\r\nhello\r\n3\r\nabc0\r\n\r\n"),
    ("a trailer longer than the buffer", b"5\r\nhello\r\n0\r\nx-long: " + b"a" * 100000 + b"\r\n\r\n"),
]


def chunked_upload(port, body):
    """One chunked POST over a raw socket: its status line and body."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"POST /up HTTP/1.1\r\nHost: app.test\r\nTransfer-Encoding: chunked\r\n\r\n" + body)
        answer = b""
        try:
            # Until the answer's declared length has come (the connection may stay open for more).
            while not answer_complete(answer):
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        except OSError:
            pass
    head, _, rest = answer.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), rest


def answer_complete(answer):
    head, found, rest = answer.partition(b"\r\n\r\n")
    if not found:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(rest) >= int(value.strip())
    return rest.endswith(b"\n")


def test_bad_chunked_framing_is_the_clients_400_and_the_member_stays_healthy(serve, seed_data_dir, backends):
    b = backends()
    proxy, h2c, exporter = free_port(), free_port(), free_port()
    doc = h2c_and_metrics(document(proxy, [member(b, "b1")], load_balancing={
        "passive_health": {"enabled": True, "fall": 1, "rise": 1}}), h2c, exporter)
    server = serve(data_dir=seed_data_dir(doc), proxy_port=proxy)
    # Each framing several times: whether the error comes before or after the first data reached
    # the member, the answer is the same.
    for round_ in range(5):
        for name, body in BAD_CHUNKED:
            status, text = chunked_upload(proxy, body)
            assert (status, text) == ("HTTP/1.1 400 Bad Request", b"ZelGate: invalid or incomplete request body\n"), \
                (round_, name)
    scraped = httpx.get(f"http://127.0.0.1:{exporter}/metrics", timeout=15).text
    assert 'zel_gate_backend_up{vhost="app",backend="b1"} 1' in scraped
    for counter in ("errors_total", "io_errors_total", "passive_io_errors_total"):
        assert f'zel_gate_backend_{counter}{{vhost="app",backend="b1"}} 0' in scraped, counter
    assert "upstream did not provide a valid HTTP response" not in server.stderr
    assert server.stop() == 0, server.stderr


def test_long_trailers_and_twenty_thousand_chunks_answer_the_same_every_time(gate, backends):
    b = backends(lambda r: response(200, b"received"))
    server = gate([member(b, "b1")])
    many = b"1\r\na\r\n" * 20000 + b"0\r\n\r\n"
    trailer_long = BAD_CHUNKED[-1][1]
    answers = {"many": set(), "trailer-long": set()}
    for _ in range(30):
        answers["many"].add(chunked_upload(server.proxy_port, many))
        answers["trailer-long"].add(chunked_upload(server.proxy_port, trailer_long))
    assert answers == {"many": {("HTTP/1.1 200 OK", b"received")},
                       "trailer-long": {("HTTP/1.1 400 Bad Request", b"ZelGate: invalid or incomplete request body\n")}}
    assert server.stop() == 0, server.stderr


class CountingBackend(Backend):
    """A backend that knows how many connections it has open."""

    def __init__(self, behaviour):
        self.open = 0
        self.counted = threading.Lock()
        super().__init__(behaviour)

    def _serve(self, conn):
        with self.counted:
            self.open += 1
        try:
            super()._serve(conn)
        finally:
            with self.counted:
                self.open -= 1


def test_idle_pooled_connections_close_at_the_idle_timeout_without_further_traffic(gate):
    # Slow answers, so that concurrent requests each need a connection of their own.
    b = CountingBackend(lambda r: ("delay", 0.5, response(200, b"fine")))
    try:
        server = gate([member(b, "b1")], load_balancing={"keepalive": {"idle_timeout_seconds": 2,
                                                                       "max_idle_per_host": 4}})
        def one(i):
            with client(server) as c:
                return c.get(f"/{i}").status_code

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            statuses = list(pool.map(one, range(8)))
        assert statuses == [200] * 8
        assert b.open > 0, "the connections wait in the pools"
        # Nothing more is sent: the pools close their idle connections by themselves, long before
        # the backend's own 30 s limit would.
        assert wait_for(lambda: b.open == 0, timeout=2 + 18), b.open
        assert server.stop() == 0
    finally:
        b.close()


def test_retries_only_replay_safe_requests_on_other_members(gate, backends):
    failing = backends(lambda r: response(503, b"down"), "failing")
    healthy = backends(lambda r: response(200, b"fine"), "healthy")
    lb = {"algorithm": "round_robin", "retry": {"max_retries": 1, "retry_statuses": [502, 503, 504]}}
    # Without the cache: a HEAD it could fill would go out as GET.
    server = gate([member(failing, "f"), member(healthy, "h")], load_balancing=lb,
                  vhost_extra={"cache": {"enabled": False}})
    with client(server) as c:
        heads = [c.head("/x") for _ in range(4)]
        assert [r.status_code for r in heads] == [200] * 4, "a 503 HEAD goes once more to the other member"
        posts = [c.post("/x", content=b"payload") for _ in range(4)]
    assert sorted(r.status_code for r in posts) == [200, 200, 503, 503], "a POST is never retried"
    retried = [r for r in healthy.requests if r.method == "HEAD"]
    assert len(retried) == 4
    assert all(r.header("content-length") in (None, "0") for r in retried), "retries send an empty body"


def test_three_members_all_failing_give_the_last_answer(gate, backends):
    members = [backends(lambda r, n=n: response(502, n.encode()), n) for n in ("a", "b", "c")]
    lb = {"algorithm": "round_robin", "retry": {"max_retries": 3}}
    server = gate([member(b, b.name) for b in members], load_balancing=lb)
    with client(server) as c:
        r = c.get("/")
    assert r.status_code == 502
    assert [len(b.requests) for b in members] == [1, 1, 1], "no untried member is left for a fourth attempt"
    assert r.text in ("a", "b", "c")


def test_a_refused_connection_is_retried_and_a_named_member_never(gate, backends):
    healthy = backends(lambda r: response(200, b"fine"), "healthy")
    dead = f"http://127.0.0.1:{free_port()}"
    lb = {"algorithm": "round_robin", "retry": {"max_retries": 1}}
    server = gate([member(dead, "dead"), member(healthy, "h")], load_balancing=lb,
                  routes=[{"id": "pinned", "path_prefix": "/pinned", "backend_id": "dead"}, {"id": "root"}])
    with client(server) as c:
        assert [c.get("/").status_code for _ in range(4)] == [200] * 4
        assert c.get("/pinned").status_code == 503


def test_busy_and_unavailable(gate, backends):
    slow = backends(lambda r: ("delay", 1.5, response(200)), "slow")
    server = gate([member(slow, "s", max_concurrent_requests=1)])
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        first = pool.submit(lambda: httpx.get(server.proxy("/"), headers={"host": "app.test"}, timeout=10))
        time.sleep(0.4)
        second = httpx.get(server.proxy("/"), headers={"host": "app.test"}, timeout=10)
        assert first.result().status_code == 200
    assert second.status_code == 503
    assert PAGE_503 in second.text
    assert second.headers["retry-after"] == "1"

    off = gate([member(slow, "s", enabled=False)])
    r = httpx.get(off.proxy("/"), headers={"host": "app.test"}, timeout=10)
    assert (r.status_code, r.headers["retry-after"]) == (503, "1")
    assert PAGE_503 in r.text


def test_affinity_cookie_round_trip(gate, backends):
    members = [backends(lambda r, n=n: response(200, n.encode(), [("Set-Cookie", "ZG_AFFINITY_app=forged"),
                                                                 ("Set-Cookie", "own=1")]), n) for n in ("a", "b")]
    lb = {"algorithm": "round_robin", "sticky": {"mode": "cookie"}}
    server = gate([member(b, b.name) for b in members], load_balancing=lb)
    with httpx.Client(timeout=10) as c:
        first = c.get(server.proxy("/"), headers={"host": "app.test"})
        cookies = first.headers.get_list("set-cookie")
        ours = [v for v in cookies if v.startswith("ZG_AFFINITY_app=")]
        assert len(ours) == 1 and "forged" not in ours[0], cookies
        assert "own=1" in cookies
        pair = ours[0].split(";")[0]
        bodies = {c.get(server.proxy("/"), headers={"host": "app.test", "cookie": pair}).text for _ in range(6)}
    assert bodies == {first.text}, "the cookie keeps the member"
    for b in members:
        for r in b.requests:
            assert "ZG_AFFINITY_app" not in (r.header("cookie") or ""), "the affinity cookie stays at the proxy"


def test_active_http_and_tcp_probes(gate, backends):
    probes = []
    b = backends(lambda r: (probes.append(r), response(204, b""))[1], "probed")
    lb = {"health_check": {"mode": "http", "path": "/healthz", "interval_ms": 300, "timeout_ms": 300, "slow_response_ms": 0, "rise": 2,
                           "fall": 1, "host": "probe.test"}}
    server = gate([member(b, "b1")], load_balancing=lb)
    deadline = time.monotonic() + 10
    status = None
    with client(server) as c:
        while time.monotonic() < deadline:
            status = c.get("/app").status_code
            if status != 503:
                break
            time.sleep(0.1)
    assert status == 204, "the member became healthy after two probes"
    health = [r for r in b.requests if r.target == "/healthz"]
    assert len(health) >= 2
    assert health[0].header("host") == "probe.test"
    assert health[0].header("user-agent").startswith("ZelGate-health/")

    dead = gate([member(f"http://127.0.0.1:{free_port()}", "dead")],
                load_balancing={"health_check": {"mode": "tcp", "interval_ms": 250, "timeout_ms": 250, "slow_response_ms": 0}})
    time.sleep(1)
    r = httpx.get(dead.proxy("/"), headers={"host": "app.test"}, timeout=10)
    assert r.status_code == 503 and PAGE_503 in r.text
    live = gate([member(b, "live")], load_balancing={"health_check": {"mode": "tcp", "interval_ms": 250, "timeout_ms": 250, "slow_response_ms": 0, "rise": 1}})
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if httpx.get(live.proxy("/"), headers={"host": "app.test"}, timeout=10).status_code == 204:
            break
        time.sleep(0.1)
    else:
        pytest.fail("a TCP probe never made the member healthy")


def test_health_checks_start_with_the_state_and_wait_for_no_other_start_up_task(serve, seed_data_dir, backends):
    # One probe at start and the next only five minutes later: a member that serves was probed
    # at start. Meanwhile the release check's server takes its request and never answers.
    b = backends(lambda r: response(204, b""), "probed")
    manifest = SilentBackend()
    try:
        proxy = free_port()
        lb = {"health_check": {"mode": "http", "path": "/healthz", "interval_ms": 300000, "timeout_ms": 2000,
                               "rise": 1, "fall": 1}}
        server = serve(data_dir=seed_data_dir(document(proxy, [member(b, "b1")], load_balancing=lb)),
                       proxy_port=proxy, update_check_interval="3600",
                       args=["--update-version-url", f"http://127.0.0.1:{manifest.port}/release.toml"])
        with client(server) as c:
            assert wait_for(lambda: c.get("/app").status_code == 204)
        assert manifest.accepted.wait(10) and manifest.closed_at is None, "the release check is still waiting"
        assert [r.target for r in b.requests].count("/healthz") == 1
        assert server.stop() == 0
    finally:
        manifest.close()


def test_at_most_sixteen_probes_run_at_once(gate):
    silent = [SilentBackend() for _ in range(20)]
    try:
        lb = {"health_check": {"mode": "http", "path": "/healthz", "interval_ms": 30000, "timeout_ms": 30000,
                               "slow_response_ms": 0}}
        gate([member(f"http://127.0.0.1:{s.port}", f"m{i}") for i, s in enumerate(silent)], load_balancing=lb)
        probing = lambda: sum(len(s.connections) for s in silent)
        deadline = time.monotonic() + 10
        while probing() < 16:
            assert time.monotonic() < deadline, f"only {probing()} probes started"
            time.sleep(0.05)
        time.sleep(1)  # a few more passes of the health checks
        assert probing() == 16, "the other members wait until a running probe ends"
    finally:
        for s in silent:
            s.close()


def test_a_probe_still_running_at_shutdown_is_aborted(gate, backends):
    silent = SilentBackend()
    try:
        ok = backends(lambda r: ("delay", 5, response(200, b"slow")) if r.target == "/slow" else response(200, b"up"), "ok")
        lb = {"health_check": {"mode": "http", "path": "/healthz", "interval_ms": 30000, "timeout_ms": 30000,
                               "slow_response_ms": 0, "rise": 1, "fall": 1}}
        server = gate([member(f"http://127.0.0.1:{silent.port}", "silent"), member(ok, "ok")], load_balancing=lb)
        assert silent.accepted.wait(10), "the silent member was probed"
        deadline = time.monotonic() + 10
        with client(server) as c:
            while c.get("/up").status_code != 200:
                assert time.monotonic() < deadline, "the answering member never became healthy"
                time.sleep(0.1)
        answered = {}

        def slow():
            r = httpx.get(server.proxy("/slow"), headers={"host": "app.test"}, timeout=30)
            answered["status"], answered["at"] = r.status_code, time.monotonic()

        waiting = threading.Thread(target=slow)
        waiting.start()
        deadline = time.monotonic() + 10
        while not any(r.target == "/slow" for r in ok.requests):
            assert time.monotonic() < deadline, "the slow request never reached its member"
            time.sleep(0.05)
        # The shutdown drains the slow exchange for seconds; the probe of the silent member, with
        # half a minute left, must not outlive the health checks in the meantime.
        server.proc.send_signal(signal.SIGTERM)
        assert silent.closed.wait(20), "the probe connection was never closed"
        waiting.join(30)
        assert answered.get("status") == 200, "the exchange in flight finished during the drain"
        assert silent.closed_at < answered["at"], "the probe was aborted at once, not when the process ended"
        assert server.wait(60) == 0
    finally:
        silent.close()


def test_the_administration_plane_passes_through_only_over_tls(serve, seed_data_dir):
    """A vhost whose member is the administration listener: over TLS and under an administration
    host name the session cookie reaches it and its own Set-Cookie comes back; over cleartext the
    cookie is kept from it."""
    from test_admin_auth import create_admin, sign_in

    tls_port, plain_port, admin_port = free_port(), free_port(), free_port()
    doc = document(plain_port, [member(f"http://127.0.0.1:{admin_port}", "panel", accept_local_listener_risk=True)],
                   extra={"administration": {"allowed_hosts": ["admin.test"]}})
    doc["listeners"]["endpoints"].append({**listener(tls_port), "id": "https",
                                          "binding": {**listener(tls_port)["binding"], "tls": True}})
    doc["vhosts"][0]["frontend"] = {"hosts": ["admin.test"], "listener_ids": ["http", "https"]}
    server = serve(data_dir=seed_data_dir(doc), proxy_port=plain_port, admin_port=admin_port)
    with httpx.Client(timeout=20) as direct:
        create_admin(server, direct)
        sign_in(server, direct)
        session = direct.cookies["zelgate_session"]
    answers = {scheme: httpx.get(f"{scheme}://127.0.0.1:{port}/api/auth/session", verify=False, timeout=20,
                                 headers={"host": "admin.test", "cookie": f"zelgate_session={session}"})
               for scheme, port in (("https", tls_port), ("http", plain_port))}
    assert answers["https"].status_code == 200 and answers["https"].json()["username"] == "admin"
    assert any(c.startswith("zelgate_session=") for c in answers["https"].headers.get_list("set-cookie")), \
        "the administration's own cookie comes back"
    assert answers["http"].status_code == 401, "over cleartext the session cookie never reaches the member"


def test_a_member_killed_under_load_only_fails_requests_in_flight(gate, backends):
    answer = lambda name: (lambda r: ("delay", 0.005, response(200, name.encode())))
    a = backends(answer("a"), "a")
    b = Backend(answer("b"), "b")
    lb = {"algorithm": "round_robin",
          "passive_health": {"enabled": True, "fall": 1, "rise": 1},
          "health_check": {"mode": "off", "interval_ms": 500, "timeout_ms": 500, "slow_response_ms": 0},
          "retry": {"max_retries": 1, "retry_connect_errors": True}}
    server = gate([member(a, "a"), member(b, "b")], load_balancing=lb)
    results = []
    stop = threading.Event()

    def load():
        with client(server) as c:
            while not stop.is_set():
                # Each result is stamped with the moment its request was sent: only requests sent
                # before the kill can have been in flight on the killed member.
                sent = time.monotonic()
                try:
                    r = c.get("/")
                    results.append((sent, r.status_code, r.text))
                except httpx.HTTPError:
                    results.append((sent, 0, ""))

    workers = [threading.Thread(target=load) for _ in range(4)]
    for w in workers:
        w.start()
    try:
        time.sleep(1)
        killed_at = time.monotonic()
        b.close()
        time.sleep(1.5)
        restarted_at = time.monotonic()
        b = Backend(answer("b"), "b", port=b.port)
        time.sleep(2)
    finally:
        stop.set()
        for w in workers:
            w.join(timeout=20)
        b.close()
    failed = [status for _, status, _ in results if status != 200]
    assert len(failed) <= 4, f"only requests in flight on the killed member may fail: {failed}"
    between = [status for at, status, _ in results if killed_at + 0.2 < at < restarted_at]
    assert between and all(s == 200 for s in between), f"connect errors are retried, then the member is ejected: {[s for s in between if s != 200]}"
    back = {text for at, status, text in results if at > restarted_at + 1.2 and status == 200}
    assert back == {"a", "b"}, "the restarted member returns after its ejection period"


def test_a_tls_backend_verified_with_its_own_ca(gate, backends, tmp_path):
    key, cert = tmp_path / "b.key", tmp_path / "b.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=backend.test", "-addext", "subjectAltName=DNS:backend.test,IP:127.0.0.1",
                    "-days", "2", "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    b = Backend(lambda r: response(200, b"over tls"), "tls", tls=context)
    try:
        trusted = gate([member(b, "t", tls_ca_pem=cert.read_text())])
        r = httpx.get(trusted.proxy("/"), headers={"host": "app.test"}, timeout=10)
        assert (r.status_code, r.text) == (200, "over tls")
        untrusted = gate([member(b, "u")])
        r = httpx.get(untrusted.proxy("/"), headers={"host": "app.test"}, timeout=10)
        assert r.status_code == 503, "an unverified backend is a connection failure"
    finally:
        b.close()


class TlsOverSocket:
    """A TLS client driven by hand over a plain socket, so that it can send its closing alert
    without waiting for the server's."""

    def __init__(self, sock):
        self.sock = sock
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        context = ssl.create_default_context()
        context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname="app.test")
        for _ in range(100):
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                self.incoming.write(self.sock.recv(65536))
        self.flush()

    def flush(self):
        if data := self.outgoing.read():
            self.sock.sendall(data)

    def send(self, data):
        self.tls.write(data)
        self.flush()

    def close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        self.flush()


GONE_CLIENTS = [
    # how the client leaves, what the member answers before it goes quiet, the exchange's log
    ("http1", None, (500, "proxy_or_upstream_error")),  # dropped while the forwarder waits
    ("h2c reset", None, (500, "proxy_or_upstream_error")),
    ("h2c close", None, (500, "proxy_or_upstream_error")),
    ("https", None, (500, "proxy_or_upstream_error")),  # a closing alert, then the end of the connection
    ("http1", b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst", (200, "cancelled")),  # mid-answer
]


@pytest.mark.parametrize("protocol, opening, logged", GONE_CLIENTS)
def test_a_client_that_goes_away_before_the_answer_releases_the_member(serve, seed_data_dir, tmp_path, protocol,
                                                                       opening, logged):
    from h2_wire import H2Client, RstStreamFrame

    # The member holds the request (or the rest of its answer); the client gives up long before
    # any deadline. What is done for it must stop there: the member's connection is closed, and
    # the member is not blamed.
    silent = SilentBackend(opening)
    log = tmp_path / "access.jsonl"
    try:
        proxy, h2c, exporter = free_port(), free_port(), free_port()
        doc = h2c_and_metrics(document(proxy, [member(f"http://127.0.0.1:{silent.port}", "b1")],
                                       vhost_extra={"proxy_timeouts": {"response_header_timeout_seconds": 60}},
                                       extra={"logging": {"file": {"enabled": True, "path": str(log)}}}),
                              h2c, exporter)
        tls_port = free_port()
        doc["listeners"]["endpoints"].append({**listener(tls_port), "id": "https",
                                              "binding": {**listener(tls_port)["binding"], "tls": True}})
        doc["vhosts"][0]["frontend"]["listener_ids"].append("https")
        server = serve(data_dir=seed_data_dir(doc), proxy_port=proxy)
        if protocol == "https":
            with socket.create_connection(("127.0.0.1", tls_port), timeout=20) as s:
                tls = TlsOverSocket(s)
                tls.send(b"GET /wait HTTP/1.1\r\nHost: app.test\r\n\r\n")
                assert silent.accepted.wait(10)
                left_at = time.monotonic()
                tls.close_notify()
        elif protocol == "http1":
            with socket.create_connection(("127.0.0.1", proxy), timeout=20) as s:
                s.sendall(b"GET /wait HTTP/1.1\r\nHost: app.test\r\n\r\n")
                assert silent.accepted.wait(10)
                if opening:
                    assert s.recv(65536).startswith(b"HTTP/1.1 200 ")
                left_at = time.monotonic()
        else:
            with H2Client(h2c, timeout=20) as c:
                c.request(1, "/wait", authority="app.test")
                assert silent.accepted.wait(10)
                left_at = time.monotonic()
                if protocol == "h2c reset":
                    c.send(RstStreamFrame(1, error_code=8))
                    assert silent.closed.wait(10), "the reset stream's backend request is abandoned"
        assert silent.closed.wait(10), "the member's connection is closed once the client is gone"
        assert silent.closed_at - left_at < 5
        scraped = httpx.get(f"http://127.0.0.1:{exporter}/metrics", timeout=15).text
        for counter in ("errors_total", "response_header_timeouts_total", "passive_io_errors_total"):
            assert f'zel_gate_backend_{counter}{{vhost="app",backend="b1"}} 0' in scraped, counter
        assert server.stop() == 0
        [entry] = [json.loads(line) for line in log.read_text().splitlines()]
        assert (entry["status"], entry["outcome"]) == logged, entry
        assert "handler failed" not in server.stderr and "connection failed" not in server.stderr, \
            "a client going away is no fault of the server"
    finally:
        silent.close()
