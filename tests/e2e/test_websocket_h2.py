"""WebSockets over HTTP/2 Extended CONNECT through `zel-gate serve` (cleartext HTTP/2 by prior
knowledge): a python-h2 client opens the tunnel and speaks WebSocket frames built here; the backend
is a python websockets server reached through an HTTP/1.1 Upgrade, or a python-h2 server that
accepts Extended CONNECT itself. Also the refusals before any backend is asked."""
import asyncio
import json
import os
import socket
import struct
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.settings
import httpx
import pytest
import websockets

from backend_peers import ThreadedListener
from serve_fixture import free_port

ENABLE_CONNECT_PROTOCOL = h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL


# ---- WebSocket frames ------------------------------------------------------------------------

def ws_frame(payload, opcode=1):
    """A masked client frame, FIN set."""
    if isinstance(payload, str):
        payload = payload.encode()
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, 0x80 | n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def ws_parse(buffer):
    """Complete unmasked server frames in buffer: ([(opcode, payload)], rest)."""
    frames = []
    while len(buffer) >= 2:
        n = buffer[1] & 0x7F
        at = 2
        if n == 126:
            if len(buffer) < 4:
                break
            n, at = struct.unpack(">H", buffer[2:4])[0], 4
        elif n == 127:
            if len(buffer) < 10:
                break
            n, at = struct.unpack(">Q", buffer[2:10])[0], 10
        if len(buffer) < at + n:
            break
        frames.append((buffer[0] & 0x0F, buffer[at:at + n]))
        buffer = buffer[at + n:]
    return frames, buffer


# ---- the HTTP/2 client -----------------------------------------------------------------------

class H2Tunnel:
    """One Extended CONNECT stream on its own HTTP/2 connection."""

    def __init__(self, port, authority, path="/chat", protocol="websocket", extra=(), timeout=5):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=True, header_encoding="utf-8", validate_outbound_headers=False))
        self.conn.initiate_connection()
        self.flush()
        self.settings = {}
        self.data = b""
        self.ended = False
        self.reset = None
        self.status = None
        self.headers = {}
        self._pump(lambda: ENABLE_CONNECT_PROTOCOL in self.settings or self.settings.get("seen"))
        self.stream = self.conn.get_next_available_stream_id()
        headers = [(":method", "CONNECT")]
        if protocol is not None:
            headers += [(":protocol", protocol), (":scheme", "http"), (":path", path)]
        headers += [(":authority", authority), ("sec-websocket-version", "13"), *extra]
        self.conn.send_headers(self.stream, headers)
        self.flush()
        self._pump(lambda: self.status is not None or self.reset is not None)

    def flush(self):
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def _pump(self, done, timeout=5):
        deadline = time.monotonic() + timeout
        while not done():
            if time.monotonic() > deadline:
                raise TimeoutError("no answer in time")
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            chunk = self.sock.recv(65536)
            if not chunk:
                self.ended = True
                return
            for event in self.conn.receive_data(chunk):
                if isinstance(event, h2.events.RemoteSettingsChanged):
                    self.settings["seen"] = True
                    for code, change in event.changed_settings.items():
                        self.settings[code] = change.new_value
                elif isinstance(event, h2.events.ResponseReceived):
                    self.headers = dict(event.headers)
                    self.status = int(self.headers[":status"])
                elif isinstance(event, h2.events.DataReceived):
                    self.data += event.data
                    self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    self.ended = True
                elif isinstance(event, h2.events.StreamReset):
                    self.reset = event.error_code
            self.flush()

    def send(self, data, end=False):
        """Sends data in frames of at most 16000 bytes (within the peer's window)."""
        for at in range(0, len(data), 16000):
            self.conn.send_data(self.stream, data[at:at + 16000], end_stream=end and at + 16000 >= len(data))
        self.flush()

    def end(self):
        self.conn.end_stream(self.stream)
        self.flush()

    def messages(self, count, timeout=5):
        """The next `count` WebSocket frames from the backend."""
        got = []

        def enough():
            frames, self.data = ws_parse(self.data)
            got.extend(frames)
            return len(got) >= count or self.ended or self.reset is not None

        self._pump(enough, timeout)
        return got

    def wait_end(self, timeout=5):
        self._pump(lambda: self.ended or self.reset is not None, timeout)

    def close(self):
        self.sock.close()


