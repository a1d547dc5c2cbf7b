"""Docker discovery against a running `zel-gate serve`: fake agents (tests/e2e/docker_agent.py)
report services published by real loopback backends; the generated vhosts route, move and
disappear with the reports, faults of single agents stay with them, pinned TLS agents, the
polling task on its own, open connections through a generated vhost across reconciles, and no
token in any reply, log or metric."""
import asyncio
import json
import os
import sqlite3
import threading
import time

import httpx
import pytest
import websockets

from backend_peers import Backend, response
from docker_agent import Agent, inventory, self_signed, service
from polling import wait_for
from serve_fixture import free_port
from test_admin_auth import create_admin, sign_in, write_headers
from test_websocket_h1 import Backends

TOKEN = "docker-agent-token-" + "s" * 24
DOMAIN = "docker.test"


def agent_record(agent_id, endpoint, assignments, token=TOKEN, **extra):
    record = {"id": agent_id, "name": agent_id, "endpoint": endpoint, "token": token, "base_domain": DOMAIN,
              "poll_interval_seconds": 3600, "default_target_ip": "127.0.0.1", "listener_ids": ["public"],
              "assignments": assignments}
    record.update(extra)
    return record


def assignment(key, hostname):
    # Without active checks a new pool serves at once instead of after its first probes.
    return {"service_key": key, "hostname": hostname, "health_check": {"mode": "off"}}


class Deployment:
    """A signed-in administrator of a server whose document names the given agents."""

    def __init__(self, serve, seed_data_dir, agents, vhosts=(), poll=None):
        self.proxy_port = free_port()
        document = {
            "listeners": {"endpoints": [{"id": "public", "name": "public", "scope": "public",
                                         "binding": {"address": f"127.0.0.1:{self.proxy_port}"}}]},
            "vhosts": list(vhosts),
            "docker_agents": {"agents": agents}}
        self.server = serve(data_dir=seed_data_dir(document), proxy_port=self.proxy_port)
        self.client = httpx.Client(timeout=30)
        create_admin(self.server, self.client)
        self.csrf = sign_in(self.server, self.client).json()["csrf_token"]

    def refresh(self):
        return self.client.post(self.server.admin("/api/docker/refresh"),
                                headers=write_headers(self.server, self.csrf), content="")

    def docker(self):
        return self.client.get(self.server.admin("/api/docker"))

    def get(self, host, path="/"):
        return httpx.get(self.server.proxy(path), headers={"host": host}, timeout=10)

    def put_section(self, name, value):
        revision = self.client.get(self.server.admin("/api/config")).json()["revision"]
        return self.client.put(self.server.admin(f"/api/config/{name}"), headers=write_headers(self.server, self.csrf),
                               content=json.dumps({"expected_revision": revision, "value": value}))

    def stored(self):
        db = sqlite3.connect(os.path.join(self.server.data_dir, "config.sqlite3"), timeout=10)
        try:
            return db.execute("SELECT document FROM configuration").fetchone()[0]
        finally:
            db.close()

    def close(self):
        self.client.close()


def observation(reply, agent_id):
    return next(o for o in reply.json()["observations"] if o["agent_id"] == agent_id)


@pytest.fixture
def backends():
    made = []

    def make(name):
        backend = Backend(name=name)
        made.append(backend)
        return backend
    yield make
    for backend in made:
        backend.close()


@pytest.fixture
def agents():
    made = []

    def make(*args, **kwargs):
        agent = Agent(*args, **kwargs)
        made.append(agent)
        return agent
    yield make
    for agent in made:
        agent.close()


