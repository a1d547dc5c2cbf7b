"""The metrics exporter of `zel-gate serve`: its own listener with a bearer token read from the
environment, scrapes checked by promtool, values that follow the proxied and relayed traffic,
refusals, and the start-up failures of the exporter."""
import http.server
import json
import shutil
import socket
import subprocess
import threading

import httpx
import pytest

from serve_fixture import free_port
from test_admin_auth import create_admin, sign_in, write_headers

TOKEN = "s3cr3t-" + "x" * 33
# What promtool still reports, on a family whose name is kept as it is (its unit is part of the
# name scrapers know): every other family passes its lint.
EXPECTED_LINTS = [
    'zel_gate_backend_queue_timeout_milliseconds use base unit "seconds" instead of "milliseconds"',
]


class Backend:
    """A plain HTTP origin answering 200 "ok" to every GET."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("content-length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class TcpEcho:
    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while True:
                conn, _ = self.sock.accept()
                with conn:
                    conn.settimeout(10)
                    while data := conn.recv(65536):
                        conn.sendall(data)
        except OSError:
            pass

    def close(self):
        self.sock.close()


@pytest.fixture
def upstreams():
    backend, echo = Backend(), TcpEcho()
    yield backend, echo
    backend.close()
    echo.close()


def document(proxy, exporter, backend_port, echo_port=None, stream_port=None, **prometheus):
    doc = {
        "listeners": {"endpoints": [{"id": "http", "binding": {"address": f"127.0.0.1:{proxy}"}}]},
        "vhosts": [{"id": "app", "frontend": {"hosts": ["app.test"], "listener_ids": ["http"]},
                    "backends": [{"id": "origin", "url": f"http://127.0.0.1:{backend_port}", "allow_private": True}],
                    "load_balancing": {"health_check": {"mode": "off"}, "slow_start_seconds": 0},
                    "routes": [{"id": "root"}]}],
        "prometheus": {"enabled": True, "listen": f"127.0.0.1:{exporter}", **prometheus},
    }
    if stream_port:
        doc["streams"] = [{"id": "echo", "protocol": "tcp", "listen": f"127.0.0.1:{stream_port}",
                           "upstream": f"127.0.0.1:{echo_port}"}]
    return doc


def parse(text):
    """(name, labels) -> value; fails on a repeated series or a family written in two places."""
    series, closed, current = {}, set(), None
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            name = line.split(" ")[2]
            assert name not in closed, f"family {name} is written in two places"
            if current:
                closed.add(current)
            current = name
            continue
        if line.startswith("#") or not line:
            continue
        key, value = line.rsplit(" ", 1)
        assert key not in series, f"repeated series {key}"
        assert current and key.startswith(current), f"{key} outside its family {current}"
        series[key] = float(value)
    return series


def promtool_findings(text):
    """The lint findings of `promtool check metrics`, one per line, sorted."""
    promtool = shutil.which("promtool")
    assert promtool, "promtool is not installed (scripts/install-deps)"
    done = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)
    assert done.returncode in (0, 3), done.stdout + done.stderr
    lines = (line.strip() for line in (done.stdout + done.stderr).splitlines())
    return sorted(line for line in lines if line and not line.startswith("error while linting"))


def scrape(client, exporter, token=TOKEN, path="/metrics"):
    headers = {"authorization": f"Bearer {token}"} if token else {}
    return client.get(f"http://127.0.0.1:{exporter}{path}", headers=headers)


def test_a_scrape_after_traffic_passes_promtool_and_follows_the_traffic(serve, seed_data_dir, upstreams):
    backend, echo = upstreams
    proxy, exporter, stream_port = free_port(), free_port(), free_port()
    data_dir = seed_data_dir(document(proxy, exporter, backend.port, echo.port, stream_port,
                                      bearer_token_env="ZG_SCRAPE_TOKEN"))
    server = serve(data_dir=data_dir, proxy_port=proxy, env={"ZG_SCRAPE_TOKEN": TOKEN})
    assert f"  Metrics: http://127.0.0.1:{exporter}/metrics\n" in server.banner
    with httpx.Client(timeout=10) as client:
        for _ in range(5):
            client.get(server.proxy("/page"), headers={"host": "app.test"})
        with socket.create_connection(("127.0.0.1", stream_port), timeout=10) as s:
            s.sendall(b"ping")
            s.shutdown(socket.SHUT_WR)
            got = b""
            while chunk := s.recv(65536):
                got += chunk
        assert got == b"ping"

        response = scrape(client, exporter)
        assert response.status_code == 200
        assert response.headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
        assert response.headers["cache-control"] == "no-store"
        assert response.headers["x-content-type-options"] == "nosniff"
        text = response.text
        assert promtool_findings(text) == EXPECTED_LINTS
        values = parse(text)
        assert values["zel_gate_requests_total"] >= 5
        assert values['zel_gate_vhost_requests_total{vhost="app"}'] == 5
        completed = values['zel_gate_vhost_completed_total{vhost="app"}']
        assert completed == 5
        assert values['zel_gate_vhost_exchange_duration_seconds_count{vhost="app"}'] == completed
        assert values['zel_gate_vhost_exchange_duration_seconds_bucket{vhost="app",le="+Inf"}'] == completed
        assert sum(values[f'zel_gate_vhost_responses_total{{vhost="app",class="{c}xx"}}'] for c in range(1, 6)) == 5
        assert values["zel_gate_exchange_duration_seconds_count"] == values["zel_gate_requests_completed_total"]
        assert values['zel_gate_vhost_domain_info{vhost="app",domain="app.test"}'] == 1
        assert values["zel_gate_restart_required"] == 0
        # The pool of the vhost, from its status view.
        assert values['zel_gate_backend_pool_ready{vhost="app"}'] == 1
        assert values['zel_gate_backend_requests_total{vhost="app",backend="origin"}'] == 5
        assert values["zel_gate_listeners_active"] >= 1
        # The relayed connection.
        labels = '{stream="echo",protocol="tcp"}'
        assert values[f"zel_gate_stream_enabled{labels}"] == 1
        assert values[f"zel_gate_stream_sessions_total{labels}"] == 1
        assert values[f"zel_gate_stream_bytes_in_total{labels}"] == 4
        assert values[f"zel_gate_stream_bytes_out_total{labels}"] == 4
        assert values[f"zel_gate_stream_max_connections{labels}"] == 1024
        # Scraping is not public traffic.
        connections = values["zel_gate_connections_total"]
        again = parse(scrape(client, exporter).text)
        assert again["zel_gate_connections_total"] == connections

        assert scrape(client, exporter, token=None).status_code == 401
        assert scrape(client, exporter, token=TOKEN[:-1] + "y").status_code == 401
        assert scrape(client, exporter, path="/metrics?x=1").status_code == 404
        assert client.post(f"http://127.0.0.1:{exporter}/metrics").status_code == 405
    assert server.stop() == 0


def test_a_peer_outside_the_allowed_networks_is_refused(serve, seed_data_dir, upstreams):
    backend, _ = upstreams
    proxy, exporter = free_port(), free_port()
    data_dir = seed_data_dir(document(proxy, exporter, backend.port, allowed_cidrs=["127.0.0.2/32"]))
    server = serve(data_dir=data_dir, proxy_port=proxy)
    with httpx.Client(timeout=10) as client:
        response = scrape(client, exporter, token=None)
        assert response.status_code == 403
        assert response.content == b""
    assert server.stop() == 0


def test_exporter_start_up_failures(serve, seed_data_dir, upstreams):
    backend, _ = upstreams
    proxy, exporter = free_port(), free_port()
    data_dir = seed_data_dir(document(proxy, exporter, backend.port, bearer_token_env="ZG_SCRAPE_TOKEN"))
    server = serve(data_dir=data_dir, proxy_port=proxy, wait=False)
    assert server.wait() == 1
    assert "Error: metrics: configured token variable is missing" in server.stderr, server.stderr
    assert server.banner == ""

    with socket.socket() as taken:
        taken.bind(("127.0.0.1", exporter))
        taken.listen(1)
        server = serve(data_dir=data_dir, proxy_port=proxy, wait=False, env={"ZG_SCRAPE_TOKEN": TOKEN})
        assert server.wait() == 1
    assert "Error: cannot bind Prometheus exporter" in server.stderr, server.stderr
    assert server.banner == ""


@pytest.mark.parametrize("variable, message", [
    ("ZG_UNSET_TOKEN", "metrics: configured token variable is missing"),
    ("ZG_SHORT_TOKEN", "metrics: token must contain 32..4096 non-whitespace ASCII characters"),
])
def test_an_update_whose_token_the_next_start_would_refuse_is_not_saved(serve, seed_data_dir, upstreams, variable,
                                                                         message):
    backend, _ = upstreams
    proxy, exporter = free_port(), free_port()
    data_dir = seed_data_dir(document(proxy, exporter, backend.port, bearer_token_env="ZG_SCRAPE_TOKEN"))
    env = {"ZG_SCRAPE_TOKEN": TOKEN, "ZG_SHORT_TOKEN": "x" * 31}
    server = serve(data_dir=data_dir, proxy_port=proxy, env=env)
    with httpx.Client(timeout=20) as client:
        create_admin(server, client)
        csrf = sign_in(server, client).json()["csrf_token"]
        envelope = client.get(server.admin("/api/config")).json()
        changed = json.loads(json.dumps(envelope["config"]))
        changed["prometheus"]["bearer_token_env"] = variable
        answer = client.put(server.admin("/api/config"), headers=write_headers(server, csrf),
                            json={"expected_revision": envelope["revision"], "config": changed})
        assert answer.status_code == 422, answer.text
        assert answer.json()["error"].startswith(message), answer.text
        assert client.get(server.admin("/api/config")).json() == envelope
        # A variable the server's environment holds a valid token in is saved.
        changed["prometheus"]["bearer_token_env"] = "ZG_SCRAPE_TOKEN"
        changed["prometheus"]["path"] = "/scrape"
        answer = client.put(server.admin("/api/config"), headers=write_headers(server, csrf),
                            json={"expected_revision": envelope["revision"], "config": changed})
        assert answer.status_code == 200, answer.text
    assert server.stop() == 0
    # What was saved starts.
    again = serve(data_dir=data_dir, proxy_port=proxy, env=env)
    with httpx.Client(timeout=10) as client:
        assert scrape(client, exporter, path="/scrape").status_code == 200
    assert again.stop() == 0