# ---- backends --------------------------------------------------------------------------------

class WsBackend:
    """A python websockets server on its own thread: "/chat" echoes, "/push" sends `pushes` ticks
    every `interval` seconds and closes."""

    def __init__(self, pushes=6, interval=0.3):
        self.requests = []
        self.pushes, self.interval = pushes, interval
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        async def handler(ws, path=None):
            self.requests.append((ws.path, {k.lower(): v for k, v in ws.request_headers.raw_items()}))
            if ws.path == "/push":
                for i in range(self.pushes):
                    await ws.send(f"tick {i}")
                    await asyncio.sleep(self.interval)
                await ws.close()
                return
            async for message in ws:
                await ws.send(message)

        def run():
            asyncio.set_event_loop(self.loop)
            self.server = self.loop.run_until_complete(
                websockets.serve(handler, "127.0.0.1", 0, subprotocols=["chat.v2"]))
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()
            self.loop.run_forever()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        assert ready.wait(10)

    def close(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


class H2Backend(ThreadedListener):
    """A python-h2 server announcing Extended CONNECT (unless told not to): answers `status` to a
    CONNECT and, for a 2xx, echoes every DATA frame back on the stream and ends its side when the
    client does."""

    def __init__(self, status=200, announce=True):
        self.status = status
        self.announce = announce
        self.requests = []
        super().__init__(backlog=16)

    def _serve(self, sock):
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        if self.announce:
            conn.local_settings = h2.settings.Settings(client=False, initial_values={ENABLE_CONNECT_PROTOCOL: 1})
        conn.initiate_connection()
        sock.settimeout(10)
        try:
            sock.sendall(conn.data_to_send())
            while not self.stopped:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                for event in conn.receive_data(chunk):
                    if isinstance(event, h2.events.RequestReceived):
                        headers = dict(event.headers)
                        self.requests.append(headers)
                        end = self.status >= 300
                        conn.send_headers(event.stream_id, [(":status", str(self.status))], end_stream=end)
                    elif isinstance(event, h2.events.DataReceived):
                        conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                        if self.status < 300:
                            conn.send_data(event.stream_id, event.data)
                    elif isinstance(event, h2.events.StreamEnded) and self.status < 300:
                        conn.end_stream(event.stream_id)
                sock.sendall(conn.data_to_send())
        except (OSError, h2.exceptions.H2Error):
            pass
        finally:
            sock.close()


# ---- the gateway -----------------------------------------------------------------------------

def vhost(id_, host, backend_url, rfc8441=True, protocol=None):
    member = {"id": f"{id_}-b", "url": backend_url, "allow_private": True}
    if protocol:
        member["protocol"] = protocol
        member["preserve_host"] = False
    return {"id": id_, "frontend": {"hosts": [host], "listener_ids": ["h2c"]}, "backends": [member],
            "load_balancing": {"health_check": {"mode": "off"}, "slow_start_seconds": 0},
            "routes": [{"id": "root"}], "websocket_rfc8441": rfc8441}


class Gate:
    def __init__(self, server, port, log, exporter):
        self.server, self.port, self.log, self.exporter = server, port, log, exporter

    def entries(self, host, count=1):
        """The access-log entries for `host`, once there are `count` of them."""
        deadline = time.monotonic() + 10
        while True:
            lines = []
            if os.path.exists(self.log):
                with open(self.log, encoding="utf-8") as f:
                    lines = [json.loads(line) for line in f.read().splitlines()]
            lines = [line for line in lines if line["host"] == host]
            if len(lines) >= count or time.monotonic() > deadline:
                assert len(lines) >= count, f"fewer than {count} access-log lines for {host}"
                return lines

    def metric(self, name):
        text = httpx.get(f"http://127.0.0.1:{self.exporter}/metrics", timeout=5).text
        for line in text.splitlines():
            if line.startswith(name + " "):
                return float(line.rsplit(" ", 1)[1])
        raise AssertionError(f"{name} not exported")


def start_gate(zel_gate_bin, seed_bin, directory, vhosts, args=()):
    from serve_fixture import Serve, seed
    h2c, proxy, exporter = free_port(), free_port(), free_port()
    log = directory / "access.jsonl"
    seed(seed_bin, directory / "data", {
        "listeners": {"endpoints": [
            {"id": "http", "binding": {"address": f"127.0.0.1:{proxy}"}},
            {"id": "h2c", "binding": {"address": f"127.0.0.1:{h2c}", "h2c": True}}]},
        "vhosts": vhosts,
        "logging": {"file": {"enabled": True, "path": str(log)}},
        "prometheus": {"enabled": True, "listen": f"127.0.0.1:{exporter}"}})
    server = Serve(zel_gate_bin, directory / "data", cwd=directory, proxy_port=proxy, args=list(args))
    if not server.wait_banner():
        server.wait()
        pytest.fail(f"serve ended during start-up: {server.stderr}")
    return Gate(server, h2c, log, exporter)


@pytest.fixture(scope="module")
def backends():
    ws, echo, refusing, unannounced = WsBackend(), H2Backend(), H2Backend(status=404), H2Backend(announce=False)
    yield ws, echo, refusing, unannounced
    for backend in (ws, echo, refusing, unannounced):
        backend.close()


@pytest.fixture(scope="module")
def gate(zel_gate_bin, seed_bin, tmp_path_factory, backends):
    """One gateway for the module: app.test bridged to the websockets backend, off.test the same
    with RFC 8441 off, h2.test and nf.test to the python-h2 backends."""
    ws, echo, refusing, unannounced = backends
    ws_url = f"http://127.0.0.1:{ws.port}"
    g = start_gate(zel_gate_bin, seed_bin, tmp_path_factory.mktemp("gate"), [
        vhost("app", "app.test", ws_url), vhost("off", "off.test", ws_url, rfc8441=False),
        vhost("h2", "h2.test", f"http://127.0.0.1:{echo.port}", protocol="http2"),
        vhost("nf", "nf.test", f"http://127.0.0.1:{refusing.port}", protocol="http2"),
        vhost("na", "na.test", f"http://127.0.0.1:{unannounced.port}", protocol="http2")])
    yield g
    g.server.stop()
    assert "AddressSanitizer" not in g.server.stderr, g.server.stderr


def test_bridged_to_an_http1_websocket_backend(gate, backends):
    ws_backend = backends[0]
    before = len(ws_backend.requests)
    t = H2Tunnel(gate.port, "app.test", extra=[("sec-websocket-protocol", "chat.v2")])
    try:
        assert t.status == 200, t.headers
        assert t.headers.get("sec-websocket-protocol") == "chat.v2"
        assert "sec-websocket-accept" not in t.headers and "upgrade" not in t.headers
        for text in ["hello", "x" * 40000, "bye"]:
            t.send(ws_frame(text))
            [(opcode, payload)] = t.messages(1)
            assert (opcode, payload) == (1, text.encode())
        assert gate.metric("zel_gate_websocket_h2_rfc8441_tunnels_active") == 1
        # Closing: the client's close frame reaches the backend, which answers and closes.
        t.send(ws_frame(struct.pack(">H", 1000), opcode=8))
        [(opcode, _)] = t.messages(1)
        assert opcode == 8
        t.end()
        t.wait_end()
        assert t.reset is None, "the response stream ends normally"
    finally:
        t.close()
    [(path, headers)] = ws_backend.requests[before:]
    assert path == "/chat"
    assert headers["upgrade"].lower() == "websocket"
    assert len(headers["sec-websocket-key"]) == 24, "a key of the proxy's own"
    [entry] = gate.entries("app.test")
    assert entry["status"] == 200 and entry["outcome"] == "complete", entry
    assert entry["websocket_phase"] == "tunnel_started" and entry.get("websocket_error") is None, entry
    assert entry["request_bytes"] > 40000 and entry["response_bytes"] > 40000, entry
    assert gate.metric("zel_gate_websocket_h2_rfc8441_tunnels_active") == 0


def test_tunnelled_to_an_http2_backend_and_its_refusal(gate, backends):
    _, echo, refusing, unannounced = backends
    opened = gate.metric("zel_gate_websocket_h2_rfc8441_tunnels_total")
    t = H2Tunnel(gate.port, "h2.test", path="/live?x=1")
    try:
        assert t.status == 200, t.headers
        frame = ws_frame("hello")
        t.send(frame)
        t._pump(lambda: len(t.data) >= len(frame))
        assert t.data == frame, "the bytes come back as sent"
        assert gate.metric("zel_gate_websocket_h2_rfc8441_tunnels_active") == 1
        t.end()
        t.wait_end()
        assert t.ended and t.reset is None
    finally:
        t.close()
    [seen] = echo.requests
    assert seen[":method"] == "CONNECT" and seen[":protocol"] == "websocket" and seen[":path"] == "/live?x=1"
    assert "sec-websocket-key" not in seen
    [entry] = gate.entries("h2.test")
    assert entry["outcome"] == "complete" and entry["websocket_phase"] == "tunnel_started", entry
    assert entry["request_bytes"] == len(frame) and entry["response_bytes"] == len(frame), entry

    nf = H2Tunnel(gate.port, "nf.test")
    try:
        assert nf.status == 404
        nf.wait_end()
    finally:
        nf.close()
    [entry] = gate.entries("nf.test")
    assert entry["status"] == 404 and entry.get("websocket_error") is None, entry
    assert len(refusing.requests) == 1

    # A backend that never announced Extended CONNECT is not asked: an ordinary failure.
    na = H2Tunnel(gate.port, "na.test")
    try:
        na.wait_end()
        assert na.status == 502
        assert na.data == b"ZelGate: upstream did not provide a valid HTTP response\n"
    finally:
        na.close()
    [entry] = gate.entries("na.test")
    assert (entry["websocket_phase"], entry["websocket_error"]) == ("upstream_request_failed", "upstream_http_error")
    assert unannounced.requests == []
    assert gate.metric("zel_gate_websocket_h2_rfc8441_tunnels_active") == 0
    assert gate.metric("zel_gate_websocket_h2_rfc8441_tunnels_total") == opened + 1, "only the accepted tunnel counts"


def test_refusals_before_the_backend(gate, backends):
    before = len(backends[0].requests)
    cases = [
        ("off.test", "websocket", 421, "ZelGate: RFC 8441 WebSocket transport is not enabled for this vhost\n"),
        ("app.test", "connect-udp", 501, "ZelGate: unsupported Extended CONNECT protocol\n"),
    ]
    for authority, protocol, status, text in cases:
        t = H2Tunnel(gate.port, authority, protocol=protocol)
        try:
            t.wait_end()
            assert t.status == status, (authority, protocol, t.headers, t.data)
            assert t.data.decode() == text
        finally:
            t.close()
    assert len(backends[0].requests) == before


def test_a_server_push_tunnel_outlives_the_body_idle_timeout(zel_gate_bin, seed_bin, tmp_path):
    backend = WsBackend(pushes=6, interval=0.25)
    g = start_gate(zel_gate_bin, seed_bin, tmp_path, [vhost("app", "app.test", f"http://127.0.0.1:{backend.port}")],
                   args=["--body-idle-timeout-secs", "1", "--websocket-idle-timeout-secs", "2"])
    try:
        t = H2Tunnel(g.port, "app.test", path="/push")
        try:
            assert t.status == 200
            # 1.5 s of pushes with nothing from the client.
            got = t.messages(6, timeout=6)
            assert [payload for _, payload in got[:6]] == [f"tick {i}".encode() for i in range(6)]
            assert t.reset is None
            t.send(ws_frame(struct.pack(">H", 1000), opcode=8), end=True)
            t.wait_end()
            assert t.reset is None
        finally:
            t.close()
        [entry] = g.entries("app.test")
        assert entry.get("websocket_error") is None and entry["outcome"] == "complete", entry
    finally:
        g.server.stop()
        backend.close()
