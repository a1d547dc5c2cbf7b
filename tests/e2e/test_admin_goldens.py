"""Golden copies of the administration answers and the metrics document of one running
`zel-gate serve` with a representative state: a vhost whose pool has a healthy and a dead member
behind the cache (a hit, a miss and a bypass recorded), a BAN rule, a TLS listener with a plain
and an ACME-managed certificate and stored renewal states, a failed ACME job, a Docker agent's
inventory, the metrics exporter, and the refusals of configuration updates.

Each answer's status, content type and body are compared with its copy under tests/e2e/goldens/
after the values that change from run to run (ports, paths, times, durations, random ids, counters
that follow the clock or the health probes) are replaced by placeholders of the same JSON type;
keys keep their places, and their order is part of what is compared. A JSON body must also be
compact JSON that re-serialises to the same bytes. In the metrics document only the sample values
of volatile series are replaced.

ZG_UPDATE_GOLDENS=1 rewrites the copies from the current build (review the diff before committing)."""
import asyncio
import difflib
import json
import os
import pathlib
import re
import sqlite3

import httpx
import pytest
import websockets

from backend_peers import Backend, response
from certificate_peers import Site, init_admin, make_pair, write_headers, write_private
from docker_agent import Agent, inventory, service
from polling import wait_for
from serve_fixture import free_port
from test_acme import require
from test_websocket_h1 import Backends

GOLDENS = pathlib.Path(__file__).parent / "goldens"
UPDATE = os.environ.get("ZG_UPDATE_GOLDENS") == "1"
AGENT_TOKEN = "docker-agent-token-" + "g" * 24
CACHED = b"golden-cached-body"
ISSUE = {"certificate_id": "issued", "provider": "http01", "domains": ["issued.test"], "email": "ops@zelgate.test",
         "agree_tos": True}


def origin_answer(request):
    path = request.target.split("?")[0]
    if path == "/cached":
        return response(200, CACHED, [("Cache-Control", "max-age=3600"), ("Content-Type", "text/plain")])
    if path == "/private":
        return response(200, b"private", [("Cache-Control", "private, no-store")])
    return response(200, b"plain", [("Content-Type", "text/plain")])


def document(ports, origin_url, dead_url, agent_endpoint, echo_port):
    return {
        "listeners": {"endpoints": [
            {"id": "http", "name": "HTTP", "binding": {"address": f"127.0.0.1:{ports['proxy']}"}},
            {"id": "tls", "name": "TLS", "binding": {"address": f"127.0.0.1:{ports['tls']}", "tls": True}}]},
        "vhosts": [{
            "id": "app",
            "frontend": {"hosts": ["app.test"], "listener_ids": ["http", "tls"]},
            "backends": [{"id": "live", "url": origin_url, "allow_private": True},
                         {"id": "dead", "url": dead_url, "allow_private": True}],
            # One probe decides each member's state.
            "load_balancing": {"health_check": {"mode": "tcp", "interval_ms": 1000, "timeout_ms": 1000,
                                                "slow_response_ms": 0, "rise": 1, "fall": 1},
                               "slow_start_seconds": 0},
            "routes": [{"id": "root"}],
            "certificate_id": "web",
        }, {
            "id": "ws",
            "frontend": {"hosts": ["ws.test"], "listener_ids": ["http"]},
            "backends": [{"id": "echo", "url": f"http://127.0.0.1:{echo_port}", "allow_private": True}],
            "load_balancing": {"health_check": {"mode": "off"}, "slow_start_seconds": 0},
            "routes": [{"id": "root"}],
        }],
        "cache": {"expose_status": True, "expose_hits": True, "expose_cache_status": True},
        "tls": {"certificates": [
            {"id": "web", "hosts": [], "cert_file": "web.pem", "key_file": "web.key"},
            {"id": "managed", "hosts": [], "cert_file": "managed.pem", "key_file": "managed.key",
             "issuer": {"provider": "http01", "environment": "staging", "auto_renew": False}}]},
        "docker_agents": {"agents": [{
            "id": "edge", "name": "edge", "endpoint": agent_endpoint + "/", "token": AGENT_TOKEN,
            "base_domain": "docker.test", "poll_interval_seconds": 3600, "default_target_ip": "127.0.0.1",
            "listener_ids": ["http"],
            "assignments": [{"service_key": "web", "hostname": "web", "health_check": {"mode": "off"}}]}]},
        "prometheus": {"enabled": True, "listen": f"127.0.0.1:{ports['exporter']}"},
    }


