"""A running `zel-gate serve` with one TLS listener (and so HTTP/3) in front of the demo backend,
seeded with the listener's HTTP/3 record and the vhost's switches, and a metrics exporter to read
the counters from."""
import time

import httpx
import pytest

from serve_fixture import free_port

TOKEN = "h3-scrape-" + "t" * 30
ABSENT = object()


def url(server, path):
    return f"https://localhost:{server.tls_port}{path}"


def seeded_document(tls_port, demo_port, exporter, http3=ABSENT, vhost=None, bind="127.0.0.1"):
    binding = {"address": f"{bind}:{tls_port}", "tls": True}
    if http3 is not ABSENT:
        binding["http3"] = http3
    return {
        "listeners": {"endpoints": [{"id": "tls", "name": "TLS", "binding": binding}]},
        "vhosts": [{"id": "app", "frontend": {"hosts": ["localhost"], "listener_ids": ["tls"]},
                    "backends": [{"id": "demo", "url": f"http://127.0.0.1:{demo_port}", "allow_private": True}],
                    "load_balancing": {"health_check": {"mode": "off"}, "slow_start_seconds": 0},
                    "routes": [{"id": "root"}], **(vhost or {})}],
        "prometheus": {"enabled": True, "listen": f"127.0.0.1:{exporter}", "bearer_token_env": "ZG_SCRAPE_TOKEN"},
    }


@pytest.fixture
def seeded_h3(serve, seed_data_dir):
    """seeded_h3(http3=ABSENT, args=(), vhost=None, document=None, env=None, before_start=None,
    bind="127.0.0.1") -> a running serve with one TLS listener on `bind` (its HTTP/3 record `http3`)
    proxying "localhost" to the demo backend, and a metrics exporter. `document` adds top-level sections; `before_start(data_dir)`
    runs on the seeded data directory before serve starts."""

    count = [0]

    def start(http3=ABSENT, args=(), vhost=None, document=None, env=None, before_start=None, bind="127.0.0.1"):
        count[0] += 1
        tls_port, demo_port, exporter = free_port(), free_port(), free_port()
        seeded = seeded_document(tls_port, demo_port, exporter, http3, vhost, bind)
        seeded.update(document or {})
        data_dir = seed_data_dir(seeded, name=f"data{count[0]}")
        if before_start:
            before_start(data_dir)
        server = serve(data_dir=data_dir, demo=True, demo_port=demo_port, args=list(args),
                       env={"ZG_SCRAPE_TOKEN": TOKEN, **(env or {})})
        server.tls_port = tls_port
        server.exporter = exporter
        return server

    return start


def metrics(server):
    text = httpx.get(f"http://127.0.0.1:{server.exporter}/metrics", headers={"authorization": f"Bearer {TOKEN}"},
                     timeout=10).text
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#") and "{" not in line:
            name, value = line.rsplit(" ", 1)
            values[name] = float(value)
    return values


def wait_for(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