def test_a_service_appears_moves_and_disappears(serve, seed_data_dir, backends, agents):
    first, second = backends("first"), backends("second")
    agent = agents(inventory([service("web", first.port)]))
    d = Deployment(serve, seed_data_dir, [agent_record("edge", agent.endpoint + "/", [assignment("web", "app")])])
    host = f"app.{DOMAIN}"
    try:
        refreshed = d.refresh()
        assert refreshed.status_code == 200, refreshed.text
        body = refreshed.json()
        assert list(body) == ["observations", "pool_routes", "pools", "skipped"]
        seen = observation(refreshed, "edge")
        assert seen["ok"] is True and seen["error"] is None
        assert seen["inventory"]["services"][0]["bindings"] == [{"bind_ip": "0.0.0.0", "public_port": first.port}]
        pool_id = body["pool_routes"][0]["pool_id"]
        assert body["pool_routes"] == [{"agent_id": "edge", "pool_id": pool_id, "service_key": "web"}]
        assert pool_id.startswith("docker-edge-") and len(pool_id) == len("docker-edge-") + 12
        assert [p["name"] if "name" in p else p.get("id") for p in body["pools"]] == [pool_id]
        assert body["skipped"] == []
        answer = d.get(host)
        assert answer.status_code == 200 and answer.text == "first"

        # The request went to /v1/inventory with the token and the accept header only.
        head = agent.requests()[-1]
        assert head.startswith("GET /v1/inventory HTTP/1.1\r\n"), head
        assert f"\r\nAuthorization: Bearer {TOKEN}" in head
        assert "\r\nAccept: application/json" in head

        # The status, the metrics and the stored document.
        status = d.client.get(d.server.admin("/api/status")).json()
        assert status["backend_pool_domains"] == {pool_id: host}
        metrics = d.client.get(d.server.admin("/metrics")).text
        assert f'zel_gate_docker_vhost_enabled{{agent="edge",vhost="{pool_id}",service="web"}} 1' in metrics
        assert f'zel_gate_docker_vhost_requests_total{{agent="edge",vhost="{pool_id}",service="web"}} 1' in metrics
        assert f'zel_gate_docker_backend_pool_ready{{agent="edge",vhost="{pool_id}",service="web"}}' in metrics
        # The generated vhost and its pool are described under the Docker names only.
        for line in metrics.splitlines():
            if pool_id in line:
                assert line.startswith("zel_gate_docker_"), line
        assert pool_id not in d.stored()
        assert pool_id not in d.client.get(d.server.admin("/api/config")).text

        # The service moves to another port.
        agent.set(inventory([service("web", second.port)]))
        assert d.refresh().status_code == 200
        assert d.get(host).text == "second"

        # ... and goes away.
        agent.set(inventory([]))
        assert d.refresh().status_code == 200
        assert d.get(host).status_code != 200
        assert d.docker().json()["pools"] == []

        for reply in (d.docker().text, d.client.get(d.server.admin("/api/status")).text,
                      d.client.get(d.server.admin("/metrics")).text, d.client.get(d.server.admin("/api/config")).text):
            assert TOKEN not in reply
    finally:
        d.close()
        d.server.stop()
    assert TOKEN not in d.server.stderr and TOKEN not in d.server.banner


def test_faults_of_single_agents_stay_with_them(serve, seed_data_dir, backends, agents):
    good_backend = backends("good")
    good = agents(inventory([service("web", good_backend.port)]))
    slow = agents(inventory([service("web", good_backend.port)]))
    slow.set(mode="stall")
    malformed = agents()
    malformed.set(mode=("body", b'{"agent_version":"1"}'))
    linklocal = agents(inventory([service("web", good_backend.port)], public_ip="169.254.10.10"))
    oversize = agents()
    oversize.set(mode="oversize")
    refusing = agents()
    refusing.set(mode=("status", 401))
    records = [
        agent_record("good", good.endpoint, [assignment("web", "good")]),
        agent_record("slow", slow.endpoint, [assignment("web", "slow")]),
        agent_record("malformed", malformed.endpoint, [assignment("web", "malformed")]),
        agent_record("linklocal", linklocal.endpoint, [assignment("web", "linklocal")], default_target_ip=None),
        agent_record("oversize", oversize.endpoint, [assignment("web", "oversize")]),
        agent_record("refusing", refusing.endpoint, [assignment("web", "refusing")]),
    ]
    d = Deployment(serve, seed_data_dir, records)
    try:
        started = time.monotonic()
        refreshed = d.refresh()
        took = time.monotonic() - started
        assert refreshed.status_code == 200, refreshed.text
        # The stalled agent holds its answer for 15 s: its timed-out error (below) shows that its
        # 5 s deadline, not the agent, ended the refresh's wait for it.
        assert 4.5 <= took, took
        assert observation(refreshed, "good")["ok"] is True
        assert observation(refreshed, "linklocal")["ok"] is True
        assert observation(refreshed, "slow")["error"] == "Docker agent request timed out: deadline has elapsed"
        assert observation(refreshed, "malformed")["error"].startswith(
            "invalid Docker agent inventory: missing field `hostname`")
        assert observation(refreshed, "oversize")["error"] == "Docker agent body error: length limit exceeded"
        assert observation(refreshed, "refusing")["error"] == "Docker agent returned 401 Unauthorized"
        for failed in ("slow", "malformed", "oversize", "refusing"):
            assert observation(refreshed, failed)["inventory"] is None
        assert refreshed.json()["skipped"] == [{
            "agent_id": "linklocal",
            "error": "Docker target IP is not usable as a backend: link-local and metadata targets are blocked"}]
        assert d.docker().json()["skipped"] == refreshed.json()["skipped"]
        assert d.get(f"good.{DOMAIN}").text == "good"
        assert d.get(f"linklocal.{DOMAIN}").status_code != 200

        # An unrelated update of the administrator still goes through.
        updated = d.put_section("cache", {"enabled": False})
        assert updated.status_code == 200, updated.text
        assert d.get(f"good.{DOMAIN}").text == "good"
        assert TOKEN not in refreshed.text
    finally:
        d.close()
        d.server.stop()
    assert "Docker agent vhosts skipped agent=linklocal" in d.server.stderr
    assert TOKEN not in d.server.stderr


