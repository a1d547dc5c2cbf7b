"""The response cache on the request road, through `zel-gate serve` and a scripted origin that
counts what reaches it: hits, conditional and range answers, collapsing, stale answers, the
origin's revalidations, invalidation by unsafe methods, and the refreshes in the background."""
import collections
import concurrent.futures
import gzip
import socket
import subprocess
import threading
import time

import brotli
import httpx
import pytest
import zstandard

from backend_peers import Backend, response
from polling import wait_for
from raw_http import http1
from serve_fixture import free_port
from test_acme import require

BODY = b"alpha-body-0123456789"


def listener(port):
    return {"id": "http", "name": "HTTP", "scope": "internal", "enabled": True,
            "binding": {"address": f"127.0.0.1:{port}", "tls": False, "http2": False, "h2c": False, "http3": None}}


ENCODERS = {"gzip": gzip.compress, "br": brotli.compress, "zstd": zstandard.ZstdCompressor().compress}
DECODERS = {"gzip": gzip.decompress, "br": brotli.decompress,
            "zstd": lambda data: zstandard.ZstdDecompressor().decompressobj().decompress(data)}


class Origin:
    """A backend whose answers are set per path: `set(path, status, body, headers, delay)` or
    `set(path, "reset")`. It counts and keeps every request by path. `meet(path, parties, after)`
    holds the requests for a path, after the next `after` of them, until `parties` are at the
    origin at the same time; one that waits in vain is answered 503 and counted in `apart`. With
    `codings`, it sends the body in the first of them that the request's Accept-Encoding names,
    without a Vary. With `when=(name, value)` the answer is only for requests whose field `name`
    has that value; the others get the path's plain answer."""

    def __init__(self):
        self.lock = threading.Lock()
        self.count = collections.Counter()
        self.apart = collections.Counter()
        self.seen = collections.defaultdict(list)
        self.plans = {}
        self.meetings = {}
        self.backend = Backend(self._answer, "origin")

    def set(self, path, status=200, body=BODY, headers=(("Cache-Control", "max-age=60"),), delay=0.0,
            not_modified_for=None, codings=(), when=None):
        with self.lock:
            self.plans[(path, when)] = (status, body, tuple(headers), delay, not_modified_for, tuple(codings))

    def meet(self, path, parties, after=0):
        with self.lock:
            self.meetings[path] = (self.count[path] + after, threading.Barrier(parties, timeout=10))

    def _answer(self, request):
        path = request.target.split("?")[0]
        with self.lock:
            self.count[path] += 1
            self.seen[path].append(request)
            plan = next((p for (at, when), p in self.plans.items()
                         if at == path and when is not None and request.header(when[0]) == when[1]),
                        self.plans.get((path, None), (404, b"none", (), 0.0, None, ())))
            meeting = self.meetings.get(path)
            meets = meeting is not None and self.count[path] > meeting[0]
        if meets:
            try:
                meeting[1].wait()
            except threading.BrokenBarrierError:
                with self.lock:
                    self.apart[path] += 1
                return response(503, b"apart", [])
        if plan == "reset" or plan[0] == "reset":
            return "reset"
        status, body, headers, delay, not_modified_for, codings = plan
        accepted = [c.split(";")[0].strip().lower() for v in request.all("accept-encoding") for c in v.split(",")]
        coding = next((c for c in codings if c in accepted), None)
        if coding:
            body = ENCODERS[coding](body)
            headers = headers + (("Content-Encoding", coding),)
        if not_modified_for is not None and request.header("if-none-match") == not_modified_for:
            head = f"HTTP/1.1 304 Not Modified\r\n" + "".join(f"{n}: {v}\r\n" for n, v in headers) + "\r\n"
            answer = head.encode()
        else:
            answer = response(status, body, list(headers))
        return ("delay", delay, answer) if delay else answer

    def close(self):
        self.backend.close()


@pytest.fixture
def origin():
    o = Origin()
    yield o
    o.close()


