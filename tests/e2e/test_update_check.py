"""The release checker of a running `zel-gate serve`: one GET of the configured manifest at
start with the checker's headers, the result in the administration status, a manifest server
that never answers delaying neither the banner nor serving, and the built-in reserved addresses
failing at once, visible only at DEBUG."""
import http.server
import socket
import threading
import time

import httpx

from polling import wait_for
from serve_fixture import free_port
from test_admin_auth import create_admin, sign_in

MANIFEST = b'[package]\nname = "zel-gate"\nversion = "0.24.0"\n'


class ManifestServer:
    """Answers every GET with MANIFEST and records the request line and headers."""

    def __init__(self):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append((self.command, self.path, {k.lower(): v for k, v in self.headers.items()}))
                self.send_response(200)
                self.send_header("content-type", "text/plain")
                self.send_header("content-length", str(len(MANIFEST)))
                self.end_headers()
                self.wfile.write(MANIFEST)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()



def test_one_check_at_start_reaches_the_status(serve):
    manifest = ManifestServer()
    try:
        server = serve(update_check_interval="3600", args=[
            "--update-version-url", f"http://127.0.0.1:{manifest.port}/release.toml",
            "--update-repository-url", "https://Repo.Example/zel-gate//"])
        assert wait_for(lambda: len(manifest.requests) == 1)
        method, path, headers = manifest.requests[0]
        assert (method, path) == ("GET", "/release.toml")
        assert headers["accept"] == "text/plain, text/x-toml;q=0.9"
        assert headers["user-agent"] == "ZelGate/0.23.3 update-check"
        assert headers["host"] == f"127.0.0.1:{manifest.port}"

        with httpx.Client(timeout=20) as client:
            create_admin(server, client)
            sign_in(server, client)
            expected = {"current_version": "0.23.3", "latest_version": "0.24.0",
                        "repository_url": "https://repo.example/zel-gate", "update_available": True}
            assert wait_for(lambda: client.get(server.admin("/api/status")).json()["software_update"] == expected)
        # The next check is an interval away.
        assert len(manifest.requests) == 1
        assert server.stop() == 0
    finally:
        manifest.close()


def test_a_silent_manifest_server_delays_neither_banner_nor_serving(serve):
    """The manifest server takes the check's request and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    port = listener.getsockname()[1]
    held = []

    def take():
        listener.settimeout(30)
        connection, _ = listener.accept()
        held.append((time.monotonic(), connection))

    taker = threading.Thread(target=take, daemon=True)
    taker.start()
    try:
        server = serve(update_check_interval="3600", wait=False,
                       args=["--update-version-url", f"http://127.0.0.1:{port}/release.toml",
                             "--shutdown-timeout-secs", "1"],
                       env={"ZEL_GATE_LOG": "zel_gate=info,zel_gate::update_check=debug"})
        assert server.wait_banner(timeout=30), server.banner
        banner_at = time.monotonic()
        taker.join(30)
        assert held, "the check connects at start"
        accepted_at, connection = held[0]
        connection.settimeout(5)
        assert connection.recv(4096).startswith(b"GET /release.toml HTTP/1.1\r\n")
        # A check that held the start-up would print the banner only after its 10 s deadline.
        assert banner_at - accepted_at < 5
        # The check still waits for its answer while the proxy serves.
        answer = httpx.get(server.proxy("/"), headers={"host": "unknown.test"}, timeout=5)
        assert answer.status_code in (200, 404)
        # Nor the exit: the shutdown waits for the check only for its grace period, so the
        # process ends before the check's own 10 s deadline. A check that held the exit would
        # have ended by that deadline and logged its failure first; a loaded machine may take a
        # while to stop, so the log tells rather than the clock.
        stopping_at = time.monotonic()
        assert server.stop() == 0
        if stopping_at - accepted_at < 7:
            assert "update check failed" not in server.stderr
    finally:
        for _, connection in held:
            connection.close()
        listener.close()


def test_the_built_in_addresses_fail_at_once_and_only_at_debug(serve, tmp_path):
    quiet = serve(update_check_interval=None)
    loud = serve(tmp_path / "loud", update_check_interval=None, env={"ZEL_GATE_LOG": "zel_gate=info,zel_gate::update_check=debug"})
    line = "update check failed; retrying on the next interval error=update version request failed"
    for server in (quiet, loud):
        # The shutdown lets a check under way end first: the line is written by then.
        assert server.stop() == 0
    assert line in loud.stderr
    assert "update check" not in quiet.stderr