def test_an_agent_gone_and_back(serve, seed_data_dir, backends, agents):
    backend = backends("b")
    agent = agents(inventory([service("web", backend.port)]))
    d = Deployment(serve, seed_data_dir, [agent_record("edge", agent.endpoint, [assignment("web", "app")])])
    try:
        assert d.refresh().status_code == 200
        assert d.get(f"app.{DOMAIN}").text == "b"
        agent.set(mode="close")
        gone = d.refresh()
        assert gone.status_code == 200
        assert observation(gone, "edge")["ok"] is False
        assert observation(gone, "edge")["inventory"] is None
        assert d.get(f"app.{DOMAIN}").status_code != 200
        agent.set(mode="ok")
        assert observation(d.refresh(), "edge")["ok"] is True
        assert d.get(f"app.{DOMAIN}").text == "b"
    finally:
        d.close()


def test_a_generated_host_equal_to_a_configured_one(serve, seed_data_dir, backends, agents):
    own, docker_backend = backends("configured"), backends("docker")
    agent = agents(inventory([service("web", docker_backend.port)]))
    vhost = {"id": "own", "frontend": {"hosts": [f"app.{DOMAIN}"], "listener_ids": ["public"]},
             "backends": [{"id": "b", "url": f"http://127.0.0.1:{own.port}", "allow_private": True}],
             "load_balancing": {"health_check": {"mode": "off"}}}
    other = agents(inventory([service("api", docker_backend.port)]))
    d = Deployment(serve, seed_data_dir, [agent_record("clash", agent.endpoint, [assignment("web", "app")]),
                                          agent_record("fine", other.endpoint, [assignment("api", "api")])],
                   vhosts=[vhost])
    try:
        refreshed = d.refresh()
        assert refreshed.status_code == 200, refreshed.text
        assert refreshed.json()["skipped"] == [{
            "agent_id": "clash", "error": f"overlapping frontend bindings for hostname app.{DOMAIN}"}]
        assert d.get(f"app.{DOMAIN}").text == "configured"
        assert d.get(f"api.{DOMAIN}").text == "docker"
        updated = d.put_section("cache", {"enabled": False})
        assert updated.status_code == 200, updated.text
        assert d.get(f"app.{DOMAIN}").text == "configured"
        assert d.get(f"api.{DOMAIN}").text == "docker"
        assert d.docker().json()["skipped"][0]["agent_id"] == "clash"
    finally:
        d.close()


