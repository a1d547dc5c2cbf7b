"""Access logs of a serving process: every proxied exchange becomes one JSON line in the file,
in per-vhost files, at a Logstash receiver and in a Loki push; a slow or dead sink never holds a
request back; a graceful stop writes what is still queued."""
import asyncio
import http.server
import json
import os
import signal
import ssl
import stat
import subprocess
import threading
import time

import httpx
import pytest

from polling import wait_for
from serve_fixture import free_port


def listener(port):
    return {"id": "http", "name": "HTTP", "scope": "internal", "enabled": True,
            "binding": {"address": f"127.0.0.1:{port}", "tls": False, "http2": False, "h2c": False, "http3": None}}


class LogstashReceiver:
    """An asyncio TCP server on its own thread collecting newline-terminated lines."""

    def __init__(self):
        self.lines = []
        self.port = free_port()
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        assert self.ready.wait(10)

    def _run(self):
        asyncio.set_event_loop(self.loop)

        async def handle(reader, writer):
            while True:
                line = await reader.readline()
                if not line:
                    break
                self.lines.append(line.decode())
            writer.close()

        async def main():
            self.server = await asyncio.start_server(handle, "127.0.0.1", self.port)
            self.ready.set()
            await self.server.serve_forever()

        try:
            self.loop.run_until_complete(main())
        except asyncio.CancelledError:
            pass

    def close(self):
        self.loop.call_soon_threadsafe(self.server.close)
        self.loop.call_soon_threadsafe(lambda: [t.cancel() for t in asyncio.all_tasks(self.loop)])
        self.thread.join(10)


class LokiReceiver:
    """An http.server push endpoint: records headers and bodies; answers `status` after `delay`
    seconds, or never when `hang`; HTTPS with `certfile`/`keyfile`."""

    def __init__(self, status=204, delay=0.0, hang=False, certfile=None, keyfile=None):
        self.requests = []
        self.handshakes_failed = 0
        receiver = self
        self.release = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("content-length", "0"))
                body = self.rfile.read(length)
                receiver.requests.append((dict(self.headers.items()), body))
                if hang:
                    receiver.release.wait(30)
                    return
                if delay:
                    time.sleep(delay)
                self.send_response(status)
                self.send_header("content-length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.scheme = "http"
        if certfile:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(certfile, keyfile)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True,
                                                     do_handshake_on_connect=False)
            self.scheme = "https"
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"{self.scheme}://127.0.0.1:{self.port}/loki/api/v1/push"

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()



def file_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f.read().splitlines()]


def start_logged(serve, seed_data_dir, logging_section, **kwargs):
    proxy = free_port()
    data_dir = seed_data_dir({"listeners": {"endpoints": [listener(proxy)]}, "logging": logging_section})
    return serve(data_dir=data_dir, proxy_port=proxy, **kwargs)


def get_many(server, count, path="/p"):
    with httpx.Client(timeout=10) as client:
        for i in range(count):
            assert client.get(server.proxy(f"{path}{i}"), headers={"host": "logged.example"}).status_code == 404


def test_every_exchange_reaches_the_file_logstash_and_loki(serve, seed_data_dir, tmp_path):
    logstash, loki = LogstashReceiver(), LokiReceiver(status=204)
    try:
        path = tmp_path / "logs" / "access.jsonl"
        path.parent.mkdir()
        server = start_logged(serve, seed_data_dir, {
            "file": {"enabled": True, "path": str(path)},
            "logstash": {"enabled": True, "address": f"127.0.0.1:{logstash.port}"},
            "loki": {"enabled": True, "url": loki.url, "bearer_token_env": "ZG_E2E_LOKI_TOKEN",
                     "labels": {"job": "gate", "env": "test"}},
        }, env={"ZG_E2E_LOKI_TOKEN": "t0ken"})
        get_many(server, 5)
        assert wait_for(lambda: len(file_lines(path)) == 5 and len(logstash.lines) == 5 and len(loki.requests) == 5)
        lines = file_lines(path)
        assert [line["path"] for line in lines] == [f"/p{i}" for i in range(5)]
        first = lines[0]
        assert list(first) == sorted(first), "members in byte order of their names"
        assert len(first) == 26
        assert first["status"] == 404 and first["method"] == "GET" and first["host"] == "logged.example"
        assert first["vhost"] is None and first["upstream_status"] is None
        assert [json.loads(line) for line in logstash.lines] == lines
        headers, body = loki.requests[0]
        assert headers["Content-Type"] == "application/json"
        assert headers["Authorization"] == "Bearer t0ken"
        push = json.loads(body)
        assert push["streams"][0]["stream"] == {"env": "test", "job": "gate"}
        [[timestamp, line]] = push["streams"][0]["values"]
        assert timestamp == f"{first['time_ms']}000000"
        assert json.loads(line) == first
        assert server.stop() == 0
    finally:
        logstash.close()
        loki.close()


