"""Requests through `zel-gate serve` to a member that speaks only HTTP/2: cleartext with prior
knowledge and TLS with ALPN "h2". Bodies larger than the initial flow-control window go both ways,
so the client must honour and grant window updates."""
import socket
import ssl
import subprocess

import h2.config
import h2.connection
import h2.events
import httpx
import pytest

from backend_peers import ThreadedListener
from serve_fixture import free_port

BIG = bytes(range(256)) * 400  # 102400 bytes: more than the 65535-byte initial window


class H2Backend(ThreadedListener):
    """An HTTP/2-only server. It records each request (headers, body) and answers with status 200
    (201 for a body it received), an `x-backend` header, and the request body echoed, or BIG for
    GET /big; requests whose path starts with `silent` get no answer at all, and GET /stall a head
    announcing 100 bytes and then only 10 of them."""

    def __init__(self, tls=None, silent="/silent"):
        self.tls = tls
        self.silent = silent
        self.requests = []
        self.alpn = []
        self.errors = []
        super().__init__(backlog=16)

    @property
    def url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    def _serve(self, conn):
        conn.settimeout(20)
        try:
            if self.tls:
                conn = self.tls.wrap_socket(conn, server_side=True)
                self.alpn.append(conn.selected_alpn_protocol())
            h2conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
            h2conn.initiate_connection()
            conn.sendall(h2conn.data_to_send())
            streams, pending = {}, {}
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                for event in h2conn.receive_data(data):
                    if isinstance(event, h2.events.RequestReceived):
                        streams[event.stream_id] = [dict(event.headers), b""]
                    elif isinstance(event, h2.events.DataReceived):
                        streams[event.stream_id][1] += event.data
                        h2conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    elif isinstance(event, h2.events.StreamEnded):
                        headers, body = streams.pop(event.stream_id)
                        self.requests.append((headers, body))
                        if headers[":path"].startswith(self.silent):
                            continue
                        if headers[":path"] == "/stall":
                            h2conn.send_headers(event.stream_id, [(":status", "200"), ("content-length", "100")])
                            h2conn.send_data(event.stream_id, b"x" * 10)
                            continue
                        answer = BIG if headers[":path"] == "/big" else body
                        h2conn.send_headers(event.stream_id, [(":status", "201" if body else "200"),
                                                              ("x-backend", "h2"),
                                                              ("content-length", str(len(answer)))])
                        pending[event.stream_id] = answer
                for stream_id in list(pending):
                    rest = pending[stream_id]
                    while True:
                        n = min(len(rest), h2conn.local_flow_control_window(stream_id), h2conn.max_outbound_frame_size)
                        if n == 0 and rest:
                            break
                        h2conn.send_data(stream_id, rest[:n], end_stream=n == len(rest))
                        rest = rest[n:]
                        if not rest:
                            break
                    pending[stream_id] = rest
                    if not rest:
                        del pending[stream_id]
                conn.sendall(h2conn.data_to_send())
        except Exception as e:  # recorded: a protocol error here is what the test looks for
            self.errors.append(repr(e))
        finally:
            conn.close()


def h2c_document(port, backends, load_balancing=None, **extra):
    lb = {"health_check": {"mode": "off"}, "slow_start_seconds": 0, **(load_balancing or {})}
    return {**extra,
        "listeners": {"endpoints": [{"id": "http", "name": "HTTP", "scope": "internal", "enabled": True,
                                     "binding": {"address": f"127.0.0.1:{port}", "tls": False, "http2": False,
                                                 "h2c": False, "http3": None}}]},
        "vhosts": [{"id": "app", "frontend": {"hosts": ["app.test"], "listener_ids": ["http"]},
                    "backends": [{"id": f"h2-{i}", "url": b.url, "allow_private": True, "protocol": "http2",
                                  "preserve_host": False}
                                 for i, b in enumerate(backends)],
                    "load_balancing": lb, "proxy_timeouts": {"response_header_timeout_seconds": 1, "read_timeout_seconds": 1},
                    "routes": [{"id": "root"}]}],
    }


