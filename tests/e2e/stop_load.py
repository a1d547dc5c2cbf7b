"""Stopping `zel-gate serve` under load: HTTP/1.1 keep-alive clients, HTTP/2 clients (cleartext by
prior knowledge) and WebSocket echo sessions keep the proxy busy while the process gets SIGTERM or
SIGINT. Every stop must end with exit status 0 after the drain and write no error line.

Used by tests/e2e/test_stop_under_load.py (a short loop) and tests/stress/stop-under-load (the long
one, run by hand)."""
import asyncio
import http.client
import random
import signal
import socket
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import websockets

from serve_fixture import Serve, free_port, seed

HOST = "stop.test"
# What counts as an error line on standard error.
ERROR_MARKS = (" ERROR ", "Error:", "ERROR:", "AddressSanitizer", "LeakSanitizer", "runtime error:", "terminate called")


class Load:
    """Client threads against one running server until `stop()`; counts the answers they got."""

    def __init__(self, proxy_port, h2c_port):
        self.proxy_port, self.h2c_port = proxy_port, h2c_port
        self.done = threading.Event()
        self.lock = threading.Lock()
        self.answers = {"h1": 0, "h2": 0, "ws": 0}
        self.threads = [threading.Thread(target=self._h1, daemon=True) for _ in range(3)]
        self.threads += [threading.Thread(target=self._h2, daemon=True) for _ in range(2)]
        self.threads += [threading.Thread(target=self._ws, daemon=True)]
        for t in self.threads:
            t.start()

    def count(self, kind):
        with self.lock:
            self.answers[kind] += 1

    def total(self):
        with self.lock:
            return dict(self.answers)

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join(15)

    def _h1(self):
        while not self.done.is_set():
            conn = http.client.HTTPConnection("127.0.0.1", self.proxy_port, timeout=5)
            try:
                for _ in range(200):
                    if self.done.is_set():
                        break
                    conn.request("GET", "/", headers={"Host": HOST})
                    conn.getresponse().read()
                    self.count("h1")
            except (OSError, http.client.HTTPException):
                time.sleep(0.01)
            finally:
                conn.close()

    def _h2(self):
        while not self.done.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.h2c_port), timeout=5) as sock:
                    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
                    conn.initiate_connection()
                    sock.sendall(conn.data_to_send())
                    for _ in range(50):
                        if self.done.is_set():
                            break
                        streams = set()
                        for _ in range(8):
                            sid = conn.get_next_available_stream_id()
                            conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":authority", HOST),
                                                    (":path", "/")], end_stream=True)
                            streams.add(sid)
                        sock.sendall(conn.data_to_send())
                        while streams:
                            data = sock.recv(65536)
                            if not data:
                                raise ConnectionError("closed")
                            for event in conn.receive_data(data):
                                if isinstance(event, h2.events.DataReceived):
                                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                                elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                                    if event.stream_id in streams:
                                        streams.discard(event.stream_id)
                                        self.count("h2")
                                elif isinstance(event, h2.events.ConnectionTerminated):
                                    raise ConnectionError("goaway")
                            out = conn.data_to_send()
                            if out:
                                sock.sendall(out)
            except (OSError, ConnectionError, h2.exceptions.ProtocolError):
                time.sleep(0.01)

    def _ws(self):
        async def session():
            url = f"ws://{HOST}:{self.proxy_port}/ws"
            async with websockets.connect(url, host="127.0.0.1", port=self.proxy_port, open_timeout=5,
                                          close_timeout=1, ping_interval=None) as ws:
                while not self.done.is_set():
                    await ws.send("ping")
                    while await asyncio.wait_for(ws.recv(), 5) != "ping":
                        pass
                    self.count("ws")

        async def sessions():
            while not self.done.is_set():
                try:
                    await asyncio.gather(*(session() for _ in range(3)))
                except (OSError, asyncio.TimeoutError, websockets.WebSocketException):
                    await asyncio.sleep(0.01)

        asyncio.run(sessions())


def document(proxy_port, h2c_port, demo_port):
    return {"listeners": {"endpoints": [
        {"id": "http", "binding": {"address": f"127.0.0.1:{proxy_port}"}},
        {"id": "h2c", "binding": {"address": f"127.0.0.1:{h2c_port}", "h2c": True}}]},
        "vhosts": [{"id": "stop", "frontend": {"hosts": [HOST], "listener_ids": ["http", "h2c"]},
                    "backends": [{"id": "stop-b", "url": f"http://127.0.0.1:{demo_port}", "allow_private": True}],
                    "load_balancing": {"health_check": {"mode": "off"}, "slow_start_seconds": 0},
                    "routes": [{"id": "root"}]}]}


def error_lines(stderr):
    return [line for line in stderr.splitlines() if any(mark in line for mark in ERROR_MARKS)]


def stop_runs(zel_gate_bin, seed_bin, workdir, runs, report=None, seed_value=None):
    """Starts and stops the server `runs` times under load, alternating SIGTERM and SIGINT.
    Answers the list of failed runs: (run, signal name, exit status, error lines, stderr tail)."""
    rng = random.Random(seed_value)
    proxy, h2c, demo = free_port(), free_port(), free_port()
    data = workdir / "data"
    seed(seed_bin, data, document(proxy, h2c, demo))
    failures = []
    for run in range(runs):
        sig = signal.SIGTERM if run % 2 == 0 else signal.SIGINT
        server = Serve(zel_gate_bin, data, cwd=workdir, proxy_port=proxy, demo=True, demo_port=demo,
                       args=("--shutdown-timeout-secs", "5"))
        try:
            started_up = server.wait_banner(timeout=60)
        except TimeoutError:
            server.proc.kill()
            started_up = False
        if not started_up:
            server.wait()
            failures.append((run, sig.name, server.returncode, ["did not start"] + error_lines(server.stderr),
                             server.stderr[-2000:]))
            continue
        load = Load(proxy, h2c)
        # Stop at a random moment once every kind of traffic is flowing (or after 5 s regardless).
        started = time.monotonic()
        while time.monotonic() - started < 5 and min(load.total().values()) == 0:
            time.sleep(0.02)
        time.sleep(rng.uniform(0.0, 0.3))
        status = server.stop(sig, timeout=60)
        load.stop()
        errors = error_lines(server.stderr)
        if status != 0 or errors:
            failures.append((run, sig.name, status, errors, server.stderr[-2000:]))
        if report:
            report(run, sig.name, status, errors, load.total())
    return failures
