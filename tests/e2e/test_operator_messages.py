"""What an operator reads when something is not (yet) working: the access log says why a new
vhost answers 503 while its members are still being checked, backend connection errors name the
address with its port, health-change lines name the vhost, and the GeoIP warning appears only
when a rule asks for countries."""
import json
import os

import httpx
import pytest

from backend_peers import response
from polling import wait_for
from serve_fixture import free_port
from test_backend_exchange import backends, document, member  # noqa: F401 (fixture)


def file_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f.read().splitlines()]


@pytest.fixture
def logged_gate(serve, seed_data_dir, tmp_path):
    """logged_gate(members, load_balancing) -> (server, access-log path) proxying app.test."""

    count = [0]

    def start(members, load_balancing, **options):
        count[0] += 1
        port = free_port()
        log = tmp_path / f"access{count[0]}.jsonl"
        doc = document(port, members, load_balancing=load_balancing,
                       extra={"logging": {"file": {"enabled": True, "path": str(log)}}}, **options)
        data_dir = seed_data_dir(doc, name=f"data{count[0]}")
        return serve(data_dir=data_dir, proxy_port=port, env={"ZEL_GATE_LOG": "info"}), log

    return start


def get(server, path="/"):
    return httpx.get(server.proxy(path), headers={"host": "app.test"}, timeout=15)


def test_the_warm_up_is_in_the_access_log_and_the_health_line_names_the_vhost(logged_gate, backends):
    b = backends(lambda r: response(200, b"warm"), "warm")
    # Probes far apart: the member stays in its warm-up for the first request, whatever the load.
    slow = {"health_check": {"mode": "http", "path": "/healthz", "interval_ms": 3000, "timeout_ms": 1000,
                             "slow_response_ms": 0, "rise": 2, "fall": 1}}
    server, log = logged_gate([member(b, "m1")], slow)
    first = get(server, "/early")
    assert first.status_code == 503
    assert wait_for(lambda: any(e["path"] == "/early" for e in file_lines(log)))
    [early] = [e for e in file_lines(log) if e["path"] == "/early"]
    assert early["vhost"] == "app" and early["status"] == 503
    assert early["upstream_error"] == "no member has passed its health checks yet (1 of 1 still being checked)"

    # The second successful probe makes the member healthy (a bound of ten probe intervals).
    assert wait_for(lambda: get(server, "/late").status_code == 200, timeout=30)
    assert server.stop() == 0
    # The line of that change says which vhost the member serves.
    assert "backend health changed vhost=app backend=m1 healthy=true reason=ok" in server.stderr, server.stderr


def test_a_member_whose_probes_fail_is_not_reported_as_being_checked(logged_gate):
    lb = {"health_check": {"mode": "tcp", "interval_ms": 250, "timeout_ms": 250, "slow_response_ms": 0,
                           "rise": 2, "fall": 1}}
    server, log = logged_gate([member(f"http://127.0.0.1:{free_port()}", "gone")], lb)
    answered = []

    def plain_refusal():
        # Before its first probe the member is still being checked; once a probe failed, a 503
        # carries no warm-up reason.
        answered.append(get(server, "/dead").status_code)
        return any(e["upstream_error"] is None for e in file_lines(log) if e["path"] == "/dead")

    assert wait_for(plain_refusal, timeout=30), file_lines(log)
    assert set(answered) == {503}
    assert server.stop() == 0


def test_a_refused_backend_connection_names_the_address_with_its_port(logged_gate):
    closed = free_port()
    server, log = logged_gate([member(f"http://127.0.0.1:{closed}", "m1")], {"health_check": {"mode": "off"}})
    r = get(server, "/refused")
    assert r.status_code == 503
    assert wait_for(lambda: any(e["path"] == "/refused" for e in file_lines(log)))
    [entry] = [e for e in file_lines(log) if e["path"] == "/refused"]
    assert f"connecting to 127.0.0.1:{closed}:" in entry["upstream_error"], entry
    assert server.stop() == 0
    assert f"connecting to 127.0.0.1:{closed}:" in server.stderr, server.stderr


@pytest.mark.parametrize("rules, warned", [
    ({}, False),
    ({"vhost_extra": {"rate_limit": {"country_access": {"mode": "allow", "countries": ["AU"]}}}}, True),
    ({"vhost_extra": {"rate_limit": {"country_limits": [{"country": "AU", "requests": 5}]}}}, True),
    ({"extra": {"acl_profiles": [{"id": "eu", "name": "EU", "country_access": {"mode": "block",
                                                                                "countries": ["CN"]}}]}}, True),
])
def test_the_geoip_warning_only_when_a_rule_uses_countries(serve, seed_data_dir, rules, warned):
    port = free_port()
    options = dict(rules)
    extra = options.pop("extra", {})
    doc = document(port, [member(f"http://127.0.0.1:{free_port()}", "m1")], extra=extra, **options)
    # No geoip directory in the data directory: the tables are missing.
    server = serve(data_dir=seed_data_dir(doc), proxy_port=port)
    assert server.stop() == 0
    assert ("GeoIP country database unavailable" in server.stderr) == warned, server.stderr