def document(port, origin, cache=None, routes=None, vhost_extra=None, extra=None):
    section = {"expose_status": True, "expose_hits": True}
    section.update(cache or {})
    vhost = {"id": "app", "frontend": {"hosts": ["app.test"], "listener_ids": ["http"]},
             "backends": [{"id": "o1", "url": origin.backend.url, "allow_private": True}],
             "load_balancing": {"health_check": {"mode": "off"}, "slow_start_seconds": 0},
             "routes": routes or [{"id": "root"}]}
    vhost.update(vhost_extra or {})
    doc = {"listeners": {"endpoints": [listener(port)]}, "vhosts": [vhost], "cache": section}
    doc.update(extra or {})
    return doc


@pytest.fixture
def gate(serve, seed_data_dir, origin):
    """gate(**document options) -> a running serve proxying app.test to the origin."""
    count = [0]

    def start(args=(), **options):
        port = free_port()
        count[0] += 1
        data_dir = seed_data_dir(document(port, origin, **options), name=f"data{count[0]}")
        return serve(data_dir=data_dir, proxy_port=port, args=args)

    return start


def client(server):
    return httpx.Client(base_url=server.proxy(), headers={"host": "app.test"}, timeout=20)


def request_as_written(server, target, method="GET", **headers):
    """One request sent exactly as written (no default Accept-Encoding, the target unchanged);
    answers (status, lower-cased header dict, raw body). Header names take "_" for "-"; repeated
    fields of the answer are joined with ", "."""
    lines = [f"{method} {target} HTTP/1.1", "Host: app.test", "Connection: close"]
    lines += [f"{name.replace('_', '-')}: {value}" for name, value in headers.items()]
    head, body = http1(server.proxy_port, "\r\n".join(lines) + "\r\n\r\n")
    status_line, *fields = head.split("\r\n")
    answer = {}
    for field in fields:
        name, _, value = field.partition(":")
        name, value = name.strip().lower(), value.strip()
        answer[name] = f"{answer[name]}, {value}" if name in answer else value
    return int(status_line.split()[1]), answer, body


def vary_of(head):
    """The Vary names of an answer's head, lower-cased, in order."""
    return [name.strip().lower() for name in head.get("vary", "").split(",") if name.strip()]


def status_of(r):
    return r.headers.get("x-cache"), r.headers.get("x-cache-reason")


def fetch_together(server, path, n):
    """n clients each send one GET for `path` at the same moment: their (status, body, cache
    status) answers."""
    barrier = threading.Barrier(n)

    def fetch(_):
        with client(server) as c:
            barrier.wait(timeout=20)
            r = c.get(path)
            return r.status_code, r.content, status_of(r)

    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        return list(pool.map(fetch, range(n)))


def test_hits_conditional_and_range_answers_come_from_one_origin_request(gate, origin):
    origin.set("/a", headers=[("Cache-Control", "max-age=60"), ("ETag", '"v1"')])
    server = gate()
    # Each step: request headers, expected status, body, cache status and reason.
    steps = [
        ({}, 200, BODY, ("MISS", "cache_miss")),
        ({}, 200, BODY, ("HIT", "cache_hit")),
        ({"if-none-match": '"v1"'}, 304, b"", ("HIT", "cache_conditional_hit")),
        ({"if-none-match": '"v1"', "range": "bytes=0-4"}, 304, b"", ("HIT", "cache_conditional_hit")),
        ({"range": "bytes=0-4"}, 206, BODY[:5], ("HIT", "cache_range_hit")),
        ({"range": "bytes=-4"}, 206, BODY[-4:], ("HIT", "cache_range_hit")),
        ({"range": "bytes=500-600"}, 416, None, ("HIT", "cache_range_hit")),
        ({"range": "bytes=0-4", "if-range": '"other"'}, 200, BODY, ("HIT", "cache_hit")),
    ]
    with client(server) as c:
        for headers, status, body, cached in steps:
            r = c.get("/a", headers=headers)
            assert r.status_code == status, (headers, r.status_code, r.text)
            if body is not None:
                assert r.content == body, headers
            assert status_of(r) == cached, headers
    assert origin.count["/a"] == 1


