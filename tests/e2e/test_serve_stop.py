"""How `zel-gate serve` stops: SIGHUP stops it like SIGTERM (the drain, the cold-tier flush, status
0), also when it comes during the start-up, the stop says when its drain begins (with the open
connections) and when it ends, a further SIGINT, SIGTERM or SIGHUP during the drain changes nothing,
the drain refuses new connections on every port, keep-alive clients sending back to back see answers
and clean closes and never a reset, a keep-alive answer in progress when the drain began is the
connection's last, open WebSockets are sent a Close with 1001 before their connection ends, and a
message over the demo echo's limit gets 1009."""
import asyncio
import os
import select
import selectors
import signal
import socket
import threading
import time

import httpx
import pytest
import websockets

from backend_peers import Backend, ThreadedListener, response
from polling import wait_for
from serve_fixture import free_port

OBJECTS = 12


def listener(port):
    return {"id": "http", "name": "HTTP", "scope": "internal", "enabled": True,
            "binding": {"address": f"127.0.0.1:{port}", "tls": False, "http2": False, "h2c": False, "http3": None}}


def vhost(host, url):
    return {"id": host.split(".")[0], "frontend": {"hosts": [host], "listener_ids": ["http"]},
            "backends": [{"id": "b", "url": url, "allow_private": True}],
            "load_balancing": {"health_check": {"mode": "off"}, "slow_start_seconds": 0},
            "routes": [{"id": "root"}]}


def origin_answer(request):
    path = request.target.split("?")[0]
    if path.startswith("/obj/"):
        return response(200, path.encode(), [("Cache-Control", "max-age=600")])
    if path == "/fast":
        return response(200, b"fast", [("Cache-Control", "no-store")])
    if path == "/slow":
        return ("delay", 0.5, response(200, b"slow", [("Cache-Control", "no-store")]))
    if path == "/hang":
        return ("delay", 300, response(200, b"late"))
    return response(404, b"none")


@pytest.fixture
def origin():
    backend = Backend(origin_answer, "origin")
    yield backend
    backend.close()


def seen(origin, path):
    with origin.lock:
        return sum(1 for r in origin.requests if r.target.split("?")[0] == path)


def read_stderr_until(server, text, timeout=60):
    """Reads the running server's standard error into server.stderr until it holds `text`."""
    deadline = time.monotonic() + timeout
    while text not in server.stderr:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no {text!r} on standard error: {server.stderr}")
        ready, _, _ = select.select([server.proc.stderr], [], [], left)
        if ready:
            chunk = os.read(server.proc.stderr.fileno(), 65536)
            if not chunk:
                raise AssertionError(f"standard error closed before {text!r}: {server.stderr}")
            server.stderr += chunk.decode(errors="replace")


class SlowLoad:
    """Keep-alive clients asking for /slow (half a second at the origin each) until the server
    stops; counts the answers by status."""

    def __init__(self, port, clients=4):
        self.port = port
        self.lock = threading.Lock()
        self.statuses = {}
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(clients)]
        for t in self.threads:
            t.start()

    def _run(self):
        while not self.done.is_set():
            try:
                with httpx.Client(base_url=f"http://127.0.0.1:{self.port}", headers={"host": "app.test"},
                                  timeout=30) as client:
                    while not self.done.is_set():
                        status = client.get("/slow").status_code
                        with self.lock:
                            self.statuses[status] = self.statuses.get(status, 0) + 1
            except httpx.HTTPError:
                time.sleep(0.05)

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join(30)


