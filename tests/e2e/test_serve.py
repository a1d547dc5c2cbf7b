"""`zel-gate serve` as a process: the seed document of a fresh data directory, the banner, the
start-up failures, the stand-in answers of every listener and the shutdown on a signal."""
import json
import signal
import socket
import sqlite3
import ssl
import time

import httpx
import pytest

from serve_fixture import free_port


def stored(data_dir):
    db = sqlite3.connect(str(data_dir / "config.sqlite3"))
    try:
        revision, document = db.execute("SELECT revision, document FROM configuration WHERE id = 1").fetchone()
    finally:
        db.close()
    return revision, json.loads(document)


def dump(data_dir):
    """Every schema object and row of the store, as SQL text."""
    db = sqlite3.connect(str(data_dir / "config.sqlite3"))
    try:
        return list(db.iterdump())
    finally:
        db.close()


def error_report(stderr):
    """The report of a failed command: from "Error: " to the end (log lines come before it)."""
    assert "Error: " in stderr, stderr
    return stderr[stderr.index("Error: "):]


def listener(port):
    return {"id": "http", "name": "HTTP", "scope": "internal", "enabled": True,
            "binding": {"address": f"127.0.0.1:{port}", "tls": False, "http2": False, "h2c": False, "http3": None}}


def test_seed_without_demo_has_the_startup_listener_and_welcome_pages(serve, tmp_path):
    server = serve()
    assert server.stop() == 0, server.stderr
    revision, document = stored(tmp_path / "data")
    assert revision == 0
    assert document["listeners"] == {"endpoints": [listener(server.proxy_port)]}
    welcome = {"kind": "welcome", "status": None, "html": ""}
    assert document["pages"]["direct_ip"] == welcome
    assert document["pages"]["unknown_host"] == welcome
    assert "vhosts" not in document


def test_seed_with_demo_binds_the_demo_vhost_to_the_startup_listeners(serve, tmp_path):
    server = serve(demo=True)
    assert server.stop() == 0, server.stderr
    revision, document = stored(tmp_path / "data")
    assert revision == 0
    assert document["listeners"] == {"endpoints": [listener(server.proxy_port)]}
    [vhost] = document["vhosts"]
    assert vhost["id"] == "demo"
    assert vhost["frontend"]["listener_ids"] == ["http"]
    assert vhost["backends"][0]["url"] == f"http://127.0.0.1:{server.demo_port}"
    assert document["pages"]["direct_ip"] is None


def test_an_existing_store_is_never_reseeded(serve, tmp_path):
    serve().stop()
    before = stored(tmp_path / "data")
    server = serve(demo=True)
    server.stop()
    assert stored(tmp_path / "data") == before


def test_banner_byte_for_byte(serve):
    server = serve(data_dir="./data")
    assert server.banner == (
        "\n"
        "  ZelGate 0.23.3\n"
        "\n"
        f"  Frontend: http://127.0.0.1:{server.proxy_port}  (HTTP/1.1)\n"
        f"  Panel:  http://127.0.0.1:{server.admin_port}\n"
        "  Setup:  zel-gate --data-dir ./data admin setup-token\n"
        "          Or: zel-gate --data-dir ./data admin init --username YOUR_NAME\n"
        "  Data:   ./data\n"
        "  Stop:   Ctrl+C\n"
        "\n"
    )
    assert server.stop() == 0
    assert server.banner.endswith("  Stop:   Ctrl+C\n\n"), "nothing more is printed on stdout"


def test_stand_ins_answer_on_every_port(serve):
    server = serve(demo=True)
    with httpx.Client(timeout=10) as client:
        proxy = client.get(server.proxy("/anything?x=1"), headers={"host": "localhost"})
        # The demo vhost serves localhost and proxies to the demo backend.
        assert proxy.status_code == 200
        assert proxy.json()["backend"] == "demo"

        admin = client.get(server.admin("/healthz"))
        assert admin.status_code == 200
        assert admin.json() == {"status": "ok"}

        demo = client.get(server.demo("/anything"))
        assert demo.status_code == 200
        assert demo.json() == {"backend": "demo", "message": "Request reached the separate demo backend."}
    assert server.stop() == 0


