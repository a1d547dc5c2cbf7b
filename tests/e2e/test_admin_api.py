"""The administration endpoints against a running `zel-gate serve`: the configuration envelope,
whole-document replacement and section update (their body tables, their order of checks, two
writers racing on one revision), Docker agent tokens kept on the server, the status and log
routes, the Basic-auth hash and the event streams with their viewer limit."""
import json
import os
import sqlite3
import threading
import time

import httpx
import pytest

from serve_fixture import free_port
from test_admin_auth import create_admin, sign_in, write_headers

AGENT_TOKEN = "agent-token-" + "x" * 24


def audit_count(server, action):
    db = sqlite3.connect(os.path.join(server.data_dir, "config.sqlite3"), timeout=10)
    try:
        return db.execute("SELECT COUNT(*) FROM admin_audit WHERE action = ?", (action,)).fetchone()[0]
    finally:
        db.close()


def stored_document(server):
    db = sqlite3.connect(os.path.join(server.data_dir, "config.sqlite3"), timeout=10)
    try:
        return json.loads(db.execute("SELECT document FROM configuration").fetchone()[0])
    finally:
        db.close()


def signed_in_client(server):
    client = httpx.Client(timeout=20)
    login = sign_in(server, client)
    return client, login.json()["csrf_token"]


@pytest.fixture
def admin(serve):
    server = serve()
    client = httpx.Client(timeout=20)
    create_admin(server, client)
    csrf = sign_in(server, client).json()["csrf_token"]
    yield server, client, csrf
    client.close()


def put(server, client, csrf, path, content, content_type="application/json"):
    data = content if isinstance(content, (str, bytes)) else json.dumps(content)
    return client.put(server.admin(path), headers=write_headers(server, csrf, **{"content-type": content_type}),
                      content=data)


def test_envelope_round_trip(admin):
    server, client, csrf = admin
    first = client.get(server.admin("/api/config"))
    assert first.status_code == 200
    assert first.headers["content-type"] == "application/json"
    assert first.text.startswith('{"revision":')
    envelope = first.json()
    assert list(envelope) == ["revision", "config"]
    assert len(envelope["config"]) == 20
    revision = envelope["revision"]
    changed = put(server, client, csrf, "/api/config",
                  {"expected_revision": revision, "config": envelope["config"]})
    assert changed.status_code == 200, changed.text
    assert changed.json()["revision"] == revision + 1
    again = client.get(server.admin("/api/config"))
    assert again.text == changed.text


@pytest.mark.parametrize("name,content,content_type,status,prefix", ids=lambda v: v if isinstance(v, str) and len(v) < 40 else "", argvalues=[
    ("missing revision", '{"config":{}}', "application/json", 422,
     "Failed to deserialize the JSON body into the target type: missing field `expected_revision`"),
    ("missing config", '{"expected_revision":0}', "application/json", 422,
     "Failed to deserialize the JSON body into the target type: missing field `config`"),
    ("both missing", "{}", "application/json", 422,
     "Failed to deserialize the JSON body into the target type: missing field `expected_revision`"),
    ("extra key", '{"expected_revision":0,"config":{},"x":1}', "application/json", 422,
     "Failed to deserialize the JSON body into the target type: x: unknown field `x`, expected `expected_revision` "
     "or `config`"),
    ("negative", '{"expected_revision":-1,"config":{}}', "application/json", 422,
     "Failed to deserialize the JSON body into the target type"),
    ("fraction", '{"expected_revision":1.5,"config":{}}', "application/json", 422,
     "Failed to deserialize the JSON body into the target type"),
    ("largest u64", '{"expected_revision":18446744073709551615,"config":{}}', "application/json", 400,
     '{"error":"revision overflow"}'),
    ("unknown key in a section", '{"expected_revision":0,"config":{"cache":{"nope":true}}}', "application/json",
     422, "Failed to deserialize the JSON body into the target type: config.cache"),
    ("stale valid", '{"expected_revision":99,"config":CURRENT}', "application/json", 409,
     '{"error":"configuration changed; reload before saving"}'),
    ("stale invalid", '{"expected_revision":99,"config":{"vhosts":[{"id":"","frontend":{"hosts":[],'
     '"listener_ids":[]},"backends":[]}]}}', "application/json", 422, '{"error":'),
    ("text/plain", '{"expected_revision":0,"config":{}}', "text/plain", 415,
     "Expected request with `Content-Type: application/json`"),
    ("empty", "", "application/json", 400, "Failed to parse the request body as JSON"),
    ("too large", "x" * 263_169, "application/json", 413, "Failed to buffer the request body: length limit exceeded"),
])
def test_replace_body_table(admin, name, content, content_type, status, prefix):
    server, client, csrf = admin
    before = client.get(server.admin("/api/config")).text
    content = content.replace("CURRENT", json.dumps(json.loads(before)["config"]))
    answer = put(server, client, csrf, "/api/config", content, content_type)
    assert answer.status_code == status, (name, answer.text)
    assert answer.text.startswith(prefix), (name, answer.text)
    if status in (400, 413, 415) and not prefix.startswith("{"):
        assert answer.headers["content-type"] == "text/plain; charset=utf-8"
    assert client.get(server.admin("/api/config")).text == before