def test_a_head_miss_fills_with_a_get_and_the_next_get_is_a_hit(gate, origin):
    origin.set("/h")
    server = gate()
    with client(server) as c:
        head = c.head("/h")
        assert head.status_code == 200 and head.content == b""
        assert head.headers["content-length"] == str(len(BODY))
        assert [r.method for r in origin.seen["/h"]] == ["GET"]
        got = c.get("/h")
        assert got.content == BODY and status_of(got) == ("HIT", "cache_hit")
        assert status_of(c.head("/h")) == ("HIT", "cache_hit")
    assert origin.count["/h"] == 1


@pytest.mark.parametrize("headers,route,decision", [
    ({"authorization": "Bearer x"}, "/a", ("BYPASS", "request_authorization")),
    ({"cache-control": "no-store"}, "/a", ("BYPASS", "request_no_store")),
    ({}, "/off/a", ("BYPASS", "route_disabled")),
    ({"cache-control": "max-age=abc"}, "/a", ("BYPASS", "request_cache_control_invalid")),
])
def test_requests_the_cache_turns_away_always_reach_the_origin(gate, origin, headers, route, decision):
    origin.set("/a")
    origin.set("/off/a")
    server = gate(routes=[{"id": "root"}, {"id": "off", "path_prefix": "/off", "cache": False}])
    with client(server) as c:
        for _ in range(2):
            r = c.get(route, headers=headers)
            assert r.status_code == 200 and r.content == BODY
            assert status_of(r) == decision
    assert origin.count[route] == 2


@pytest.mark.parametrize("headers,reason", [
    ([("Cache-Control", "max-age=60"), ("Set-Cookie", "a=b")], "response_set_cookie"),
    ([("Cache-Control", "no-store")], "response_cache_control"),
    ([], "response_ttl_size_or_metadata"),
])
def test_responses_the_cache_may_not_keep_are_fetched_each_time(gate, origin, headers, reason):
    origin.set("/r", headers=headers)
    server = gate()
    with client(server) as c:
        for _ in range(2):
            assert status_of(c.get("/r")) == ("MISS", reason)
            c.cookies.clear()
    assert origin.count["/r"] == 2


def test_only_if_cached_without_a_stored_answer_is_a_504_that_keeps_its_miss(gate, origin):
    origin.set("/a")
    server = gate(extra={"pages": {"errors": {"504": {"kind": "html", "html": "<p>custom 504</p>"}}}})
    with client(server) as c:
        r = c.get("/a", headers={"cache-control": "only-if-cached"})
        assert r.status_code == 504
        assert "custom 504" not in r.text
        assert r.headers.get("x-cache") == "MISS"
        assert origin.count["/a"] == 0
        c.get("/a")
        hit = c.get("/a", headers={"cache-control": "only-if-cached"})
        assert hit.status_code == 200 and status_of(hit) == ("HIT", "cache_hit")
    assert origin.count["/a"] == 1


def test_an_unsafe_method_that_succeeds_invalidates_its_target(gate, origin):
    origin.set("/a")
    server = gate()
    with client(server) as c:
        c.get("/a")
        assert status_of(c.get("/a"))[0] == "HIT"
        assert c.post("/a", content=b"x").status_code == 200
        assert status_of(c.get("/a")) == ("MISS", "cache_miss")
        # A failed unsafe request leaves the stored answer.
        origin.set("/a", status=500, body=b"no", headers=[])
        c.post("/a", content=b"x")
        origin.set("/a")
        assert status_of(c.get("/a")) == ("HIT", "cache_hit")


def test_concurrent_misses_reach_the_origin_once(gate, origin):
    origin.set("/slow", delay=0.5)
    server = gate()
    barrier = threading.Barrier(50)

    def fetch(_):
        with client(server) as c:
            barrier.wait(timeout=20)
            r = c.get("/slow")
            return r.status_code, r.content, status_of(r)

    with concurrent.futures.ThreadPoolExecutor(50) as pool:
        results = list(pool.map(fetch, range(50)))
    assert origin.count["/slow"] == 1
    assert all(status == 200 and body == BODY for status, body, _ in results)
    reasons = collections.Counter(cached for _, _, cached in results)
    assert reasons[("MISS", "cache_miss")] == 1
    assert reasons[("HIT", "cache_collapsed_hit")] == 49