def test_an_http2_member_past_the_response_and_read_deadlines(serve, seed_data_dir):
    """A stream that gets no answer in time is answered 504 and given up, one that stalls in its
    body is cut off; the connection goes on serving, and with `retry_timeouts` the request goes to
    another member."""
    silent, mute, answering = H2Backend(), H2Backend(silent="/"), H2Backend()
    try:
        port, exporter = free_port(), free_port()
        metrics = {"enabled": True, "listen": f"127.0.0.1:{exporter}"}
        server = serve(data_dir=seed_data_dir(h2c_document(port, [silent], prometheus=metrics), name="one"),
                       proxy_port=port)
        with httpx.Client(base_url=server.proxy(), headers={"host": "app.test"}, timeout=15) as client:
            late = client.get("/silent")
            assert late.status_code == 504 and "<title>504 - Gateway timeout - ZelGate</title>" in late.text
            after = client.get("/ok")
            assert (after.status_code, after.headers.get("x-backend")) == (200, "h2")
        # (One client connection is served by one worker, which keeps one connection to the member.)
        assert len(silent.connections) == 1, "the member's connection survived the abandoned stream"
        with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
            s.sendall(b"GET /stall HTTP/1.1\r\nHost: app.test\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        head, _, body = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200") and b"transfer-encoding: chunked" in head.lower(), head
        assert body == b"a\r\n" + b"x" * 10 + b"\r\n", "the bytes that came in time, then the end without a last chunk"
        with httpx.Client(base_url=server.proxy(), headers={"host": "app.test"}, timeout=15) as client:
            assert client.get("/ok").status_code == 200
        scraped = httpx.get(f"http://127.0.0.1:{exporter}/metrics", timeout=15).text
        # The answer's body is what the proxy sends on: its stall is a send timeout of the member.
        assert 'zel_gate_backend_send_timeouts_total{vhost="app",backend="h2-0"} 1' in scraped, \
            "the stalled body counted against the member"

        port = free_port()
        lb = {"algorithm": "round_robin", "retry": {"max_retries": 1, "retry_timeouts": True}}
        server = serve(data_dir=seed_data_dir(h2c_document(port, [mute, answering], lb), name="two"), proxy_port=port)
        with httpx.Client(base_url=server.proxy(), headers={"host": "app.test"}, timeout=15) as client:
            statuses = [client.get("/x").status_code for _ in range(2)]
        assert statuses == [200, 200], "the request the mute member left unanswered went to the other one"
        assert len(mute.requests) == 1 and len(answering.requests) == 2
        assert silent.errors == mute.errors == answering.errors == []
    finally:
        for b in (silent, mute, answering):
            b.close()


def tls_context(tmp_path):
    key, cert = tmp_path / "h2.key", tmp_path / "h2.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=backend.test", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-days", "2", "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["h2"])
    return context, cert.read_text()


@pytest.mark.parametrize("transport", ["h2c", "tls"])
def test_an_http2_member_gets_the_request_and_its_answer_comes_back(serve, seed_data_dir, tmp_path, transport):
    extra = {}
    tls = None
    if transport == "tls":
        tls, ca = tls_context(tmp_path)
        extra["tls_ca_pem"] = ca
    backend = H2Backend(tls)
    try:
        port = free_port()
        member = {"id": "h2", "url": backend.url, "allow_private": True, "protocol": "http2",
                  "preserve_host": False, **extra}
        document = {
            "listeners": {"endpoints": [{"id": "http", "name": "HTTP", "scope": "internal", "enabled": True,
                                         "binding": {"address": f"127.0.0.1:{port}", "tls": False, "http2": False,
                                                     "h2c": False, "http3": None}}]},
            "vhosts": [{"id": "app", "frontend": {"hosts": ["app.test"], "listener_ids": ["http"]},
                        "backends": [member],
                        "load_balancing": {"health_check": {"mode": "off"}, "slow_start_seconds": 0},
                        "routes": [{"id": "root"}]}],
        }
        server = serve(data_dir=seed_data_dir(document), proxy_port=port)
        with httpx.Client(base_url=server.proxy(), headers={"host": "app.test"}, timeout=15) as client:
            r = client.get("/a/%7Ex?q=%2F&y=a%20b", headers={"x-keep": "kept", "te": "trailers",
                                                             "connection": "keep-alive, x-hop", "x-hop": "1"})
            assert (r.status_code, r.headers.get("x-backend"), r.content) == (200, "h2", b"")
            big = client.get("/big")
            assert (big.status_code, len(big.content), big.content == BIG) == (200, len(BIG), True)
            posted = client.post("/upload", content=BIG)
            assert (posted.status_code, posted.content == BIG) == (201, True)
        assert backend.errors == []
        if tls:
            assert backend.alpn and set(backend.alpn) == {"h2"}
        [get, _, post] = backend.requests
        headers, body = get
        assert headers[":method"] == "GET" and headers[":path"] == "/a/%7Ex?q=%2F&y=a%20b", "forwarded byte for byte"
        assert headers[":authority"] == f"127.0.0.1:{backend.port}", "the member's own authority"
        assert headers[":scheme"] == ("https" if tls else "http")
        assert headers["x-keep"] == "kept" and headers["x-forwarded-for"] == "127.0.0.1"
        assert "connection" not in headers and "x-hop" not in headers and "host" not in headers
        assert body == b""
        headers, body = post
        assert headers[":method"] == "POST" and body == BIG
    finally:
        backend.close()