def store_renewal_states(data):
    """Renewal states as an earlier run would have left them: one failing, one for a record that
    is gone."""
    db = sqlite3.connect(os.path.join(data, "config.sqlite3"), timeout=10)
    try:
        db.execute("INSERT INTO certificate_renewals(certificate_id, last_checked, next_check, last_renewed, "
                   "not_after, failures, status, message) VALUES('managed', 1700000000, 1700003600, NULL, "
                   "1900000000, 2, 'failed', 'acme.certbot_failed_check_private_log')")
        db.execute("INSERT INTO certificate_renewals(certificate_id, last_checked, next_check, last_renewed, "
                   "not_after, failures, status, message) VALUES('gone', 1700000000, 0, 1690000000, NULL, 0, "
                   "'complete', 'acme.renewed')")
        db.commit()
    finally:
        db.close()


class Scene:
    """The running server with its peers and a signed-in administrator."""

    def __init__(self, serve, seed_data_dir, run_cli, tmp_path):
        # The ACME job runs certbot; its failure to reach the authority is what the answers show.
        require("certbot")
        self.origin = Backend(origin_answer, "live")
        self.dead_port = free_port()
        self.acme_port = free_port()
        self.agent = Agent(inventory([service("web", self.origin.port)]))
        # Listeners are listed by address: the plain one always comes first.
        proxy, tls = sorted((free_port(), free_port()))
        self.ports = {"proxy": proxy, "tls": tls, "exporter": free_port()}
        self.echo = Backends()
        data = seed_data_dir(document(self.ports, self.origin.url, f"http://127.0.0.1:{self.dead_port}",
                                      self.agent.endpoint, self.echo.echo_port))
        certs = data / "certs"
        certs.mkdir(mode=0o700, exist_ok=True)
        for name, hosts in (("web", ["app.test", "www.app.test"]), ("managed", ["managed.test"])):
            pair = make_pair(tmp_path, name, hosts, days=30)
            write_private(certs / f"{name}.pem", pair.cert_pem)
            write_private(certs / f"{name}.key", pair.key_pem)
        store_renewal_states(data)
        init_admin(run_cli, data)
        self.tmp_path = tmp_path
        self.data = data
        env = {"ZEL_GATE_ACME_STAGING_URL": f"https://127.0.0.1:{self.acme_port}/dir"}
        self.server = serve(data_dir=data, proxy_port=self.ports["proxy"], env=env)
        self.site = Site(self.server, self.ports["tls"], None)

    def proxy(self, path, method="GET", host="app.test"):
        with httpx.Client(timeout=20) as c:
            return c.request(method, self.server.proxy(path), headers={"host": host})

    def websocket(self, path):
        port = self.ports["proxy"]
        return websockets.connect(f"ws://ws.test:{port}{path}", host="127.0.0.1", port=port, open_timeout=10,
                                  close_timeout=10, ping_interval=None)

    def scrape(self):
        with httpx.Client(timeout=20) as c:
            return c.get(f"http://127.0.0.1:{self.ports['exporter']}/metrics")

    def close(self):
        self.site.client.close()
        self.server.stop()
        self.origin.close()
        self.agent.close()
        self.echo.close()


@pytest.fixture
def scene(serve, seed_data_dir, run_cli, tmp_path):
    s = Scene(serve, seed_data_dir, run_cli, tmp_path)
    yield s
    s.close()