def test_waiters_past_the_collapse_timeout_go_to_the_origin_themselves(gate, origin):
    origin.set("/slow", delay=0.8)
    server = gate(cache={"collapse_wait_timeout_ms": 100})
    barrier = threading.Barrier(5)

    def fetch(_):
        with client(server) as c:
            barrier.wait(timeout=20)
            return c.get("/slow").content

    with concurrent.futures.ThreadPoolExecutor(5) as pool:
        assert list(pool.map(fetch, range(5))) == [BODY] * 5
    assert origin.count["/slow"] == 5


@pytest.mark.parametrize("headers,reason", [
    ([], "response_ttl_size_or_metadata"),
    ([("Cache-Control", "no-store")], "response_cache_control"),
])
def test_requests_for_a_url_whose_answer_is_not_stored_reach_the_origin_together(gate, origin, headers, reason):
    origin.set("/p", headers=headers, delay=0.6)
    # Waiters never give up on their own: only the cache lets them go.
    server = gate(cache={"collapse_wait_timeout_ms": 60000})
    with client(server) as c:
        assert status_of(c.get("/p")) == ("MISS", reason)
    origin.meet("/p", 8)
    results = fetch_together(server, "/p", 8)
    assert origin.apart["/p"] == 0
    assert results == [(200, BODY, ("MISS", reason))] * 8
    assert origin.count["/p"] == 9


def test_waiters_go_on_together_once_their_leaders_answer_cannot_be_stored(gate, origin):
    origin.set("/p", headers=[("Cache-Control", "no-store")], delay=0.6)
    origin.meet("/p", 7, after=1)
    server = gate(cache={"collapse_wait_timeout_ms": 60000})
    results = fetch_together(server, "/p", 8)
    assert origin.apart["/p"] == 0
    assert results == [(200, BODY, ("MISS", "response_cache_control"))] * 8
    assert origin.count["/p"] == 8


def test_a_storable_answer_ends_the_pass_and_misses_collapse_again(gate, origin):
    origin.set("/k", headers=[("Cache-Control", "no-store")])
    server = gate()
    with client(server) as c:
        assert status_of(c.get("/k")) == ("MISS", "response_cache_control")
        origin.set("/k")
        # The passing request's storable answer ends the pass; the next request fills.
        assert status_of(c.get("/k")) == ("MISS", "cache_miss")
        assert origin.count["/k"] == 2
        assert status_of(c.get("/k")) == ("MISS", "cache_miss")
        assert status_of(c.get("/k")) == ("HIT", "cache_hit")
        assert origin.count["/k"] == 3
        # A successful POST takes the stored answer away; the key is a plain miss again.
        assert c.post("/k", content=b"x").status_code == 200
    origin.set("/k", delay=0.5)
    fetched = origin.count["/k"]
    results = fetch_together(server, "/k", 10)
    assert origin.count["/k"] == fetched + 1
    assert all(status == 200 and body == BODY and cached[0] in ("MISS", "HIT") for status, body, cached in results)
    assert [cached for _, _, cached in results].count(("MISS", "cache_miss")) == 1


STALE = [("Cache-Control", "max-age=1, stale-if-error=60"), ("ETag", '"s1"')]


@pytest.mark.parametrize("failure", ["status", "reset", "timeout"])
def test_a_failing_origin_is_covered_by_a_stale_copy(gate, origin, failure):
    origin.set("/s", headers=STALE)
    server = gate(vhost_extra={"proxy_timeouts": {"response_header_timeout_seconds": 1}})
    with client(server) as c:
        assert c.get("/s").content == BODY
        time.sleep(2.2)
        if failure == "status":
            origin.set("/s", status=503, body=b"down", headers=[])
        elif failure == "reset":
            origin.set("/s", status="reset")
        else:
            origin.set("/s", headers=STALE, delay=3)
        r = c.get("/s")
        assert r.status_code == 200 and r.content == BODY
        assert status_of(r) == ("HIT", "cache_stale_if_error")
        assert r.headers["warning"].startswith("110")
        # A client that asked for validation gets the failure, never the stale copy.
        asked = c.get("/s", headers={"cache-control": "no-cache"})
        assert asked.status_code in (502, 503, 504)


