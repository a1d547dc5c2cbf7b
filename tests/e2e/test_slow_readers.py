"""Clients that read a large answer slowly, through `zel-gate serve`: the body idle timeout cuts
only a client that takes nothing for that long, over HTTP/1.1 and h2c alike, and the one it cuts
still gets what the server had queued for it, then a clean end of stream."""
import hashlib
import re
import socket
import time

import h2.config
import h2.connection
import h2.events
import h2.settings
import httpx
import pytest

from backend_peers import Backend, response
from polling import wait_for
from serve_fixture import free_port

LIMIT = 2  # --body-idle-timeout-secs
# Larger than the server's send buffer can grow (4 MiB), so its writes wait for the client
# throughout the slow reading.
BODY = bytes(range(256)) * (8 * 1024 * 1024 // 256)
SMALL_RCVBUF = 16 * 1024
WINDOW = 2 ** 30


def small_socket(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_RCVBUF)  # before connect: the window follows it
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    return s


class Http1Reader:
    def __init__(self, ports):
        self.sock = small_socket(ports["http1"])
        self.sock.sendall(b"GET /big HTTP/1.1\r\nHost: app.test\r\n\r\n")
        self.head = b""
        self.length = None
        self.body = 0
        self.digest = hashlib.sha256()

    def read(self, n, answer=True):
        """Reads up to n bytes; False at the end of the stream (a reset raises)."""
        data = self.sock.recv(n)
        if not data:
            return False
        if self.length is None:
            self.head += data
            if b"\r\n\r\n" not in self.head:
                return True
            head, data = self.head.split(b"\r\n\r\n", 1)
            assert head.startswith(b"HTTP/1.1 200 "), head
            self.length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
        self.body += len(data)
        self.digest.update(data)
        return True

    def complete(self):
        return self.length is not None and self.body >= self.length


class H2cReader:
    def __init__(self, ports):
        self.sock = small_socket(ports["h2c"])
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        # Windows wide open: flow control never holds the server back, its socket does.
        self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: WINDOW})
        self.conn.increment_flow_control_window(WINDOW - 65535)
        self.conn.send_headers(1, [(":method", "GET"), (":path", "/big"), (":scheme", "http"),
                                   (":authority", "app.test")], end_stream=True)
        self.sock.sendall(self.conn.data_to_send())
        self.body = 0
        self.digest = hashlib.sha256()
        self.ended = False

    def read(self, n, answer=True):
        """Reads up to n bytes and, with `answer`, gives the windows back; False at the end of
        the stream (a reset raises)."""
        data = self.sock.recv(n)
        if not data:
            return False
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                assert dict(event.headers)[b":status"] == b"200", event.headers
            elif isinstance(event, h2.events.DataReceived):
                self.body += len(event.data)
                self.digest.update(event.data)
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.ended = True
            elif isinstance(event, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                pytest.fail(f"the server gave up: {event}")
        out = self.conn.data_to_send()
        if answer and out:
            self.sock.sendall(out)
        return True

    def complete(self):
        return self.ended


READERS = {"http1": Http1Reader, "h2c": H2cReader}


def read_slowly(reader, seconds):
    """About 20 KB/s: 1 KiB every 50 ms."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        assert reader.read(1024), "the stream ended"
        time.sleep(0.05)


def active_connections(exporter):
    scraped = httpx.get(f"http://127.0.0.1:{exporter}/metrics", timeout=15).text
    return int(re.search(r"(?m)^zel_gate_connections_active (\d+)", scraped).group(1))


@pytest.fixture
def gate(serve, seed_data_dir):
    """A serve with --body-idle-timeout-secs LIMIT proxying app.test to a member that answers BODY,
    on an HTTP/1.1 and an h2c listener, with the metrics exporter."""
    backend = Backend(lambda request: response(200, BODY))
    ports = {"http1": free_port(), "h2c": free_port(), "exporter": free_port()}

    def listener(id_, port, h2c):
        return {"id": id_, "name": id_, "scope": "internal", "enabled": True,
                "binding": {"address": f"127.0.0.1:{port}", "tls": False, "http2": False, "h2c": h2c,
                            "http3": None}}

    doc = {"listeners": {"endpoints": [listener("http", ports["http1"], False), listener("h2c", ports["h2c"], True)]},
           "vhosts": [{"id": "app", "frontend": {"hosts": ["app.test"], "listener_ids": ["http", "h2c"]},
                       "backends": [{"id": "b1", "url": backend.url, "allow_private": True}],
                       "load_balancing": {"health_check": {"mode": "off"}, "slow_start_seconds": 0},
                       "routes": [{"id": "root"}]}],
           "prometheus": {"enabled": True, "listen": f"127.0.0.1:{ports['exporter']}"}}
    server = serve(data_dir=seed_data_dir(doc), proxy_port=ports["http1"],
                   args=["--body-idle-timeout-secs", str(LIMIT)])
    try:
        yield server, ports
    finally:
        backend.close()


@pytest.mark.parametrize("protocol", READERS)
def test_a_steady_slow_reader_gets_everything_and_one_that_stops_a_clean_end(gate, protocol):
    server, ports = gate
    # Steadily at about 20 KB/s for several limits (each write of the server waits far longer than
    # the limit for its socket to take more), then quickly to the end: nothing is cut.
    reader = READERS[protocol](ports)
    read_slowly(reader, 4 * LIMIT)
    while not reader.complete():
        assert reader.read(65536), f"cut after {reader.body} of {len(BODY)} bytes"
    assert reader.body == len(BODY)
    assert reader.digest.digest() == hashlib.sha256(BODY).digest()
    reader.sock.close()
    assert wait_for(lambda: active_connections(ports["exporter"]) == 0, timeout=30)

    # One that stops reading loses the connection once it has taken nothing for the limit ...
    reader = READERS[protocol](ports)
    read_slowly(reader, 1)
    stopped, before = time.monotonic(), reader.body
    assert wait_for(lambda: active_connections(ports["exporter"]) == 0, timeout=60), "never cut"
    # Counted from the last bytes its TCP stack took: reading a small buffer, it opens its window
    # in steps, the last up to half a buffer (about 0.8 s here) before it stopped.
    assert time.monotonic() - stopped >= LIMIT - 1
    # ... and still gets what was queued for it, then the end of the stream, not a reset (and it
    # sends nothing more, which a closed socket would answer with a reset).
    while reader.read(65536, answer=False):
        pass
    assert before < reader.body < len(BODY)
    reader.sock.close()
    assert server.stop() == 0