def test_per_vhost_files_and_their_modes(serve, seed_data_dir, tmp_path):
    directory = tmp_path / "deep" / "vhosts"
    server = start_logged(serve, seed_data_dir, {
        "file": {"enabled": True, "per_vhost": True, "directory": str(directory)},
        "format": {"fields": {"code": "status", "at": "path"}, "static_fields": {"site": "e2e"}},
    })
    get_many(server, 3)
    unmatched = directory / "_unmatched.jsonl"
    assert wait_for(lambda: len(file_lines(unmatched)) == 3)
    assert file_lines(unmatched)[0] == {"at": "/p0", "code": 404, "site": "e2e"}
    assert server.stop() == 0
    assert stat.S_IMODE(os.stat(unmatched).st_mode) & 0o007 == 0
    assert stat.S_IMODE(os.stat(directory).st_mode) & 0o007 == 0


def test_a_graceful_stop_writes_every_queued_line(serve, seed_data_dir, tmp_path):
    loki = LokiReceiver(status=204, delay=0.05)
    try:
        path = tmp_path / "access.jsonl"
        server = start_logged(serve, seed_data_dir, {
            "file": {"enabled": True, "path": str(path)},
            "loki": {"enabled": True, "url": loki.url},
        })
        count = 40
        get_many(server, count)
        # Loki takes 50 ms per entry: most lines are still queued when the signal comes.
        assert server.stop(signal.SIGTERM) == 0
        assert [line["path"] for line in file_lines(path)] == [f"/p{i}" for i in range(count)]
        assert len(loki.requests) == count
    finally:
        loki.close()


def test_requests_are_answered_while_loki_hangs(serve, seed_data_dir, tmp_path):
    loki = LokiReceiver(hang=True)
    try:
        path = tmp_path / "access.jsonl"
        server = start_logged(serve, seed_data_dir, {
            "file": {"enabled": True, "path": str(path)},
            "loki": {"enabled": True, "url": loki.url},
        }, args=["--shutdown-timeout-secs", "2"])
        # The push never ends, so a request held back by the sink would never be answered.
        get_many(server, 30)
        assert wait_for(lambda: len(file_lines(path)) >= 1)
        # The Loki push leaves on its own schedule, not with the file line.
        assert wait_for(lambda: len(loki.requests) >= 1)
        # A stop that waited for the hanging push would never end and be killed by the fixture;
        # within the 2 s grace it gives up on the sink and exits cleanly.
        assert server.stop(signal.SIGTERM, timeout=120) == 0
        assert "access-log entries still queued at shutdown were dropped" in server.stderr
    finally:
        loki.close()


def test_an_https_loki_with_a_certificate_outside_the_trusted_roots_gets_nothing(serve, seed_data_dir, tmp_path):
    key, cert = tmp_path / "loki.key", tmp_path / "loki.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    loki = LokiReceiver(status=204, certfile=str(cert), keyfile=str(key))
    try:
        path = tmp_path / "access.jsonl"
        server = start_logged(serve, seed_data_dir, {
            "file": {"enabled": True, "path": str(path)},
            "loki": {"enabled": True, "url": loki.url},
        })
        get_many(server, 2)
        assert wait_for(lambda: len(file_lines(path)) == 2)
        assert server.stop() == 0
        assert loki.requests == [], "the handshake fails before any request"
    finally:
        loki.close()


def test_a_log_file_never_lands_on_the_systems_own_files(serve, tmp_path):
    from test_admin_api import put
    from test_admin_auth import create_admin, sign_in
    server = serve()
    data = str(server.data_dir)
    into_data = tmp_path / "into-data"
    os.symlink(data, into_data)
    key = os.path.join(data, "certs", "default.key")
    with open(key, "rb") as f:
        key_bytes = f.read()
    with httpx.Client(timeout=20) as client:
        create_admin(server, client)
        csrf = sign_in(server, client).json()["csrf_token"]
        inside = "logging.file.path must be outside the data directory"
        cases = [
            ({"path": os.path.join(data, "config.sqlite3")}, inside),
            ({"path": key}, inside),
            ({"path": os.path.join(data, "setup-token")}, inside),
            ({"path": str(into_data / "config.sqlite3")}, inside),
            ({"path": os.path.join(data, "certs", "..", "new.log")}, inside),
            ({"path": "/proc/self/mem"}, "logging.file.path must not be under /proc, /sys or /dev"),
            ({"path": "/dev/sda"}, "logging.file.path must not be under /proc, /sys or /dev"),
            ({"per_vhost": True, "directory": os.path.join(data, "logs")},
             "logging.file.directory must be outside the data directory"),
        ]
        for file, message in cases:
            revision = client.get(server.admin("/api/config")).json()["revision"]
            answer = put(server, client, csrf, "/api/config/logging",
                         {"expected_revision": revision, "value": {"file": {"enabled": True, **file}}})
            assert answer.status_code == 422 and message in answer.text, (file, answer.status_code, answer.text)
        # A path outside is taken and written to.
        outside = tmp_path / "access.jsonl"
        revision = client.get(server.admin("/api/config")).json()["revision"]
        answer = put(server, client, csrf, "/api/config/logging",
                     {"expected_revision": revision, "value": {"file": {"enabled": True, "path": str(outside)}}})
        assert answer.status_code == 200, answer.text
        httpx.get(server.proxy("/p0"), headers={"host": "logged.example"}, timeout=10)
        assert wait_for(lambda: len(file_lines(outside)) == 1)
    with open(key, "rb") as f:
        assert f.read() == key_bytes
    assert server.stop() == 0