def test_pinned_agents(serve, seed_data_dir, backends, agents, tmp_path):
    backend = backends("pinned")
    cert, key, digest = self_signed(str(tmp_path))
    upper = ":".join(digest[i:i + 2] for i in range(0, 64, 2)).upper()
    matching = agents(inventory([service("web", backend.port)], certificate_sha256=digest), tls=(cert, key))
    mismatched = agents(inventory([service("web", backend.port)], certificate_sha256=digest), tls=(cert, key))
    other_form = agents(inventory([service("web", backend.port)], certificate_sha256=upper), tls=(cert, key))
    unreported = agents(inventory([service("web", backend.port)], certificate_sha256=""), tls=(cert, key))
    wrong = "ab" * 32
    d = Deployment(serve, seed_data_dir, [
        agent_record("match", matching.endpoint, [assignment("web", "match")], tls_fingerprint_sha256=upper),
        agent_record("mismatch", mismatched.endpoint, [assignment("web", "mismatch")], tls_fingerprint_sha256=wrong),
        agent_record("form", other_form.endpoint, [assignment("web", "form")], tls_fingerprint_sha256=digest),
        agent_record("empty", unreported.endpoint, [assignment("web", "empty")], tls_fingerprint_sha256=digest),
    ])
    try:
        refreshed = d.refresh()
        assert refreshed.status_code == 200, refreshed.text
        assert observation(refreshed, "match")["ok"] is True, observation(refreshed, "match")
        assert "Docker agent TLS certificate fingerprint mismatch" in observation(refreshed, "mismatch")["error"]
        # The reported fingerprint is compared in canonical form: upper case with colons names the
        # pinned certificate too, and the inventory keeps the text as the agent sent it.
        form = observation(refreshed, "form")
        assert form["ok"] is True, form
        assert form["inventory"]["certificate_sha256"] == upper
        assert observation(refreshed, "empty")["error"] == (
            "Docker agent inventory certificate fingerprint does not match the pinned TLS certificate")
        assert d.get(f"match.{DOMAIN}").text == "pinned"
        assert d.get(f"form.{DOMAIN}").text == "pinned"
        assert d.get(f"mismatch.{DOMAIN}").status_code != 200
        assert d.get(f"empty.{DOMAIN}").status_code != 200
    finally:
        d.close()


def test_the_polling_task_publishes_without_a_refresh(serve, seed_data_dir, backends, agents):
    backend = backends("polled")
    agent = agents(inventory([]))
    record = agent_record("edge", agent.endpoint, [assignment("web", "app")], poll_interval_seconds=5)
    d = Deployment(serve, seed_data_dir, [record])
    try:
        assert wait_for(lambda: len(agent.requests()) >= 1, timeout=30), "the first cycle polls at once"
        agent.set(inventory([service("web", backend.port)]))
        # The next cycle, 5 s later, publishes it; the wait leaves a loaded machine room.
        assert wait_for(lambda: d.get(f"app.{DOMAIN}").status_code == 200, timeout=60)
        assert d.get(f"app.{DOMAIN}").text == "polled"
    finally:
        d.close()


def test_open_connections_outlive_reconciles(serve, seed_data_dir, backends, agents):
    backend = backends("kept")
    sockets = Backends()
    agent = agents(inventory([service("web", backend.port), service("ws", sockets.echo_port)]))
    d = Deployment(serve, seed_data_dir, [agent_record("edge", agent.endpoint,
                                                       [assignment("web", "app"), assignment("ws", "ws")])])
    try:
        assert d.refresh().status_code == 200
        keep = httpx.Client(timeout=10)

        async def tunnel():
            async with websockets.connect(f"ws://ws.{DOMAIN}:{d.proxy_port}/", host="127.0.0.1", port=d.proxy_port,
                                          open_timeout=5, close_timeout=1, ping_interval=None) as ws:
                assert await ws.recv() == "welcome"
                await ws.send("before")
                assert await ws.recv() == "before"
                for _ in range(3):
                    await asyncio.get_running_loop().run_in_executor(None, refresh_once)
                await ws.send("after")
                assert await ws.recv() == "after"

        def refresh_once():
            assert d.refresh().status_code == 200

        try:
            assert keep.get(d.server.proxy("/"), headers={"host": f"app.{DOMAIN}"}).text == "kept"
            connections = len(backend.connections)
            asyncio.run(tunnel())
            answer = keep.get(d.server.proxy("/"), headers={"host": f"app.{DOMAIN}"})
            assert answer.text == "kept"
            assert len(backend.connections) == connections, "the backend saw no new connection"
        finally:
            keep.close()
    finally:
        d.close()
        sockets.loop.call_soon_threadsafe(sockets.loop.stop)