# ---- normalisation ----

# Paths (keys joined by ".", "[]" for a list item) whose values change from run to run.
VOLATILE_PATHS = [re.compile(p) for p in (
    # Clocks: now-relative times, ages and uptime.
    r"(^|\.)(created_at_ms|expires_at_ms|checked_at_unix_ms|sampled_at_ms|observed_at|uptime_seconds)$",
    r"(^|\.)(last_probe_ms|last_recovered_ms|last_failure_at_ms|last_ejected_ms)$",
    r"(^|\.)(age_seconds|remaining_ttl_seconds|elapsed_ms)$",
    r"^entries\[\]\.(time|time_ms|duration_ms)$",
    # An open tunnel's figures trail the frames its ends have already seen.
    r"^(tunnels\[\]|closed)\.(duration_ms|rx_bytes|tx_bytes)$",
    r"^certificates\[\]\.(not_after|not_before|not_after_unix|not_before_unix)$",
    # Durations and rates measured on this machine.
    r"(^|\.)(ewma_latency_ms|latency_ms|mean_duration_ms|traffic_bytes_per_second|duration_us)$",
    # Health probes keep running while the answers are read.
    r"(^|\.)members\[\]\.(successes|failures|active_health_failures_total)$",
    # Random identifiers and the machine itself.
    r"(^|\.)(statistics_revision|cache_key)$",
    r"^system\.logical_cpus$",
    # The port the agent reports its service on (the test origin's).
    r"\.bindings\[\]\.public_port$",
)]


# Run-specific parts of texts: random ids (ACME jobs, staged uploads) and the remaining freshness
# a Cache-Status header reports.
VOLATILE_TEXTS = [(re.compile(r"\b[0-9a-f]{32}\b"), "<id>"), (re.compile(r"; ttl=-?[0-9]+"), "; ttl=<volatile>")]


class Normaliser:
    """Replaces what changes between runs by placeholders of the same JSON type."""

    def __init__(self, texts):
        # (text, placeholder): ports, paths and other run-specific strings inside string values.
        self.texts = sorted(texts, key=lambda pair: -len(pair[0]))

    def text(self, value):
        for text, placeholder in self.texts:
            value = value.replace(text, placeholder)
        for pattern, placeholder in VOLATILE_TEXTS:
            value = pattern.sub(placeholder, value)
        return value

    def json(self, value, path=""):
        if any(rule.search(path) for rule in VOLATILE_PATHS):
            return placeholder(value)
        if isinstance(value, dict):
            return {key: self.json(item, f"{path}.{key}" if path else key) for key, item in value.items()}
        if isinstance(value, list):
            return [self.json(item, f"{path}[]") for item in value]
        if isinstance(value, str):
            return self.text(value)
        return value


def placeholder(value):
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, (int, float)):
        return -1
    if isinstance(value, str):
        return "<volatile>"
    raise AssertionError(f"no placeholder for {value!r}")


def unique_keys(pairs):
    keys = [key for key, _ in pairs]
    assert len(keys) == len(set(keys)), f"a key is written twice: {keys}"
    return dict(pairs)


class Goldens:
    """Compares answers with their copies and gathers every difference, so one run shows them all."""

    def __init__(self):
        self.differences = []

    def compare(self, name, text):
        path = GOLDENS / name
        if UPDATE:
            GOLDENS.mkdir(exist_ok=True)
            path.write_text(text)
            return
        expected = path.read_text() if path.exists() else ""
        if text != expected:
            diff = difflib.unified_diff(expected.splitlines(), text.splitlines(), f"goldens/{name}", "answer",
                                        lineterm="", n=2)
            self.differences.append("\n".join(diff))

    def verify(self):
        assert not self.differences, "answers differ from their golden copies " \
            "(ZG_UPDATE_GOLDENS=1 rewrites them):\n" + "\n".join(self.differences)