def test_section_names_and_order(admin):
    server, client, csrf = admin
    envelope = client.get(server.admin("/api/config")).json()
    revision = envelope["revision"]
    listeners = [envelope["config"]["listeners"]["endpoints"]]
    cases = [
        ("cache_x", revision + 5, {}, 409),
        ("vhosts", revision + 5, None, 409),
        ("nope", revision, 5, 404),
        ("acl_profiles", revision, [], 404),
        ("docker_agents", revision, {}, 404),
        ("TLS", revision, {}, 404),
        ("not-found-hosts", revision, [], 404),
        ("vhosts", revision, None, 400),
        ("response", revision, {"server_header": {}, "diagnostic_headers": {}}, 400),
        ("listeners", revision, [[]], 422),
        ("listeners", revision, listeners, 200),
    ]
    for name, expected, value, status in cases:
        answer = put(server, client, csrf, f"/api/config/{name}", {"expected_revision": expected, "value": value})
        assert answer.status_code == status, (name, answer.text)
        if status == 400:
            assert answer.json()["error"].startswith(f"invalid {name} configuration: "), answer.text
    assert put(server, client, csrf, "/api/config/cache", {"expected_revision": revision}).status_code == 422


def test_two_writers_on_one_revision(admin):
    server, client, csrf = admin
    other, other_csrf = signed_in_client(server)
    try:
        for round_ in range(6):
            envelope = client.get(server.admin("/api/config")).json()
            revision = envelope["revision"]
            cache = dict(envelope["config"]["cache"])
            cache["max_entries"] = 1000 + round_
            transform = dict(envelope["config"]["transform"])
            transform["max_body_bytes"] = transform["max_body_bytes"] - 1 - round_
            applied_before = audit_count(server, "config.apply")
            barrier = threading.Barrier(2)
            results = {}

            def send(key, c, token, section, value):
                barrier.wait(timeout=10)
                results[key] = put(server, c, token, f"/api/config/{section}",
                                   {"expected_revision": revision, "value": value})

            threads = [threading.Thread(target=send, args=("cache", client, csrf, "cache", cache)),
                       threading.Thread(target=send, args=("transform", other, other_csrf, "transform", transform))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=30)
            statuses = sorted(r.status_code for r in results.values())
            assert statuses == [200, 409], {k: (r.status_code, r.text) for k, r in results.items()}
            winner = next(k for k, r in results.items() if r.status_code == 200)
            after = client.get(server.admin("/api/config")).json()
            assert after["revision"] == revision + 1
            assert (after["config"]["cache"] == cache) == (winner == "cache")
            assert (after["config"]["transform"] == transform) == (winner == "transform")
            assert audit_count(server, "config.apply") == applied_before + 1
    finally:
        other.close()