def test_a_stale_copy_still_covers_a_failing_origin_after_a_client_asked_for_validation(gate, origin):
    # Stored already past its lifetime (the origin says it is 100 s old): every request asks the
    # origin, and within stale-if-error the copy covers its failures.
    origin.set("/s", headers=[("Cache-Control", "max-age=60, stale-if-error=3600"), ("Age", "100"),
                              ("ETag", '"s1"')])
    server = gate()
    with client(server) as c:
        assert status_of(c.get("/s")) == ("MISS", "cache_miss")
        origin.set("/s", status=503, body=b"down", headers=[])
        asked = c.get("/s", headers={"cache-control": "no-cache"})
        assert asked.status_code == 503 and asked.content == b"down"
        for _ in range(2):
            r = c.get("/s", headers={"cache-control": "max-age=0"})
            assert r.status_code == 200 and r.content == BODY
            assert status_of(r) == ("HIT", "cache_stale_if_error")
    assert origin.count["/s"] == 4


def test_a_stored_variant_stays_a_hit_while_another_variant_of_its_url_is_not_stored(gate, origin):
    vary = ("Vary", "X-Variant")
    origin.set("/v", headers=[("Cache-Control", "max-age=60"), vary])
    origin.set("/v", body=b"private", headers=[("Cache-Control", "no-store"), vary], when=("x-variant", "b"))
    server = gate()
    with client(server) as c:
        assert status_of(c.get("/v", headers={"x-variant": "a"})) == ("MISS", "cache_miss")
        for _ in range(3):
            b = c.get("/v", headers={"x-variant": "b"})
            assert b.content == b"private" and status_of(b) == ("MISS", "response_cache_control")
            a = c.get("/v", headers={"x-variant": "a"})
            assert a.content == BODY and status_of(a) == ("HIT", "cache_hit")
    assert [r.header("x-variant") for r in origin.seen["/v"]] == ["a", "b", "b", "b"]


def test_a_stale_while_revalidate_hit_starts_one_refresh_without_the_clients_credentials(gate, origin):
    origin.set("/w.js", headers=[("Cache-Control", "public, max-age=1, stale-while-revalidate=30"),
                                 ("ETag", '"w1"')])
    server = gate()
    with client(server) as c:
        c.get("/w.js", headers={"cookie": "session=secret", "x-forwarded-for": "10.9.9.9"})
        time.sleep(1.5)
        origin.set("/w.js", body=b"fresh", headers=[("Cache-Control", "public, max-age=60"), ("ETag", '"w2"')])
        stale = c.get("/w.js", headers={"cookie": "session=secret"})
        assert stale.content == BODY and status_of(stale) == ("HIT", "cache_stale_while_revalidate")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and origin.count["/w.js"] < 2:
            time.sleep(0.05)
        assert origin.count["/w.js"] == 2
        refresh = origin.seen["/w.js"][1]
        assert refresh.header("if-none-match") == '"w1"'
        assert refresh.header("cookie") is None and refresh.header("x-forwarded-for") is None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and c.get("/w.js").content != b"fresh":
            time.sleep(0.05)
        assert status_of(c.get("/w.js")) == ("HIT", "cache_hit")
    assert origin.count["/w.js"] == 2


def test_the_origins_304_refreshes_the_stored_object(gate, origin):
    origin.set("/v", headers=[("Cache-Control", "max-age=60"), ("ETag", '"v1"')], not_modified_for='"v1"')
    server = gate()
    with client(server) as c:
        c.get("/v")
        r = c.get("/v", headers={"cache-control": "no-cache"})
        assert r.status_code == 200 and r.content == BODY
        assert status_of(r) == ("HIT", "cache_revalidated")
        assert origin.seen["/v"][1].header("if-none-match") == '"v1"'
        conditional = c.get("/v", headers={"cache-control": "no-cache", "if-none-match": '"v1"'})
        assert conditional.status_code == 304 and status_of(conditional) == ("HIT", "cache_revalidated")
        assert status_of(c.get("/v")) == ("HIT", "cache_hit")
    assert origin.count["/v"] == 3