def check_json(goldens, normaliser, name, answer):
    """The answer's status, content type and body, normalised, against goldens/<name>.json."""
    body = json.loads(answer.text, object_pairs_hook=unique_keys)
    # The body is compact JSON: re-serialising the parsed value gives back every byte.
    if json.dumps(body, separators=(",", ":"), ensure_ascii=False) != answer.text:
        goldens.differences.append(f"{name}: the body is not compact JSON in its usual spelling:\n{answer.text}")
    golden = {"status": answer.status_code, "content_type": answer.headers.get("content-type"),
              "body": normaliser.json(body)}
    goldens.compare(f"{name}.json", json.dumps(golden, indent=2, ensure_ascii=False) + "\n")


def check_text(goldens, normaliser, name, answer):
    head = f"{answer.status_code} {answer.headers.get('content-type')}\n\n"
    goldens.compare(f"{name}.txt", head + normaliser.text(answer.text))


def check(goldens, normaliser, name, answer):
    """A JSON answer as JSON, any other (the framework's refusals in plain text) as text."""
    if (answer.headers.get("content-type") or "").startswith("application/json"):
        check_json(goldens, normaliser, name, answer)
    else:
        check_text(goldens, normaliser, name, answer)


# Response headers whose values follow the clock.
VOLATILE_HEADERS = {b"date", b"age"}


# Series whose sample values follow the clock, this machine, the running health probes or the
# administration requests the test itself makes.
VOLATILE_SERIES = re.compile(
    r"_duration_seconds(_sum|_bucket)?$"
    r"|^zel_gate_admin_"
    r"|^zel_gate_(uptime_seconds|diagnostics_sampled_at_seconds|system_logical_cpus)$"
    r"|^zel_gate_(docker_)?backend_(active_health_failures_total|consecutive_failures|consecutive_successes"
    r"|ewma_latency_seconds|latency_seconds|traffic_bytes_per_second"
    r"|last_(probe|failure|recovered|ejected)_timestamp_seconds)$"
    r"|^zel_gate_cache_statistics_revision$")


def normalise_metrics(normaliser, text):
    lines = []
    for line in text.split("\n"):
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            name = series.split("{", 1)[0]
            line = normaliser.text(series) + " " + ("<volatile>" if VOLATILE_SERIES.search(name) else value)
        lines.append(line)
    return "\n".join(lines)


def check_metrics(goldens, normaliser, name, answer):
    head = f"{answer.status_code} {answer.headers.get('content-type')}\n\n"
    goldens.compare(f"{name}.txt", head + normalise_metrics(normaliser, answer.text))


# ---- the scene and its answers ----

def log_size(site):
    return len(site.get("/api/logs").json()["entries"])


def member_states(site):
    pools = site.get("/api/backends").json()["pools"]
    return {(pool["id"], m["id"]): m["status"] for pool in pools for m in pool["members"]}


def proxied_traffic(scene, goldens, normaliser):
    """Cache decisions (a miss, a hit, two answers that may not be kept, a bypassed method), the
    Docker vhost and a host nobody serves; their heads are compared. Answers how many exchanges
    the access log holds."""
    site = scene.site
    heads, logged = [], 0
    for method, path, host, decision in [
        ("GET", "/cached", "app.test", "MISS"), ("GET", "/cached", "app.test", "HIT"),
        ("GET", "/private", "app.test", "MISS"), ("GET", "/plain", "app.test", "MISS"),
        ("POST", "/plain", "app.test", "BYPASS"), ("GET", "/docker", "web.docker.test", None),
        ("GET", "/", "nobody.test", None),
    ]:
        answer = scene.proxy(path, method=method, host=host)
        assert answer.headers.get("x-cache") == decision, (method, path, host, answer.status_code)
        # Each exchange is logged before the next starts: the access log keeps their order.
        logged += 1
        assert wait_for(lambda: log_size(site) == logged, timeout=60)
        heads.append({"request": f"{method} {host}{path}", "status": answer.status_code,
                      "reason": answer.reason_phrase,
                      "headers": [[name.decode(), "<volatile>" if name.lower() in VOLATILE_HEADERS else value.decode()]
                                  for name, value in answer.headers.raw]})
    goldens.compare("proxy_heads.json", json.dumps(normaliser.json(heads), indent=2, ensure_ascii=False) + "\n")
    return logged


