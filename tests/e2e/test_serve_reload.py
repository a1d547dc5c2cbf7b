"""Configuration updates under load, the short form of bench/reload/run: zg-reload-driver runs
serve and applies a changed document every 50 ms (every fifth step a certificate reload) while
clients with and without keep-alive keep requesting, and TLS clients handshake anew for every
request; no request may fail."""
import os
import re
import socket
import ssl
import subprocess
import threading
import time

import httpx
import pytest

from serve_fixture import BANNER_END, clean_env, free_port


@pytest.fixture(scope="session")
def reload_driver_bin():
    path = os.environ.get("ZG_RELOAD_DRIVER_BIN")
    if not path or not os.path.exists(path):
        pytest.fail("ZG_RELOAD_DRIVER_BIN must name the built zg-reload-driver binary")
    return path


def test_updates_under_load_lose_no_request(reload_driver_bin, tmp_path):
    proxy, tls_port, admin, demo = free_port(), free_port(), free_port(), free_port()
    proc = subprocess.Popen(
        [reload_driver_bin, "--interval-ms", "50", "--", "--data-dir", str(tmp_path / "data"),
         "--admin-listen", f"127.0.0.1:{admin}", "serve", "--demo", "--demo-listen", f"127.0.0.1:{demo}",
         "--proxy-listen", f"127.0.0.1:{proxy}", "--tls-listen", f"127.0.0.1:{tls_port}",
         "--update-check-interval-secs", "0"],
        env=clean_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        banner = ""
        deadline = time.monotonic() + 20
        while not banner.endswith(BANNER_END) and time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            banner += line
        assert banner.endswith(BANNER_END), proc.stderr.read() if proc.poll() is not None else banner

        failures, counts = [], {"keepalive": 0, "close": 0, "tls": 0}
        stop = time.monotonic() + 3
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE

        def tls_request():
            with socket.create_connection(("127.0.0.1", tls_port), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname="app.example") as tls:
                    tls.sendall(b"GET / HTTP/1.1\r\nHost: app.example\r\nConnection: close\r\n\r\n")
                    answer = b""
                    while len(answer) < 1 << 20 and (chunk := tls.recv(65536)):
                        answer += chunk
                    return answer

        def load_tls():
            while time.monotonic() < stop:
                try:
                    answer = tls_request()
                    if not answer.startswith(b"HTTP/1.1 ") or b"\r\n\r\n" not in answer:
                        failures.append(f"tls: {answer[:100]!r}")
                except (OSError, ssl.SSLError) as e:
                    failures.append(f"tls: {e!r}")
                counts["tls"] += 1

        def load(mode):
            if mode == "tls":
                return load_tls()
            headers = {"connection": "close"} if mode == "close" else {}
            with httpx.Client(timeout=10) as client:
                while time.monotonic() < stop:
                    try:
                        r = client.get(f"http://127.0.0.1:{proxy}/", headers=headers)
                        # The proxy's own pages: a local error, or the direct-IP welcome page.
                        own_error = r.status_code in (404, 503) and "- ZelGate</title>" in r.text
                        welcome = r.status_code == 200 and "<title>ZelGate</title>" in r.text
                        if not (own_error or welcome):
                            failures.append(f"{mode}: {r.status_code} {r.text!r}")
                    except httpx.HTTPError as e:
                        failures.append(f"{mode}: {e!r}")
                    counts[mode] += 1

        workers = [threading.Thread(target=load, args=(mode,)) for mode in ("keepalive", "keepalive", "close", "tls", "tls")]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=30)
    finally:
        proc.terminate()
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert failures == []
    assert counts["keepalive"] > 0 and counts["close"] > 0 and counts["tls"] > 0
    applied = {k: int(v) for k, v in re.findall(r"^(updates applied|reloads applied|updates failed): (\d+)$", out, re.M)}
    assert applied["updates failed"] == 0, err
    assert applied["updates applied"] > 0 and applied["reloads applied"] > 0