def test_agent_tokens_never_leave_the_server(serve, seed_data_dir):
    proxy_port = free_port()
    document = {
        "listeners": {"endpoints": [{"id": "public", "name": "public", "scope": "public",
                                     "binding": {"address": f"127.0.0.1:{proxy_port}"}}]},
        "docker_agents": {"agents": [{
            "id": "agent-1", "name": "one", "enabled": False, "endpoint": "http://127.0.0.1:9",
            "token": AGENT_TOKEN, "base_domain": "docker.test", "listener_ids": ["public"]}]}}
    server = serve(data_dir=seed_data_dir(document), proxy_port=proxy_port)
    client = httpx.Client(timeout=20)
    try:
        create_admin(server, client)
        csrf = sign_in(server, client).json()["csrf_token"]
        served = client.get(server.admin("/api/config"))
        assert AGENT_TOKEN not in served.text
        envelope = served.json()
        assert envelope["config"]["docker_agents"]["agents"][0]["token"] == "********"
        # The served document sent back keeps the stored token.
        answer = put(server, client, csrf, "/api/config",
                     {"expected_revision": envelope["revision"], "config": envelope["config"]})
        assert answer.status_code == 200, answer.text
        assert AGENT_TOKEN not in answer.text
        assert stored_document(server)["docker_agents"]["agents"][0]["token"] == AGENT_TOKEN
        agents = answer.json()["config"]["docker_agents"]
        section = put(server, client, csrf, "/api/config/docker-agents",
                      {"expected_revision": answer.json()["revision"], "value": agents})
        assert section.status_code == 200, section.text
        assert AGENT_TOKEN not in section.text
        assert stored_document(server)["docker_agents"]["agents"][0]["token"] == AGENT_TOKEN
        # A placeholder for a new agent is refused.
        agents["agents"].append(dict(agents["agents"][0], id="agent-2"))
        refused = put(server, client, csrf, "/api/config/docker-agents",
                      {"expected_revision": section.json()["revision"], "value": agents})
        assert refused.status_code == 422
        assert refused.json() == {
            "error": "docker agent agent-2: the token placeholder only keeps an existing agent's token"}
        for path in ("/api/status", "/api/events"):
            if path == "/api/events":
                with client.stream("GET", server.admin(path)) as stream:
                    text = next(stream.iter_text())
            else:
                text = client.get(server.admin(path)).text
            assert AGENT_TOKEN not in text
    finally:
        client.close()


def test_observation_routes(admin):
    server, client, csrf = admin
    status = client.get(server.admin("/api/status"))
    assert status.status_code == 200
    payload = status.json()
    assert len(payload) == 32 and len(payload["features"]) == 58
    assert payload["admin_listen"] == f"127.0.0.1:{server.admin_port}"
    audit = client.get(server.admin("/api/audit")).json()
    assert audit["capacity"] == 10000
    assert [e["id"] for e in audit["entries"]] == sorted((e["id"] for e in audit["entries"]), reverse=True)
    assert client.get(server.admin("/api/tunnels")).json() == {"tunnels": []}
    transform = client.get(server.admin("/api/transform")).json()
    assert set(transform) == {"metrics", "settings", "vhosts"}
    backends = client.get(server.admin("/api/backends")).json()
    assert backends["active_frontends"][0]["address"] == f"127.0.0.1:{server.proxy_port}"
    logs = client.get(server.admin("/api/logs"))
    assert logs.json() == {"capacity": 4096, "dropped": 0, "entries": [], "window": 256} or \
        len(logs.json()["entries"]) <= 256
    for query, status_code in (("cache=hit", 400), ("page=1", 400), ("limit=1&limit=2", 400), ("status=x", 400)):
        answer = client.get(server.admin("/api/logs?" + query))
        assert answer.status_code == status_code, (query, answer.text)
    assert client.get(server.admin("/api/logs?cache=hit")).json() == {"error": "invalid log filter"}
    assert client.get(server.admin("/api/logs?page=1")).headers["content-type"].startswith("text/plain")