def websocket_tunnels(scene, goldens, normaliser, logged):
    """A WebSocket closed by its client, listed while it is open, then one closed by an
    administrator."""
    site = scene.site

    async def run():
        async with scene.websocket("/closed") as ws:
            assert await ws.recv() == "welcome"
            await ws.send("hello")
            assert await ws.recv() == "hello"
            check_json(goldens, normaliser, "tunnels_open", await asyncio.to_thread(site.get, "/api/tunnels"))
        assert await asyncio.to_thread(wait_for, lambda: log_size(site) == logged + 1, 60)
        async with scene.websocket("/killed") as ws:
            assert await ws.recv() == "welcome"
            [tunnel] = (await asyncio.to_thread(site.get, "/api/tunnels")).json()["tunnels"]
            killed = await asyncio.to_thread(site.post, f"/api/tunnels/{tunnel['id']}/kill", {"reason": "golden"})
            check_json(goldens, normaliser, "tunnel_killed", killed)
            with pytest.raises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 30)
        assert await asyncio.to_thread(wait_for, lambda: log_size(site) == logged + 2, 60)

    asyncio.run(asyncio.wait_for(run(), 180))


def refused_updates(scene, goldens, normaliser):
    """Refused updates and ACME and cache requests, each with its own status and text; none
    changes the document."""
    site, server = scene.site, scene.server
    envelope = site.get("/api/config").json()
    revision = envelope["revision"]
    invalid_vhosts = [{"id": "", "frontend": {"hosts": [], "listener_ids": []}, "backends": []}]
    for name, method, path, body in [
        ("update_stale_revision", "PUT", "/api/config", {"expected_revision": revision + 7,
                                                          "config": envelope["config"]}),
        ("update_invalid_document", "PUT", "/api/config",
         {"expected_revision": revision, "config": dict(envelope["config"], vhosts=invalid_vhosts)}),
        ("update_section_stale_revision", "PUT", "/api/config/cache",
         {"expected_revision": revision + 7, "value": envelope["config"]["cache"]}),
        ("update_section_invalid", "PUT", "/api/config/vhosts",
         {"expected_revision": revision, "value": invalid_vhosts}),
        ("update_section_wrong_shape", "PUT", "/api/config/response",
         {"expected_revision": revision, "value": {"server_header": {}, "diagnostic_headers": {}}}),
        ("update_section_unknown", "PUT", "/api/config/nope", {"expected_revision": revision, "value": 5}),
        ("update_section_without_value", "PUT", "/api/config/cache", {"expected_revision": revision}),
        ("update_section_bad_json", "PUT", "/api/config/cache", "{"),
        ("acme_renew_unmanaged", "POST", "/api/acme/renew", {"certificate_id": "web"}),
        ("acme_renew_without_profile", "POST", "/api/acme/renew", {"certificate_id": "managed"}),
        ("acme_renew_unknown", "POST", "/api/acme/renew", {"certificate_id": "nope"}),
        ("acme_issue_unknown_provider", "POST", "/api/acme/issue", dict(ISSUE, provider="nope")),
        ("acme_issue_without_consent", "POST", "/api/acme/issue", dict(ISSUE, agree_tos=False)),
        ("cache_ban_unknown", "DELETE", "/api/cache/bans/99", None),
        ("cache_unknown_scope", "GET", "/api/cache?vhost=nope", None),
        ("cache_cold_cleanup_disabled", "POST", "/api/cache/cold/cleanup", {"hits_zero": True}),
    ]:
        content = body if body is None or isinstance(body, str) else json.dumps(body)
        answer = site.client.request(method, server.admin(path), headers=write_headers(server, site.csrf),
                                     content=content)
        check(goldens, normaliser, name, answer)
    assert site.get("/api/config").json() == envelope
    return envelope


