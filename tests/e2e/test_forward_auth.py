"""Forward authentication against a scripted authentication server on loopback: who is admitted
with which identity, who is sent to the login page or refused, what the authentication server is
told, and that neither a slow server nor shutdown holds a request for long."""
import asyncio
import json
import signal
import socket
import threading
import time
import urllib.parse

import httpx
import pytest

from serve_fixture import free_port

REFUSAL = "ZelGate: authentication required or authentication service unavailable\n"
BACKEND_BODY = "backend stand-in\n"
LOGIN = "https://login.test/login?app=shop&redirect_uri=old"


class FakeAuth:
    """An HTTP/1.1 server on 127.0.0.1 answering each request with `answer(request)`: a tuple
    (status, [(name, value)...], body bytes) or None to never answer. Every request it reads is
    recorded as a dict with method, target and headers (a list of (lower-case name, value))."""

    def __init__(self):
        self.port = free_port()
        self.requests = []
        self.answer = lambda request: (200, [], b"")
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        assert self._ready.wait(10)

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._server = self._loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", self.port))
        self._ready.set()
        self._loop.run_forever()
        self._loop.close()

    async def _serve(self, reader, writer):
        try:
            for _ in range(1000):
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                headers = []
                for line in lines[1:]:
                    if line:
                        name, value = line.split(":", 1)
                        headers.append((name.strip().lower(), value.strip()))
                request = {"method": method, "target": target, "headers": headers}
                self.requests.append(request)
                answer = self.answer(request)
                if answer is None:
                    await asyncio.sleep(60)
                    return
                status, fields, body = answer
                out = f"HTTP/1.1 {status} X\r\n"
                for name, value in fields:
                    out += f"{name}: {value}\r\n"
                out += f"content-length: {len(body)}\r\n\r\n"
                writer.write(out.encode("latin-1") + body)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    def close(self):
        async def stop():
            self._server.close()
            tasks = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        asyncio.run_coroutine_threadsafe(stop(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)

    def header(self, request, name):
        return [value for key, value in request["headers"] if key == name]


def listener(port):
    return {"id": "http", "name": "HTTP", "scope": "internal", "enabled": True,
            "binding": {"address": f"127.0.0.1:{port}", "tls": False, "http2": False, "h2c": False, "http3": None}}


def document(proxy_port, auth_port, **tinyauth):
    settings = {"enabled": True, "url": f"http://127.0.0.1:{auth_port}", "login_url": LOGIN,
                "allow_private": True, "connect_timeout_seconds": 1, "timeout_seconds": 2,
                "request_headers": ["cookie", "authorization", "x-api-key", "user-agent", "accept", "x-user"],
                "response_headers": ["remote-user", "remote-email", "x-user"]}
    settings.update(tinyauth)
    return {
        "listeners": {"endpoints": [listener(proxy_port)]},
        "vhosts": [{
            "id": "app",
            "frontend": {"hosts": ["app.test"], "listener_ids": ["http"]},
            "backends": [{"id": "a", "url": f"http://127.0.0.1:{free_port()}", "allow_private": True}],
            "load_balancing": {"health_check": {"mode": "off"}},
            "routes": [{"id": "all", "path_prefix": "/",
                        "response": {"status": 200, "content_type": "text/plain", "body": BACKEND_BODY}}],
            "pages": {"errors": {code: {"kind": "html", "html": f"<p>custom {code}</p>"}
                                 for code in ("401", "403", "502", "503", "504")}},
            "tinyauth": settings,
        }],
    }


@pytest.fixture
def auth():
    server = FakeAuth()
    yield server
    server.close()


@pytest.fixture
def gated(serve, seed_data_dir, auth):
    """gated(**tinyauth settings) -> (running server, client) for the gated vhost app.test."""
    clients = []

    def start(**tinyauth):
        proxy = free_port()
        server = serve(data_dir=seed_data_dir(document(proxy, auth.port, **tinyauth)), proxy_port=proxy)
        client = httpx.Client(base_url=server.proxy(), headers={"host": "app.test"}, timeout=15)
        clients.append(client)
        return server, client

    yield start
    for client in clients:
        client.close()


def assert_refusal(response, status):
    assert response.status_code == status, response.text
    assert response.text == REFUSAL
    assert response.headers["content-type"] == "text/plain; charset=utf-8"
    assert response.headers["cache-control"] == "private, no-store"


def test_admitted_with_the_identity_and_the_request_described(gated, auth):
    auth.answer = lambda request: (200, [("remote-user", "ann"), ("remote-email", "ann@a.test"),
                                         ("remote-groups", "admins")], b"ok")
    server, client = gated()
    response = client.get("/a/b?x=1&y=%20", headers=[
        ("remote-user", "mallory"), ("Remote-Groups", "root"), ("x-user", "mallory"),
        ("x-original-url", "https://evil.test/"), ("x-original-method", "DELETE"),
        ("cookie", "a=1; zelgate_session=secret"), ("cookie", "b=2"), ("user-agent", "tester"),
        ("referer", "https://r.test/"), ("x-forwarded-for", "203.0.113.9")])
    assert response.status_code == 200, response.text
    assert response.text == BACKEND_BODY
    assert response.headers["cache-control"] == "private, no-store"

    [request] = auth.requests
    assert request["method"] == "GET"
    assert request["target"] == "/api/auth/nginx"
    assert auth.header(request, "host") == [f"127.0.0.1:{auth.port}"]
    assert auth.header(request, "x-original-url") == [f"http://app.test/a/b?x=1&y=%20"]
    assert auth.header(request, "x-original-method") == ["GET"]
    assert auth.header(request, "remote-user") == []
    assert auth.header(request, "remote-groups") == []
    assert auth.header(request, "x-user") == []
    assert auth.header(request, "cookie") == ["a=1; b=2"]
    assert auth.header(request, "user-agent") == ["tester"]
    assert auth.header(request, "referer") == []
    assert auth.header(request, "x-real-ip") == ["127.0.0.1"]
    assert auth.header(request, "x-forwarded-host") == ["app.test"]
    assert auth.header(request, "x-forwarded-proto") == ["http"]
    assert len(auth.header(request, "x-forwarded-for")) == 1
    assert len(auth.header(request, "forwarded")) == 1
    assert all("zelgate_session" not in value for _, value in request["headers"])


def test_every_request_is_verified_and_the_method_named(gated, auth):
    auth.answer = lambda request: (204, [], b"")
    server, client = gated()
    assert client.get("/").status_code == 200
    assert client.request("PURGE", "/p").status_code == 200
    assert [auth.header(r, "x-original-method") for r in auth.requests] == [["GET"], ["PURGE"]]


def test_login_redirect_is_built_from_the_login_url(gated, auth):
    auth.answer = lambda request: (401, [], b"")
    server, client = gated()
    response = client.get("/a?x=1")
    assert_refusal(response, 302)
    requested = "http://app.test/a?x=1"
    assert response.headers["location"] == (
        "https://login.test/login?app=shop&redirect_uri=" + urllib.parse.quote(requested, safe=""))
    assert "%3A%2F%2F" in response.headers["location"]


@pytest.mark.parametrize("location,expected", [
    ("/login?next=1", "https://login.test/login?next=1"),
    ("https://login.test/other", "https://login.test/other"),
    ("https://evil.test/login", None),
    ("//evil.test/login", None),
    ("/\\evil.test/login", None),
])
def test_login_redirect_named_by_the_server(gated, auth, location, expected):
    auth.answer = lambda request: (401, [("x-tinyauth-location", location)], b"")
    server, client = gated()
    response = client.get("/a")
    assert_refusal(response, 302)
    built = "https://login.test/login?app=shop&redirect_uri=http%3A%2F%2Fapp.test%2Fa"
    assert response.headers["location"] == (expected or built)


@pytest.mark.parametrize("redirect_forbidden,location,status", [
    (True, "/denied", 302),
    (True, "https://evil.test/denied", 403),
    (True, None, 403),
    (False, "/denied", 403),
])
def test_forbidden(gated, auth, redirect_forbidden, location, status):
    fields = [("x-tinyauth-location", location)] if location else []
    auth.answer = lambda request: (403, fields, b"")
    server, client = gated(redirect_forbidden=redirect_forbidden)
    response = client.get("/a")
    assert_refusal(response, status)
    if status == 302:
        assert response.headers["location"] == "https://login.test/denied"
    else:
        assert "location" not in response.headers


@pytest.mark.parametrize("answer", [
    (302, [("location", "/elsewhere")], b""),
    (500, [], b""),
    (404, [], b""),
    (200, [], b"x" * 20000),
], ids=["302", "500", "404", "oversized body"])
def test_service_failures_answer_502_with_the_plain_refusal(gated, auth, answer):
    auth.answer = lambda request: answer
    server, client = gated()
    assert_refusal(client.get("/a"), 502)


def test_answer_body_at_the_limit_admits(gated, auth):
    auth.answer = lambda request: (200, [("remote-user", "ann")], b"x" * 16384)
    server, client = gated()
    assert client.get("/").status_code == 200


def test_unreachable_server_answers_502(gated, auth):
    server, client = gated(url=f"http://127.0.0.1:{free_port()}")
    assert_refusal(client.get("/"), 502)


@pytest.mark.parametrize("size,status", [(8192, 200), (8193, 502)])
def test_identity_size_limit(gated, auth, size, status):
    half = size // 2
    auth.answer = lambda request: (200, [("remote-user", "u" * half), ("remote-email", "e" * (size - half))], b"")
    server, client = gated()
    response = client.get("/")
    assert response.status_code == status
    if status == 502:
        assert_refusal(response, 502)


def test_slow_server_times_out_with_504(gated, auth):
    auth.answer = lambda request: None
    server, client = gated(timeout_seconds=1)
    started = time.monotonic()
    assert_refusal(client.get("/"), 504)
    assert len(auth.requests) == 1
    assert time.monotonic() - started < 10


def test_shutdown_ends_a_waiting_verification_with_503(gated, auth):
    auth.answer = lambda request: None
    server, client = gated(timeout_seconds=60)
    result = {}

    def ask():
        result["response"] = client.get("/")

    thread = threading.Thread(target=ask)
    thread.start()
    for _ in range(200):
        if auth.requests:
            break
        time.sleep(0.05)
    assert auth.requests, "the verification request never arrived"
    server.proc.send_signal(signal.SIGTERM)
    thread.join(30)
    assert not thread.is_alive()
    assert_refusal(result["response"], 503)
    assert server.wait(30) == 0