def test_sigterm_drains_and_exits_zero(serve):
    server = serve(args=["--shutdown-timeout-secs", "2"])
    # An idle keep-alive connection is closed by the drain.
    sock = socket.create_connection(("127.0.0.1", server.proxy_port), timeout=10)
    sock.sendall(b"GET / HTTP/1.1\r\nhost: localhost\r\n\r\n")
    assert sock.recv(4096).startswith(b"HTTP/1.1 404")  # no vhost serves localhost
    server.proc.send_signal(signal.SIGTERM)
    assert server.wait(timeout=30) == 0, server.stderr
    sock.close()
    with pytest.raises(httpx.ConnectError):
        httpx.get(server.proxy("/"), timeout=2)


def occupied(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(1)
    return s


IN_USE = "\nCaused by:\n    0: another process already listens on 127.0.0.1:{port}\n    1: Address already in use\n"


@pytest.mark.parametrize("taken, message", [
    ("proxy", "Error: cannot bind frontend 127.0.0.1:{port} (TLS=false); check local IP, port permissions and conflicts\n"
              + IN_USE),
    ("admin", "Error: cannot bind admin listener\n" + IN_USE),
    ("demo", "Error: cannot bind demo backend\n" + IN_USE),
])
def test_a_taken_port_ends_start_up_before_anything_serves(serve, taken, message):
    ports = {"proxy": free_port(), "admin": free_port(), "demo": free_port()}
    blocker = occupied(ports[taken])
    try:
        server = serve(wait=False, demo=True, proxy_port=ports["proxy"], admin_port=ports["admin"],
                       demo_port=ports["demo"])
        assert server.wait() == 1
        assert error_report(server.stderr) == message.format(port=ports[taken]), server.stderr
        assert server.banner == ""
        for name, port in ports.items():
            if name != taken:
                with pytest.raises(OSError):
                    socket.create_connection(("127.0.0.1", port), timeout=2).close()
    finally:
        blocker.close()


def test_a_failed_first_start_leaves_no_store_and_a_start_on_other_ports_serves(serve, tmp_path):
    data_dir = tmp_path / "data"
    taken = free_port()
    blocker = occupied(taken)
    try:
        failed = serve(wait=False, proxy_port=taken)
        assert failed.wait() == 1
        assert error_report(failed.stderr).startswith(f"Error: cannot bind frontend 127.0.0.1:{taken} "), failed.stderr
        assert not (data_dir / "config.sqlite3").exists(), "the store this start created is gone"
    finally:
        blocker.close()
    # Seeded from this start's own options, not from those of the failed one.
    server = serve()
    assert f"  Frontend: http://127.0.0.1:{server.proxy_port}  (HTTP/1.1)\n" in server.banner
    assert httpx.get(server.proxy("/"), timeout=10).status_code == 200
    assert server.stop() == 0
    revision, document = stored(data_dir)
    assert revision == 0
    assert document["listeners"] == {"endpoints": [listener(server.proxy_port)]}

    # A failing start on the existing store changes nothing in it.
    before = dump(data_dir)
    blocker = occupied(server.proxy_port)
    try:
        again = serve(wait=False, proxy_port=server.proxy_port)
        assert again.wait() == 1
    finally:
        blocker.close()
    assert dump(data_dir) == before


@pytest.mark.parametrize("shared, message", [
    ("proxy", "Error: cannot bind frontend 127.0.0.1:{port} (TLS=false); check local IP, port permissions and conflicts\n"
              + IN_USE),
    ("admin", "Error: cannot bind admin listener\n" + IN_USE),
])
def test_a_second_serve_on_a_port_the_first_serves_is_refused(serve, tmp_path, shared, message):
    first = serve()
    port = first.proxy_port if shared == "proxy" else first.admin_port
    second = serve(data_dir=tmp_path / "second", wait=False, **{f"{shared}_port": port})
    assert second.wait() == 1
    assert error_report(second.stderr) == message.format(port=port), second.stderr
    assert second.banner == ""
    # The first server still answers every new connection on both ports.
    with httpx.Client(timeout=10, headers={"connection": "close"}) as client:
        for _ in range(20):
            assert client.get(first.proxy("/")).status_code == 200
            assert client.get(first.admin("/healthz")).status_code == 200
    assert first.stop() == 0, first.stderr


def test_a_second_serve_on_the_same_data_directory_is_refused(serve):
    first = serve()
    second = serve(wait=False)
    assert second.wait() == 1
    assert error_report(second.stderr).startswith("Error: another ZelGate process already owns this data directory\n"), second.stderr
    with httpx.Client(timeout=10) as client:
        assert client.get(first.proxy("/")).status_code == 200  # the first one answers: the direct-IP page
    assert first.stop() == 0


# The administration address cases leave --admin-listen out, so the stored address is in force.
@pytest.mark.parametrize("args, document, message", [
    ([], {"administration": {"listen": "127.0.0.2:{proxy}"}},
     "Error: active administration port conflicts with another startup listener\n"),
    ([], {"administration": {"listen": "10.0.0.1:{free}"}},
     "Error: remote plain-HTTP administration requires --allow-remote-admin\n"),
    ([], {"vhosts": [{"id": "a", "frontend": {"hosts": ["a.test"], "listener_ids": ["nope"]},
                      "backends": [{"id": "b", "url": "http://127.0.0.1:1"}]}]},
     "Error: stored configuration is invalid; no automatic reset was performed\n"),
])
def test_start_up_failures(serve, seed_data_dir, args, document, message):
    proxy = free_port()
    fill = lambda text: text.replace("{free}", str(free_port())).replace("{proxy}", str(proxy))
    data_dir = None
    if document is not None:
        data_dir = seed_data_dir(json.loads(fill(json.dumps(document))))
    before = stored(data_dir) if data_dir else None
    admin_flag = not (document or {}).get("administration")
    server = serve(data_dir=data_dir, wait=False, proxy_port=proxy, args=[fill(a) for a in args],
                   admin_flag=admin_flag)
    assert server.wait() == 1
    assert error_report(server.stderr).startswith(message), server.stderr
    assert server.banner == ""
    if before:
        assert stored(data_dir) == before, "start-up never rewrites the stored configuration"


def test_a_seeded_document_is_served_with_its_own_listeners(serve, seed_data_dir):
    proxy, extra = free_port(), free_port()
    data_dir = seed_data_dir({"listeners": {"endpoints": [
        listener(proxy),
        {"id": "extra", "binding": {"address": f"127.0.0.1:{extra}", "h2c": True}},
    ]}})
    server = serve(data_dir=data_dir, proxy_port=proxy)
    assert f"  Frontend: http://127.0.0.1:{proxy}  (HTTP/1.1)\n" in server.banner
    assert f"  Frontend: http://127.0.0.1:{extra}  (h2c prior-knowledge + HTTP/1.1)\n" in server.banner
    with httpx.Client(timeout=10) as client:
        for port in (proxy, extra):
            assert client.get(f"http://127.0.0.1:{port}/").status_code == 404  # no vhost: the pipeline's 404
    assert server.stop() == 0


def test_a_tls_listener_serves_with_the_default_pair(serve):
    tls_port = free_port()
    server = serve(args=["--tls-listen", f"127.0.0.1:{tls_port}"])
    certs = server.data_dir / "certs"
    assert sorted(p.name for p in certs.iterdir() if p.suffix in (".pem", ".key")), "start-up made the default pair"
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", tls_port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="app.example") as tls:
            assert tls.version() in ("TLSv1.2", "TLSv1.3")
            tls.sendall(b"GET / HTTP/1.1\r\nHost: app.example\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := tls.recv(65536):
                answer += chunk
    # No vhost serves app.example: the fresh document's unknown-host page, the welcome page.
    assert answer.startswith(b"HTTP/1.1 404 "), answer[:200]
    assert b"<title>ZelGate</title>" in answer
    assert server.stop() == 0