def test_admin_answers_and_metrics_match_their_golden_copies(scene):
    site, server = scene.site, scene.server
    goldens = Goldens()
    version = site.get("/api/status").json()["version"]
    normaliser = Normaliser([
        (version, "<version>"),
        *((f"127.0.0.1:{port}", f"127.0.0.1:<{name}-port>") for name, port in (
            ("proxy", scene.ports["proxy"]), ("tls", scene.ports["tls"]), ("exporter", scene.ports["exporter"]),
            ("admin", server.admin_port), ("origin", scene.origin.port), ("dead", scene.dead_port),
            ("acme", scene.acme_port), ("agent", scene.agent.port), ("echo", scene.echo.echo_port))),
        (f"ws.test:{scene.ports['proxy']}", "ws.test:<proxy-port>"),
        (str(scene.data), "<data>"),
        (str(scene.tmp_path), "<tmp>"),
    ])
    # Both members probed once: the live one serves, the dead one is out. The agent's service
    # (polled at the start) is served at once.
    settled = {("app", "live"): "up", ("app", "dead"): "down", ("ws", "echo"): "up",
               ("docker-edge-c085d420bacf", "docker"): "up"}
    assert wait_for(lambda: member_states(site) == settled, timeout=60), member_states(site)

    # A failed ACME job: its certificate authority does not answer.
    check_json(goldens, normaliser, "acme_issue_started", site.post("/api/acme/issue", ISSUE))
    assert wait_for(lambda: site.get("/api/acme").json()["job"]["status"] != "running", timeout=300)
    # Its result is audited once it has ended; later audit rows come after it.
    assert wait_for(lambda: site.audit("acme.result"), timeout=60)

    # A pair staged for a later record.
    staged = make_pair(scene.tmp_path, "staged", ["staged.test"])
    check_json(goldens, normaliser, "certificate_upload",
               site.post("/api/certificates/upload", {"cert_pem": staged.cert_pem, "key_pem": staged.key_pem,
                                                      "hosts": ["staged.test"]}))
    check_json(goldens, normaliser, "docker_refresh", site.post("/api/docker/refresh", ""))
    logged = proxied_traffic(scene, goldens, normaliser)
    websocket_tunnels(scene, goldens, normaliser, logged)
    check_json(goldens, normaliser, "cache_ban_created",
               site.post("/api/cache/invalidate", {"operation": "ban", "selector": "exact", "value": "/banned"}))

    for name, path in [("status", "/api/status"), ("config", "/api/config"), ("backends", "/api/backends"),
                       ("cache", "/api/cache"), ("cache_bans", "/api/cache/bans"),
                       ("certificates", "/api/certificates"), ("acme", "/api/acme"), ("docker", "/api/docker"),
                       ("tunnels", "/api/tunnels"), ("logs", "/api/logs")]:
        check_json(goldens, normaliser, name, site.get(path))
    check_metrics(goldens, normaliser, "metrics_admin", site.get("/metrics"))
    check_metrics(goldens, normaliser, "metrics_exporter", scene.scrape())

    check_json(goldens, normaliser, "cache_purged", site.post("/api/cache/purge?vhost=app", ""))
    envelope = refused_updates(scene, goldens, normaliser)
    # An accepted section update answers the new envelope.
    saved = site.put("/api/config/cache", {"expected_revision": envelope["revision"],
                                           "value": envelope["config"]["cache"]})
    check_json(goldens, normaliser, "update_section_saved", saved)
    check_json(goldens, normaliser, "audit", site.get("/api/audit"))
    goldens.verify()