@pytest.mark.parametrize("cache_control,stored", [("max-age=60", False), ("public, max-age=60", True)])
def test_a_fill_fetched_with_an_ignored_cookie_needs_the_origins_consent(gate, origin, cache_control, stored):
    origin.set("/app.js", headers=[("Cache-Control", cache_control)])
    server = gate()
    with client(server) as c:
        first = c.get("/app.js", headers={"cookie": "session=alice"})
        assert status_of(first) == ("MISS", "cache_miss" if stored else "request_cookie")
        second = c.get("/app.js")
        assert status_of(second)[0] == ("HIT" if stored else "MISS")
    assert origin.count["/app.js"] == (1 if stored else 2)


def test_a_stop_is_not_held_by_a_sleeping_proactive_refresh(gate, origin):
    origin.set("/p", headers=[("Cache-Control", "max-age=3600"), ("ETag", '"p1"')])
    # The refresh sleeps for most of an hour. A stop that waited for it would last the whole
    # grace period, so the grace is set far above any time a loaded machine needs to stop.
    grace = 240
    server = gate(cache={"proactive_refresh_enabled": True, "proactive_refresh_percent": 100},
                  args=["--shutdown-timeout-secs", str(grace)])
    with client(server) as c:
        c.get("/p")
        assert status_of(c.get("/p"))[0] == "HIT"
    started = time.monotonic()
    assert server.stop(timeout=grace + 60) == 0, server.stderr
    assert time.monotonic() - started < grace / 2


def test_a_hit_is_compressed_for_each_client_and_a_range_hit_is_not(gate, origin):
    text = b"cached text that compresses well " * 200
    origin.set("/t.txt", body=text, headers=[("Cache-Control", "max-age=60"), ("Content-Type", "text/plain"),
                                             ("ETag", '"t1"')])
    server = gate(extra={"compression": {"gzip": True, "br": True, "min_bytes": 64}})
    with client(server) as c:
        c.get("/t.txt", headers={"accept-encoding": "identity"})
        # Each client gets its own coding from the one stored object.
        for coding in ("gzip", "br", "identity"):
            r = c.get("/t.txt", headers={"accept-encoding": coding})
            assert r.status_code == 200 and r.content == text, coding
            assert status_of(r) == ("HIT", "cache_hit"), coding
            assert r.headers.get("content-encoding", "identity") == coding
            if coding != "identity":
                assert r.headers["etag"] == 'W/"t1"' and "content-length" not in r.headers
        part = c.get("/t.txt", headers={"accept-encoding": "gzip", "range": "bytes=0-9"})
        assert part.status_code == 206 and part.content == text[:10]
        assert "content-encoding" not in part.headers and status_of(part) == ("HIT", "cache_range_hit")
    assert origin.count["/t.txt"] == 1