def test_sighup_under_load_drains_flushes_the_hot_cache_to_disk_and_exits_zero(serve, seed_data_dir, origin):
    port = free_port()
    document = {"listeners": {"endpoints": [listener(port)]}, "vhosts": [vhost("app.test", origin.url)],
                "cache": {"cold_enabled": True, "cold_path": "cache/cold", "cold_on_shutdown": True,
                          "expose_status": True}}
    data_dir = seed_data_dir(document)
    server = serve(data_dir=data_dir, proxy_port=port, args=("--shutdown-timeout-secs", "30"))
    with httpx.Client(base_url=server.proxy(), headers={"host": "app.test"}, timeout=20) as client:
        for i in range(OBJECTS):
            assert client.get(f"/obj/{i}").status_code == 200
            assert client.get(f"/obj/{i}").headers.get("x-cache") == "HIT"
    fetched = sum(seen(origin, f"/obj/{i}") for i in range(OBJECTS))

    load = SlowLoad(port)
    deadline = time.monotonic() + 30
    while seen(origin, "/slow") < 8 and time.monotonic() < deadline:
        time.sleep(0.05)
    status = server.stop(signal.SIGHUP, timeout=60)
    load.stop()
    assert status == 0, server.stderr
    # Every request the origin got while the server stopped was answered to its client: none cut.
    assert load.statuses.get(200, 0) == seen(origin, "/slow"), (load.statuses, server.stderr)
    assert set(load.statuses) == {200}, load.statuses
    assert "graceful shutdown started reason=SIGHUP" in server.stderr, server.stderr
    assert "flushed hot cache objects to cold storage before shutdown" in server.stderr, server.stderr
    assert server.stderr.rstrip().endswith("graceful shutdown finished"), server.stderr

    # After the restart the objects come from the disk tier, without the origin.
    again = serve(data_dir=data_dir, proxy_port=port)
    with httpx.Client(base_url=again.proxy(), headers={"host": "app.test"}, timeout=20) as client:
        for i in range(OBJECTS):
            r = client.get(f"/obj/{i}", headers={"cache-control": "only-if-cached"})
            assert (r.status_code, r.text) == (200, f"/obj/{i}"), i
    assert sum(seen(origin, f"/obj/{i}") for i in range(OBJECTS)) == fetched
    assert again.stop() == 0, again.stderr


@pytest.fixture
def demo_gate(serve, seed_data_dir):
    """A server whose vhost ws.test forwards to its own demo backend (the WebSocket echo)."""
    port, demo_port = free_port(), free_port()
    document = {"listeners": {"endpoints": [listener(port)]},
                "vhosts": [vhost("ws.test", f"http://127.0.0.1:{demo_port}")]}
    data_dir = seed_data_dir(document)
    return serve(data_dir=data_dir, proxy_port=port, demo=True, demo_port=demo_port)


def connect(server):
    return websockets.connect(f"ws://ws.test:{server.proxy_port}/ws", host="127.0.0.1", port=server.proxy_port,
                              open_timeout=10, close_timeout=5, ping_interval=None, max_size=None)


def test_a_stop_tells_its_drain_and_open_websockets_get_a_1001_close(demo_gate):
    async def session():
        async with connect(demo_gate) as ws:
            await ws.send("before the stop")
            assert await ws.recv() == "before the stop"
            demo_gate.proc.send_signal(signal.SIGTERM)
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await asyncio.wait_for(ws.recv(), 30)
            return closed.value.rcvd

    rcvd = asyncio.run(session())
    assert rcvd is not None, "the connection ended without a Close frame"
    assert (rcvd.code, rcvd.reason) == (1001, "server shutting down")
    assert demo_gate.wait(60) == 0, demo_gate.stderr
    lines = demo_gate.stderr.splitlines()
    started = [i for i, line in enumerate(lines) if "graceful shutdown started reason=SIGTERM" in line]
    finished = [i for i, line in enumerate(lines) if line.endswith("graceful shutdown finished")]
    assert len(started) == 1 and len(finished) == 1 and started[0] < finished[0], demo_gate.stderr
    assert "open_connections=1 " in lines[started[0]], lines[started[0]]