def test_basic_auth_hash(admin):
    server, client, csrf = admin
    revision = client.get(server.admin("/api/config")).json()["revision"]
    hashes = set()
    for _ in range(2):
        answer = client.post(server.admin("/api/basic-auth/hash"), headers=write_headers(server, csrf),
                             json={"username": "Viewer", "password": "a long password"})
        assert answer.status_code == 200, answer.text
        assert list(answer.json()) == ["password_hash", "username"]
        assert answer.json()["username"] == "Viewer"
        hashes.add(answer.json()["password_hash"])
    assert len(hashes) == 2
    short = client.post(server.admin("/api/basic-auth/hash"), headers=write_headers(server, csrf),
                        json={"username": "Viewer", "password": "short"})
    assert short.status_code == 400 and short.json() == {"error": "auth.password_policy"}
    assert client.get(server.admin("/api/config")).json()["revision"] == revision


class Events:
    """Reads events from an open stream, keeping what was received past the last one."""

    def __init__(self, response):
        self.chunks = response.iter_text()
        self.buffer = ""


def read_events(response, count):
    """The next `count` events of an open stream, as (name, data) pairs; comments skipped."""
    reader = response if isinstance(response, Events) else Events(response)
    events, name = [], None
    for chunk in reader.chunks:
        buffer = reader.buffer
        buffer += chunk
        while "\n\n" in buffer:
            block, buffer = buffer.split("\n\n", 1)
            lines = block.split("\n")
            if lines == [":"] or lines == [""]:
                continue
            name = next(l[7:] for l in lines if l.startswith("event: "))
            data = next(l[6:] for l in lines if l.startswith("data: "))
            events.append((name, data))
            if len(events) == count:
                reader.buffer = buffer
                return events
        reader.buffer = buffer
    return events


def test_events_stream_snapshot_and_logout(admin):
    server, client, csrf = admin
    with client.stream("GET", server.admin("/api/events")) as response:
        assert response.status_code == 200
        assert response.headers["content-type"] == "text/event-stream"
        stream = Events(response)
        (name, data), = read_events(stream, 1)
        assert name == "snapshot"
        assert data.startswith('{"logs":{"capacity":4096,')
        snapshot = json.loads(data)
        assert list(snapshot) == ["logs", "status"]
        assert len(snapshot["status"]) == 32
        # Logging out ends the stream before its next snapshot.
        out = client.post(server.admin("/api/auth/logout"), headers=write_headers(server, csrf))
        assert out.status_code == 200
        assert read_events(stream, 5) == []


def test_viewer_limit(admin):
    server, client, csrf = admin
    streams, readers = [], []
    try:
        for _ in range(8):
            s = client.stream("GET", server.admin("/api/events"))
            streams.append(s)
            response = s.__enter__()
            assert response.status_code == 200
            # The reader stays: dropping it would close its connection.
            readers.append(Events(response))
            assert read_events(readers[-1], 1)[0][0] == "snapshot"
        # (Streamed: a stream wrongly admitted must fail here, not be read forever.)
        with client.stream("GET", server.admin("/api/events")) as refused:
            assert refused.status_code == 429
            refused.read()
        assert refused.json() == {"error": "events.too_many_viewers"}
        assert refused.headers["retry-after"] == "60"
        readers.pop()
        streams.pop().__exit__(None, None, None)
        # The server notices the closed stream by itself (or at its next write) and lets its
        # viewer go.
        for _ in range(100):
            with client.stream("GET", server.admin("/api/events")) as again:
                if again.status_code == 200:
                    break
            threading.Event().wait(0.1)
        else:
            pytest.fail("no viewer admitted after one closed")
    finally:
        for s in streams:
            s.__exit__(None, None, None)


def test_live_logs_stream(admin):
    server, client, csrf = admin
    with client.stream("GET", server.admin("/api/live-logs")) as stream:
        assert stream.status_code == 200
        assert stream.headers["content-type"] == "text/event-stream"
        chunks = stream.iter_text()
        # A quiet stream: a keep-alive comment first, then a heartbeat at the session re-check.
        seen = ""
        while "event: heartbeat\ndata: {}\n\n" not in seen:
            seen += next(chunks)
            assert len(seen) < 4096, seen
        assert seen.startswith(":\n\n"), seen
        # A proxied exchange arrives as one "log" event.
        httpx.get(server.proxy("/live-probe"), headers={"host": "nobody.example"}, timeout=10)
        seen = ""
        while "event: log\n" not in seen or not seen.endswith("\n\n"):
            seen += next(chunks)
            assert len(seen) < 65536, seen
        data = next(l[6:] for l in seen.split("\n") if l.startswith("data: "))
        entry = json.loads(data)
        assert list(entry)[:3] == ["vhost", "route", "cache_effective_enabled"]
        assert entry["path"] == "/live-probe"
        # Logging out ends the stream at its next re-check, without a final event.
        assert client.post(server.admin("/api/auth/logout"), headers=write_headers(server, csrf)).status_code == 200
        rest = "".join(chunks)
        assert "event:" not in rest