@pytest.mark.parametrize("coding", ["gzip", "br", "zstd"])
@pytest.mark.parametrize("fill_method,probe", [
    ("GET", {"method": "GET"}),
    ("GET", {"method": "HEAD"}),
    ("GET", {"method": "GET", "range": "bytes=0-9"}),
    ("HEAD", {"method": "GET"}),
])
def test_a_coded_answer_without_vary_reaches_only_clients_that_asked_for_its_coding(gate, origin, coding,
                                                                                     fill_method, probe):
    text = b"plain text the origin compresses when asked " * 40
    origin.set("/z.txt", body=text, headers=[("Cache-Control", "max-age=60"), ("Content-Type", "text/plain")],
               codings=(coding,))
    server = gate()
    # A client that accepts the coding fills the cache with the coded body and hits it again.
    for decision in ("MISS", "HIT"):
        status, head, body = request_as_written(server, "/z.txt", fill_method, accept_encoding=coding)
        assert (status, head.get("content-encoding"), head.get("x-cache")) == (200, coding, decision)
        assert vary_of(head) == ["accept-encoding"], head
        if fill_method == "GET":
            assert DECODERS[coding](body) == text
    # A client that did not ask for it never gets it, whole, as HEAD or as a range.
    status, head, body = request_as_written(server, "/z.txt", **probe)
    assert "content-encoding" not in head, (probe, head)
    assert head.get("x-cache") != "HIT", head
    if probe["method"] == "HEAD":
        assert (status, body) == (200, b"")
    elif "range" in probe:
        assert (status, body) in ((206, text[:10]), (200, text))
    else:
        assert (status, body) == (200, text)
    assert origin.seen["/z.txt"][-1].header("accept-encoding") is None
    # The answer it got is kept for clients like it.
    status, head, body = request_as_written(server, "/z.txt")
    assert (status, body, head.get("x-cache"), "content-encoding" in head) == (200, text, "HIT", False)


CODED_TEXT = b"plain text the origin compresses when asked " * 40


@pytest.mark.parametrize("origin_vary,names", [
    (None, ["accept-encoding"]),
    ("Origin", ["origin", "accept-encoding"]),
    ("Accept-Encoding", ["accept-encoding"]),
])
def test_every_answer_of_a_stored_coded_variant_names_accept_encoding_in_its_vary(gate, origin, origin_vary, names):
    headers = [("Cache-Control", "max-age=60"), ("Content-Type", "text/plain"), ("ETag", '"z1"')]
    headers += [("Vary", origin_vary)] if origin_vary else []
    origin.set("/z.txt", body=CODED_TEXT, headers=headers, codings=("gzip",), not_modified_for='"z1"')
    server = gate()
    # Request headers (beside Accept-Encoding: gzip), then the expected status and cache status.
    probes = [
        ("GET", {}, 200, "MISS"),
        ("GET", {}, 200, "HIT"),
        ("HEAD", {}, 200, "HIT"),
        ("GET", {"range": "bytes=0-9"}, 206, "HIT"),
        ("GET", {"if_none_match": '"z1"'}, 304, "HIT"),
        ("GET", {"cache_control": "no-cache"}, 200, "HIT"),  # revalidated by the origin's 304
    ]
    for method, extra, status, decision in probes:
        got, head, _ = request_as_written(server, "/z.txt", method, accept_encoding="gzip", **extra)
        assert (got, head.get("x-cache")) == (status, decision), (method, extra, head)
        assert vary_of(head) == names, (method, extra, head)
    assert origin.count["/z.txt"] == 2


class NginxCache:
    """nginx with a proxy cache (which keeps the variants a Vary names apart) in front of the
    gate's proxy port; `front_status` names its own cache status header."""

    front_status = "x-front-cache"

    def __init__(self, workdir, upstream_port):
        require("nginx")
        self.port = free_port()
        workdir.mkdir()
        (workdir / "logs").mkdir()
        temp = "\n".join(f"    {kind}_temp_path {workdir}/{kind};" for kind in ("client_body", "proxy", "fastcgi",
                                                                               "uwsgi", "scgi"))
        config = workdir / "nginx.conf"
        config.write_text(f"""
worker_processes 1;
daemon off;
master_process off;
pid {workdir}/nginx.pid;
error_log {workdir}/logs/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
{temp}
    proxy_cache_path {workdir}/cache keys_zone=front:1m;
    server {{
        listen 127.0.0.1:{self.port};
        location / {{
            proxy_pass http://127.0.0.1:{upstream_port};
            proxy_http_version 1.1;
            proxy_set_header Host app.test;
            proxy_cache front;
            add_header X-Front-Cache $upstream_cache_status;
        }}
    }}
}}
""")
        self.process = subprocess.Popen(["nginx", "-p", str(workdir), "-c", str(config), "-e",
                                         str(workdir / "logs" / "error.log")])
        assert wait_for(self._listening), (workdir / "logs" / "error.log").read_text()

    def _listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return self.process.poll() is not None

    def get(self, path, coding=None):
        with httpx.Client(base_url=f"http://127.0.0.1:{self.port}", timeout=20) as c:
            c.headers.pop("accept-encoding", None)
            return c.get(path, headers={"accept-encoding": coding} if coding else {})

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=20)


