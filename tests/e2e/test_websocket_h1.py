"""WebSockets over HTTP/1.1 through `zel-gate serve`: python websockets clients and backends (an
echo server, and an asyncio fake for answers no well-behaved server gives), the handshake
refusals, half-close, the idle timeout, the in-flight limit with open sockets, and the tunnel
list and kill of the administration API."""
import asyncio
import base64
import hashlib
import http
import json
import os
import socket
import sqlite3
import threading
import time

import httpx
import pytest
import websockets

from raw_http import http1
from serve_fixture import free_port
from test_admin_auth import create_admin, sign_in, write_headers
from test_cache_admin import audit_rows

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
IDLE_SECS = 2


def accept_for(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def text_frame(payload):
    """An unmasked text frame (server to client), payload under 126 bytes."""
    return bytes([0x81, len(payload)]) + payload


class Backends:
    """An asyncio loop in a thread serving the websockets echo backend and the raw fake."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.echo_port = self.call(self._start_echo())
        self.fake_port = self.call(self._start_fake())

    def call(self, coroutine, timeout=10):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    async def _start_echo(self):
        async def refuse(path, headers):
            if path == "/forbidden":
                return http.HTTPStatus.FORBIDDEN, [("Content-Type", "text/plain")], b"denied by backend\n"
            return None

        async def echo(ws, path=None):
            try:
                await ws.send("welcome")
                async for message in ws:
                    await ws.send(message)
            except websockets.ConnectionClosed:
                pass

        self.echo = await websockets.serve(echo, "127.0.0.1", 0, subprotocols=["chat"], process_request=refuse,
                                           ping_interval=None)
        return self.echo.sockets[0].getsockname()[1]

    async def _start_fake(self):
        async def serve(reader, writer):
            try:
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 5)
                lines = head.decode("latin-1").split("\r\n")
                path = lines[0].split(" ")[1]
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        name, value = line.split(":", 1)
                        headers[name.strip().lower()] = value.strip()
                accept = accept_for(headers.get("sec-websocket-key", ""))
                if path == "/plain":
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                elif path == "/legacy":
                    # An old server: a list in Upgrade and an explicit empty body.
                    writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket, other\r\n"
                                  f"Connection: Upgrade\r\nContent-Length: 0\r\nSec-WebSocket-Accept: {accept}\r\n"
                                  "\r\n").encode())
                    writer.write(text_frame(("origin=" + headers.get("origin", "-") + " host=" +
                                             headers.get("host", "-")).encode()))
                    await writer.drain()
                    await reader.read()  # until the tunnel closes
                elif path == "/unoffered":
                    writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  f"Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Protocol: superchat\r\n\r\n").encode())
                elif path == "/halfclose":
                    writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
                    await writer.drain()
                    got = await asyncio.wait_for(reader.read(), 5)  # everything up to the client's half-close
                    writer.write(b"after-eof:" + str(len(got)).encode())
                    await writer.drain()
                await writer.drain()
            except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError):
                pass
            finally:
                writer.close()

        self.fake = await asyncio.start_server(serve, "127.0.0.1", 0)
        return self.fake.sockets[0].getsockname()[1]

    def close(self):
        async def stop():
            self.echo.close()
            self.fake.close()
        self.call(stop())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


def vhost(id_, host, port, **extra):
    return {"id": id_, "frontend": {"hosts": [host], "listener_ids": ["http"]},
            "backends": [{"id": id_ + "-b", "url": f"http://127.0.0.1:{port}", "allow_private": True}],
            "load_balancing": {"health_check": {"mode": "off"}, "slow_start_seconds": 0},
            "routes": [{"id": "root"}], **extra}


@pytest.fixture(scope="module")
def peers():
    b = Backends()
    yield b
    b.close()


def listeners_on(port):
    return {"endpoints": [{"id": "http", "name": "HTTP", "scope": "internal", "enabled": True,
                           "binding": {"address": f"127.0.0.1:{port}", "tls": False, "http2": False,
                                       "h2c": False, "http3": None}}]}


@pytest.fixture(scope="module")
def gate(peers, zel_gate_bin, seed_bin, tmp_path_factory):
    from serve_fixture import Serve, seed
    port = free_port()
    doc = {"listeners": listeners_on(port),
           "vhosts": [vhost("ws", "ws.test", peers.echo_port),
                      vhost("off", "off.test", peers.echo_port, websockets=False),
                      vhost("legacy", "legacy.test", peers.fake_port, websocket_legacy_support=True,
                            headers={"request": [{"op": "set", "name": "origin", "value": "https://rule.example"}]}),
                      vhost("strict", "strict.test", peers.fake_port)]}
    root = tmp_path_factory.mktemp("ws")
    seed(seed_bin, root / "data", doc)
    server = Serve(zel_gate_bin, root / "data", cwd=root, proxy_port=port,
                   args=("--max-inflight", "2", "--websocket-idle-timeout-secs", str(IDLE_SECS)))
    assert server.wait_banner(), server.stderr
    server.echo_port, server.fake_port = peers.echo_port, peers.fake_port
    yield server
    server.stop()


def connect(gate, host, path="/", **kwargs):
    return websockets.connect(f"ws://{host}:{gate.proxy_port}{path}", host="127.0.0.1", port=gate.proxy_port,
                              open_timeout=5, close_timeout=1, ping_interval=None, **kwargs)


def run(coroutine, timeout=15):
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


def raw_exchange(port, text, timeout=5):
    """Sends a raw request and answers the response head and its Content-Length body."""
    head, body = http1(port, text, timeout)
    return head.encode() + b"\r\n\r\n" + body


def handshake(host, path, version="13", extra=""):
    return (f"GET {path} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: {version}\r\n{extra}\r\n")


def test_echo_both_ways_with_the_chosen_subprotocol(gate):
    async def scenario():
        async with connect(gate, "ws.test", "/chat", subprotocols=["chat"]) as ws:
            assert ws.subprotocol == "chat"
            assert await ws.recv() == "welcome"  # the backend speaks first
            await ws.send("hello")
            assert await ws.recv() == "hello"
            payload = bytes(range(256)) * 300  # larger than one copy buffer
            await ws.send(payload)
            assert await ws.recv() == payload
    run(scenario())


@pytest.mark.parametrize("host,path,status,body", [
    ("strict.test", "/unoffered", 502, b"ZelGate: invalid upstream WebSocket handshake\n"),
    ("strict.test", "/legacy", 502, b"ZelGate: invalid upstream WebSocket handshake\n"),
    ("ws.test", "/forbidden", 403, b"denied by backend\n"),
    ("off.test", "/", 403, None),
])
def test_refused_handshakes(gate, host, path, status, body):
    answer = raw_exchange(gate.proxy_port, handshake(host, path))
    head, _, content = answer.partition(b"\r\n\r\n")
    assert head.startswith(f"HTTP/1.1 {status} ".encode()), answer
    if body is not None:
        assert content == body
    else:
        assert b"upgrade: websocket" not in head.lower()


def test_bad_version_is_refused_before_any_vhost_rule(gate):
    for host in ("ws.test", "off.test"):
        answer = raw_exchange(gate.proxy_port, handshake(host, "/", version="12"))
        assert answer.startswith(b"HTTP/1.1 400 "), answer
        assert answer.endswith(b"\r\n\r\nZelGate: invalid or unsupported WebSocket upgrade\n")


def test_legacy_backend_answer_is_accepted_and_cleaned(gate):
    async def scenario():
        async with connect(gate, "legacy.test", "/legacy", origin="https://app.example") as ws:
            # The tunnel carries the backend's first frame; the backend saw its own authority and
            # the Origin rewritten to match it, even over the vhost's rule that sets one.
            authority = f"127.0.0.1:{gate.fake_port}"
            assert await ws.recv() == f"origin=http://{authority} host={authority}"
            assert "content-length" not in {k.lower() for k in ws.response_headers}
    run(scenario())


def test_half_close_lets_the_backend_finish(gate):
    with socket.create_connection(("127.0.0.1", gate.proxy_port), timeout=5) as s:
        s.sendall(handshake("strict.test", "/halfclose").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
        assert head.startswith(b"HTTP/1.1 101 "), head
        s.sendall(b"12345")
        s.shutdown(socket.SHUT_WR)
        rest = b""
        while chunk := s.recv(4096):
            rest += chunk
    assert rest == b"after-eof:5"


def test_idle_timeout_spares_a_talking_tunnel(gate):
    async def scenario():
        async with connect(gate, "ws.test") as ws:
            assert await ws.recv() == "welcome"
            for i in range(IDLE_SECS + 1):  # traffic every second, beyond the idle timeout
                await asyncio.sleep(1)
                await ws.send(f"tick {i}")
                assert await ws.recv() == f"tick {i}"
            quiet_since = time.monotonic()
            with pytest.raises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), IDLE_SECS + 30)
            waited = time.monotonic() - quiet_since
            # closed by the idle timeout: not before it, and long before the wait above gives up
            assert IDLE_SECS - 0.5 <= waited <= IDLE_SECS + 20, waited
    run(scenario(), timeout=60)


def test_open_tunnels_leave_room_for_ordinary_requests(gate):
    async def scenario():
        async with connect(gate, "ws.test") as first, connect(gate, "ws.test") as second:
            assert await first.recv() == "welcome"
            assert await second.recv() == "welcome"
            # The in-flight limit is 2: open tunnels hold no permit.
            async with httpx.AsyncClient(timeout=5) as client:
                plain = await client.get(f"http://127.0.0.1:{gate.proxy_port}/plain",
                                         headers={"host": "legacy.test"})
            assert plain.status_code == 200 and plain.text == "ok"
            await first.send("still here")
            assert await first.recv() == "still here"
    run(scenario())


def signed_in(gate, client):
    """Signs `client` in (creating the administrator when the gate has none yet); answers the CSRF token."""
    if os.path.exists(os.path.join(gate.data_dir, "setup-token")):
        create_admin(gate, client)
    return sign_in(gate, client).json()["csrf_token"]


@pytest.fixture(scope="module")
def admin_client(gate):
    client = httpx.Client(timeout=20)
    csrf = signed_in(gate, client)
    yield client, csrf
    client.close()


def test_tunnel_is_listed_and_killed(gate):
    client = httpx.Client(timeout=20)
    admin = gate.admin
    csrf = signed_in(gate, client)

    async def scenario():
        async with connect(gate, "ws.test", "/listed") as ws:
            assert await ws.recv() == "welcome"
            await ws.send("abc")
            assert await ws.recv() == "abc"
            listed = await asyncio.to_thread(client.get, admin("/api/tunnels"))
            assert listed.status_code == 200
            tunnels = listed.json()["tunnels"]
            assert len(tunnels) == 1
            tunnel = tunnels[0]
            assert list(tunnel) == ["client", "duration_ms", "host", "id", "protocol", "rx_bytes", "tx_bytes",
                                    "upstream"]
            assert tunnel["protocol"] == "h1-upgrade"
            assert tunnel["host"] == f"ws.test:{gate.proxy_port}"  # the Host as the client sent it
            assert tunnel["client"] == "127.0.0.1"
            assert tunnel["upstream"] == f"http://127.0.0.1:{gate.echo_port}"
            assert tunnel["rx_bytes"] > 0 and tunnel["tx_bytes"] > 0

            # Unicode white space and line feeds around the reason are trimmed away.
            killed = await asyncio.to_thread(client.post, admin(f"/api/tunnels/{tunnel['id']}/kill"),
                                             headers=write_headers(gate, csrf),
                                             content=json.dumps({"reason": "\n done\u2003\n"}))
            assert killed.status_code == 200, killed.text
            assert killed.json()["reason"] == "done"
            assert killed.json()["closed"]["id"] == tunnel["id"]
            assert audit_rows(gate, "tunnel.kill")[-1] == (
                f"tunnel_id={tunnel['id']}; client=127.0.0.1; host=ws.test:{gate.proxy_port}; "
                f"upstream=http://127.0.0.1:{gate.echo_port}; protocol=h1-upgrade; reason=done")
            with pytest.raises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 30)

        again = await asyncio.to_thread(client.post, admin(f"/api/tunnels/{tunnel['id']}/kill"),
                                        headers=write_headers(gate, csrf), content=b"")
        assert again.status_code == 404
        assert again.json() == {"error": "unknown active tunnel"}
        for _ in range(50):
            if not (await asyncio.to_thread(client.get, admin("/api/tunnels"))).json()["tunnels"]:
                break
            await asyncio.sleep(0.05)
        else:
            pytest.fail("the killed tunnel stayed listed")
    try:
        run(scenario())
    finally:
        client.close()


NO_TUNNEL = (404, {"error": "unknown active tunnel"})
BAD_REASON = (422, {"error": "invalid tunnel close reason"})
INVALID_REQUEST = {"error": "auth.invalid_request"}


@pytest.mark.parametrize("content_type,body,answer", [
    # A valid reason reaches the lookup, which finds no tunnel of that id.
    ("application/json", None, NO_TUNNEL),
    ("application/json", "{}", NO_TUNNEL),
    ("application/json", '{"reason": null}', NO_TUNNEL),
    ("application/json", '{"reason": "   "}', NO_TUNNEL),
    ("application/json", '{"reason": "\\nplanned\\n"}', NO_TUNNEL),
    ("application/json", '["stuck"]', NO_TUNNEL),
    ("application/problem+json", json.dumps({"reason": "r" * 256}), NO_TUNNEL),
    # An invalid reason is refused before the lookup.
    ("application/json", json.dumps({"reason": "r" * 257}), BAD_REASON),
    ("application/json", json.dumps({"reason": "\u0142" * 129}), BAD_REASON),
    ("application/json", '{"reason": "two\\nwords"}', BAD_REASON),
    ("application/json", '{"reason": "a\\u0085b"}', BAD_REASON),
    # The body reader's refusals.
    ("text/plain", "{}", (415, INVALID_REQUEST)),
    (None, "{}", (415, INVALID_REQUEST)),
    ("application/json", json.dumps({"reason": "r" * 5000}), (413, INVALID_REQUEST)),
    ("application/json", '{"reason": "a", "other": 1}', (400, INVALID_REQUEST)),
    ("application/json", '{"reason": "a", "reason": "b"}', (400, INVALID_REQUEST)),
    ("application/json", '{"reason": 5}', (400, INVALID_REQUEST)),
    ("application/json", '{"reason": "a"} x', (400, INVALID_REQUEST)),
    ("application/json", '{"reason": ', (400, INVALID_REQUEST)),
])
def test_kill_reason_and_body_rules(gate, admin_client, content_type, body, answer):
    client, csrf = admin_client
    headers = write_headers(gate, csrf)
    if content_type is None:
        del headers["content-type"]
    else:
        headers["content-type"] = content_type
    before = audit_rows(gate, "tunnel.kill")
    got = client.post(gate.admin("/api/tunnels/987654/kill"), headers=headers,
                      content=None if body is None else body.encode())
    assert (got.status_code, got.json()) == answer, got.text
    assert audit_rows(gate, "tunnel.kill") == before


def test_a_kill_whose_audit_row_fails_answers_unavailable_and_still_closes(peers, serve, seed_data_dir):
    port = free_port()
    data_dir = seed_data_dir({"listeners": listeners_on(port), "vhosts": [vhost("ws", "ws.test", peers.echo_port)]})
    server = serve(data_dir=data_dir, proxy_port=port)
    client = httpx.Client(timeout=20)
    create_admin(server, client)
    csrf = sign_in(server, client).json()["csrf_token"]
    # The store refuses the audit row of a kill, and only that one.
    db = sqlite3.connect(os.path.join(data_dir, "config.sqlite3"), timeout=10)
    db.execute("CREATE TRIGGER refuse_kill_audit BEFORE INSERT ON admin_audit WHEN NEW.action = 'tunnel.kill' "
               "BEGIN SELECT RAISE(ABORT, 'audit refused by the test'); END")
    db.commit()
    db.close()

    async def scenario():
        async with connect(server, "ws.test") as ws:
            assert await ws.recv() == "welcome"
            [tunnel] = (await asyncio.to_thread(client.get, server.admin("/api/tunnels"))).json()["tunnels"]
            killed = await asyncio.to_thread(client.post, server.admin(f"/api/tunnels/{tunnel['id']}/kill"),
                                             headers=write_headers(server, csrf), content=b"{}")
            assert (killed.status_code, killed.json()) == (503, {"error": "auth.unavailable"})
            # The tunnel was cancelled before the audit step.
            with pytest.raises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 30)
    try:
        run(scenario())
    finally:
        client.close()
    assert server.stop() == 0
    failures = [line for line in server.stderr.splitlines() if "admin operation failed" in line]
    assert len(failures) == 1 and "audit refused by the test" in failures[0], server.stderr