# A stream ends within 2 s of its session's logout; the bound leaves a wide margin for a loaded
# sanitizer build and still fails a stream that lives on to a 10-second re-check.
STREAM_END_BOUND = 7


@pytest.mark.parametrize("path", ["/api/live-logs", "/api/events"])
def test_a_stream_ends_soon_after_its_session_logs_out(admin, path):
    server, client, csrf = admin
    with client.stream("GET", server.admin(path)) as stream:
        assert stream.status_code == 200
        chunks = stream.iter_raw()
        logged_out = time.monotonic()
        assert client.post(server.admin("/api/auth/logout"), headers=write_headers(server, csrf)).status_code == 200
        for _ in chunks:
            assert time.monotonic() - logged_out < STREAM_END_BOUND, "the stream outlived its session"
        assert time.monotonic() - logged_out < STREAM_END_BOUND


def test_pool_views_in_status_and_backends(serve):
    # The demonstration document routes its vhost to a pool with the demo backend as member.
    server = serve(demo=True)
    client = httpx.Client(timeout=20)
    try:
        create_admin(server, client)
        sign_in(server, client)
        pools = client.get(server.admin("/api/backends")).json()["pools"]
        assert pools, "the demo vhost's pool is listed"
        assert client.get(server.admin("/api/status")).json()["backend_pools"] == pools
        assert all(isinstance(pool, dict) and pool for pool in pools)
    finally:
        client.close()


@pytest.mark.parametrize("ipv4_rows, ipv6_rows, loaded", [
    (None, None, False),
    ("1.0.0.0,1.0.0.255,AU\n8.8.8.0,8.8.8.255,US\n", "2001:200::,2001:200:ffff:ffff:ffff:ffff:ffff:ffff,JP\n", True),
    # A database needs both tables: an empty IPv4 table refuses the whole load.
    ("", "2001:200::,2001:200:ffff:ffff:ffff:ffff:ffff:ffff,JP\n", False),
])
def test_status_and_metrics_report_the_loaded_geoip_tables(serve, seed_data_dir, ipv4_rows, ipv6_rows, loaded):
    data_dir = seed_data_dir({})
    if ipv4_rows is not None:
        (data_dir / "geoip").mkdir()
        (data_dir / "geoip" / "user-country-ipv4.csv").write_text(ipv4_rows)
        (data_dir / "geoip" / "user-country-ipv6.csv").write_text(ipv6_rows)
    server = serve(data_dir=data_dir)
    client = httpx.Client(timeout=20)
    try:
        create_admin(server, client)
        sign_in(server, client)
        geoip = client.get(server.admin("/api/status")).json()["geoip"]
        expected_v4 = ipv4_rows.count("\n") if loaded else 0
        expected_v6 = ipv6_rows.count("\n") if loaded else 0
        assert (geoip["loaded"], geoip["ipv4_ranges"], geoip["ipv6_ranges"]) == (loaded, expected_v4, expected_v6)
        # The exporter's document shows the same figures, and says so when no table is loaded.
        document = client.get(server.admin("/api/metrics")).text
        samples = [line for line in document.splitlines() if line.startswith("zel_gate_geoip_")]
        assert samples == [f"zel_gate_geoip_ipv4_ranges {expected_v4}", f"zel_gate_geoip_ipv6_ranges {expected_v6}",
                           f"zel_gate_geoip_loaded {int(loaded)}"], document
        assert "# HELP zel_gate_geoip_loaded Whether the bounded country GeoIP database is loaded." in document
    finally:
        client.close()