def test_a_shared_cache_in_front_never_gives_a_coded_answer_to_a_client_that_did_not_ask(gate, origin, tmp_path):
    for path in ("/m.txt", "/h.txt"):
        origin.set(path, body=CODED_TEXT, headers=[("Cache-Control", "max-age=60"), ("Content-Type", "text/plain")],
                   codings=("gzip",))
    server = gate()
    # /h.txt is stored here before the front cache asks for it: the front keeps a HIT.
    request_as_written(server, "/h.txt", accept_encoding="gzip")
    front = NginxCache(tmp_path / "nginx", server.proxy_port)
    try:
        for path, decision in (("/m.txt", "MISS"), ("/h.txt", "HIT")):
            coded = front.get(path, "gzip")
            assert coded.headers.get("content-encoding") == "gzip" and coded.headers["x-cache"] == decision, path
            assert coded.content == CODED_TEXT
            assert front.get(path, "gzip").headers[NginxCache.front_status] == "HIT", path
            plain = front.get(path)
            assert "content-encoding" not in plain.headers, (path, plain.headers)
            assert plain.content == CODED_TEXT and plain.headers[NginxCache.front_status] != "HIT", path
    finally:
        front.close()


def test_a_proactive_refresh_renews_an_object_before_it_expires(gate, origin):
    origin.set("/p", headers=[("Cache-Control", "max-age=3"), ("ETag", '"p1"')], not_modified_for='"p1"')
    server = gate(cache={"proactive_refresh_enabled": True, "proactive_refresh_percent": 100,
                         "proactive_refresh_before_expiry_seconds": 1})
    with client(server) as c:
        c.get("/p", headers={"authorization": "Bearer secret"})  # bypassed: schedules nothing
        c.get("/p")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and origin.count["/p"] < 3:
            time.sleep(0.05)
        refresh = origin.seen["/p"][2]
        assert refresh.header("if-none-match") == '"p1"' and refresh.header("authorization") is None
        time.sleep(2.5)  # past the first answer's lifetime: the refreshes kept the object fresh
        assert status_of(c.get("/p")) == ("HIT", "cache_hit")


def test_collapse_waiters_past_their_timeout_get_a_stale_copy_when_the_settings_allow(gate, origin):
    origin.set("/cs", headers=STALE)
    server = gate(cache={"collapse_wait_timeout_ms": 100, "collapse_timeout_fallback": "stale_if_available"})
    with client(server) as c:
        c.get("/cs")
    time.sleep(2.2)
    origin.set("/cs", body=b"fresh", headers=STALE, delay=1.0)
    barrier = threading.Barrier(5)

    def fetch(_):
        with client(server) as c:
            barrier.wait(timeout=20)
            r = c.get("/cs")
            return r.content, status_of(r)

    with concurrent.futures.ThreadPoolExecutor(5) as pool:
        results = list(pool.map(fetch, range(5)))
    answers = collections.Counter(results)
    assert answers[(BODY, ("HIT", "cache_collapse_timeout_stale"))] == 4, answers
    assert answers[(b"fresh", ("MISS", "cache_miss"))] == 1, answers
    assert origin.count["/cs"] == 2


def test_a_pool_with_cookie_affinity_bypasses_the_cache(gate, origin):
    origin.set("/a")
    server = gate(vhost_extra={"load_balancing": {"health_check": {"mode": "off"}, "slow_start_seconds": 0,
                                                  "sticky": {"mode": "cookie"}}})
    with client(server) as c:
        for _ in range(2):
            c.cookies.clear()
            assert status_of(c.get("/a")) == ("BYPASS", "sticky_cookie")
        refused = c.get("/a", headers={"cache-control": "only-if-cached"})
        assert refused.status_code == 504 and refused.headers["x-cache"] == "MISS"
    assert origin.count["/a"] == 2