def test_a_message_over_the_echo_limit_gets_a_1009_close(demo_gate):
    async def session():
        async with connect(demo_gate) as ws:
            await ws.send("x" * 1000)
            assert await ws.recv() == "x" * 1000
            await ws.send("y" * 70000)
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await asyncio.wait_for(ws.recv(), 30)
            return closed.value.rcvd

    rcvd = asyncio.run(session())
    assert rcvd is not None, "the connection ended without a Close frame"
    assert (rcvd.code, rcvd.reason) == (1009, "message too big")


BIG = bytes(range(256)) * 2048  # 512 KiB


@pytest.fixture
def held_origin():
    """An origin whose answers to /held (512 KiB) wait until `release` is set; the others are
    origin_answer's."""
    release = threading.Event()

    def answer(request):
        if request.target == "/held":
            release.wait(120)
            return response(200, BIG, [("Cache-Control", "no-store"), ("Content-Type", "application/octet-stream")])
        return origin_answer(request)

    backend = Backend(answer, "held")
    backend.release = release
    yield backend
    release.set()
    backend.close()


def ask_in_background(url, host="app.test"):
    """GETs `url` on a thread of its own; answers the thread and the list its outcome lands in
    (the response, or the error's type name)."""
    outcome = []

    def run():
        try:
            outcome.append(httpx.get(url, headers={"host": host}, timeout=120))
        except httpx.HTTPError as e:
            outcome.append(type(e).__name__)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


@pytest.mark.parametrize("further", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_further_signal_during_the_drain_changes_nothing(serve, seed_data_dir, held_origin, further):
    port = free_port()
    data_dir = seed_data_dir({"listeners": {"endpoints": [listener(port)]},
                              "vhosts": [vhost("app.test", held_origin.url)]})
    server = serve(data_dir=data_dir, proxy_port=port, args=("--shutdown-timeout-secs", "600"))
    client, outcome = ask_in_background(server.proxy("/held"))
    assert wait_for(lambda: seen(held_origin, "/held") == 1, timeout=30), "the request never reached the origin"
    server.proc.send_signal(signal.SIGTERM)
    read_stderr_until(server, "graceful shutdown started reason=SIGTERM open_connections=1 ")
    server.proc.send_signal(further)
    line = f"graceful shutdown already under way; the signal changes nothing signal={further.name} drain_left_secs="
    read_stderr_until(server, line)
    assert server.proc.poll() is None
    left = int(server.stderr.split(line, 1)[1].split()[0])
    assert 0 < left <= 600, left
    held_origin.release.set()
    client.join(60)
    assert outcome and not isinstance(outcome[0], str), outcome
    assert (outcome[0].status_code, outcome[0].content == BIG) == (200, True)
    assert server.wait(60) == 0, server.stderr
    assert server.stderr.rstrip().endswith("graceful shutdown finished"), server.stderr


def listening_ports(pid):
    """The TCP ports the process listens on, one entry per listening socket."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = []
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for row in f.read().splitlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    ports.append(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def refused(port):
    with socket.socket() as s:
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", port))
        except ConnectionRefusedError:
            return True
        return False


def test_the_drain_refuses_new_connections_on_every_listening_port(serve, seed_data_dir, held_origin):
    ports = {name: free_port() for name in ("http", "tls", "h2c", "exporter", "relay", "admin", "demo")}
    tls = {**listener(ports["tls"]), "id": "https", "binding": {**listener(ports["tls"])["binding"], "tls": True}}
    h2c = {**listener(ports["h2c"]), "id": "h2c", "binding": {**listener(ports["h2c"])["binding"], "h2c": True}}
    data_dir = seed_data_dir({
        "listeners": {"endpoints": [listener(ports["http"]), tls, h2c]},
        "vhosts": [vhost("app.test", held_origin.url)],
        "prometheus": {"enabled": True, "listen": f"127.0.0.1:{ports['exporter']}"},
        "streams": [{"id": "relay", "protocol": "tcp", "listen": f"127.0.0.1:{ports['relay']}",
                     "upstream": f"127.0.0.1:{held_origin.port}"}]})
    server = serve(data_dir=data_dir, proxy_port=ports["http"], admin_port=ports["admin"], demo=True,
                   demo_port=ports["demo"], args=("--shutdown-timeout-secs", "600"))
    assert set(listening_ports(server.proc.pid)) == set(ports.values()), server.banner
    client, outcome = ask_in_background(server.proxy("/held"))
    assert wait_for(lambda: seen(held_origin, "/held") == 1, timeout=30), "the request never reached the origin"
    server.proc.send_signal(signal.SIGTERM)
    read_stderr_until(server, "graceful shutdown started reason=SIGTERM open_connections=1 ")
    # The slow request holds the drain open; meanwhile no socket listens and every port refuses.
    assert wait_for(lambda: listening_ports(server.proc.pid) == [], timeout=30), \
        "listening sockets stay open during the drain"
    for name, port in ports.items():
        assert refused(port), name
    assert server.proc.poll() is None and outcome == [], outcome
    held_origin.release.set()
    client.join(60)
    assert outcome and not isinstance(outcome[0], str) and outcome[0].status_code == 200, outcome
    assert server.wait(60) == 0, server.stderr


class StreamingOrigin(ThreadedListener):
    """Answers each request with a keep-alive 200 of 128 KiB: the head and the first half at once,
    the second half once `release` is set."""

    def __init__(self):
        self.release = threading.Event()
        self.requests = 0
        super().__init__()

    def _serve(self, conn):
        conn.settimeout(120)
        try:
            buffer = b""
            while b"\r\n\r\n" not in buffer:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buffer += chunk
            self.requests += 1
            half = BIG[:65536]
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 131072\r\nCache-Control: no-store\r\n"
                         b"Content-Type: application/octet-stream\r\n\r\n" + half)
            self.release.wait(120)
            conn.sendall(half)
        except OSError:
            pass
        finally:
            conn.close()


def test_a_request_after_a_keep_alive_answer_streaming_when_the_drain_began_gets_a_clean_close(serve,
                                                                                               seed_data_dir):
    streaming = StreamingOrigin()
    try:
        port = free_port()
        data_dir = seed_data_dir({"listeners": {"endpoints": [listener(port)]},
                                  "vhosts": [vhost("app.test", f"http://127.0.0.1:{streaming.port}")]})
        server = serve(data_dir=data_dir, proxy_port=port, args=("--shutdown-timeout-secs", "600"))
        sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        sock.sendall(b"GET /stream HTTP/1.1\r\nHost: app.test\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < 65536:
            chunk = sock.recv(65536)
            assert chunk, data[:200]
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200") and b"connection: close" not in head.lower(), head
        server.proc.send_signal(signal.SIGTERM)
        read_stderr_until(server, "graceful shutdown started reason=SIGTERM open_connections=1 ")
        assert wait_for(lambda: refused(port), timeout=30), "the drain never began"
        streaming.release.set()
        while len(body) < 131072:
            chunk = sock.recv(65536)
            assert chunk, len(body)
            body += chunk
        assert body == BIG[:65536] * 2
        # At once, as a client that took the promised keep-alive at its word does.
        sock.sendall(b"GET /next HTTP/1.1\r\nHost: app.test\r\n\r\n")
        after = b""
        while chunk := sock.recv(65536):  # a reset raises ConnectionResetError here
            after += chunk
        assert after == b"", after[:200]
        sock.close()
        assert streaming.requests == 1
        assert server.wait(60) == 0, server.stderr
    finally:
        streaming.release.set()
        streaming.close()


class KeepAliveLoad:
    """`count` keep-alive connections driven from one thread, each sending its next request for
    /fast to `host` as soon as the last answer is in, until the server closes it. answers[i]
    counts the answers of connection i; outcomes[i] says how it ended: "closed" for a clean end,
    "reset", or "cut" (a response ended early)."""

    def __init__(self, port, host, count):
        self.request = f"GET /fast HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
        self.answers, self.outcomes = [0] * count, [None] * count
        self.selector = selectors.DefaultSelector()
        for i in range(count):
            sock = socket.create_connection(("127.0.0.1", port), timeout=30)
            sock.setblocking(False)
            sock.sendall(self.request)
            self.selector.register(sock, selectors.EVENT_READ, [i, b""])
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _end(self, key, outcome):
        self.outcomes[key.data[0]] = outcome
        self.selector.unregister(key.fileobj)
        key.fileobj.close()

    def _run(self):
        deadline = time.monotonic() + 120
        while self.selector.get_map() and time.monotonic() < deadline:
            for key, _ in self.selector.select(1):
                i, data = key.data
                try:
                    chunk = key.fileobj.recv(65536)
                except (ConnectionResetError, BrokenPipeError):
                    self._end(key, "reset")
                    continue
                if not chunk:
                    self._end(key, "closed" if not data else "cut")
                    continue
                if data is None:  # more after an answer with Connection: close
                    self._end(key, "cut")
                    continue
                data += chunk
                head, sep, body = data.partition(b"\r\n\r\n")
                lines = head.decode("latin-1").lower().split("\r\n")
                length = next((int(line.split(":", 1)[1]) for line in lines if line.startswith("content-length:")), 0)
                if not sep or len(body) < length:
                    key.data[1] = data
                    continue
                self.answers[i] += 1
                key.data[1] = b""
                if "connection: close" in lines:
                    key.data[1] = None  # anything but the end is a fault from here
                    continue
                try:
                    key.fileobj.sendall(self.request)
                except (ConnectionResetError, BrokenPipeError):
                    self._end(key, "reset")


# Through the origin (most connections are being answered when the stop comes) and answered by the
# server itself (most wait for their client's next request).
@pytest.mark.parametrize("host", ["app.test", "nowhere.test"])
def test_a_stop_under_keep_alive_load_resets_no_connection(serve, seed_data_dir, origin, host):
    port = free_port()
    data_dir = seed_data_dir({"listeners": {"endpoints": [listener(port)]}, "vhosts": [vhost("app.test", origin.url)]})
    server = serve(data_dir=data_dir, proxy_port=port, args=("--shutdown-timeout-secs", "30"))
    load = KeepAliveLoad(port, host, 64)
    deadline = time.monotonic() + 60
    while min(load.answers) < 10 and time.monotonic() < deadline and load.outcomes == [None] * 64:
        time.sleep(0.02)
    assert load.outcomes == [None] * 64, load.outcomes  # all still sending when the stop comes
    status = server.stop(signal.SIGTERM, timeout=60)
    load.thread.join(60)
    assert status == 0, server.stderr
    assert load.outcomes == ["closed"] * 64, load.outcomes
    if host == "app.test":
        assert sum(load.answers) == seen(origin, "/fast")


def stop_signal_taken(pid):
    """Whether the process holds SIGHUP back or has its own handler for it (not the default action,
    which would end it)."""
    try:
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.split(":\t", 1) for line in status if ":\t" in line)
    except OSError:
        return False
    bit = 1 << (signal.SIGHUP - 1)
    return any(int(fields.get(name, "0"), 16) & bit for name in ("SigBlk", "SigCgt"))


def test_a_sighup_right_after_launch_stops_gracefully(serve):
    # The process takes the stop signals at its first step, before any library is initialised and
    # long before serve's handlers exist (some ten milliseconds after exec, the dynamic loader's
    # work, which on a loaded machine can pass any fixed delay): a SIGHUP from then on ends it
    # gracefully.
    server = serve(wait=False)
    # Looked at every millisecond, so the signal comes while it is held rather than handled.
    deadline = time.monotonic() + 10
    while not stop_signal_taken(server.proc.pid) and time.monotonic() < deadline:
        time.sleep(0.001)
    server.proc.send_signal(signal.SIGHUP)
    assert server.wait(60) == 0, server.stderr
    assert "graceful shutdown started reason=SIGHUP" in server.stderr, server.stderr
