"""HTTP/3 connections through `zel-gate serve` over their lifetime, with zg-h3probe: a request head
that never completes, the client's own GOAWAY, the idle end, answers slower than the idle timeout
(with gtlsclient), the certificate picked by SNI and
replaced by a reload, and an RFC 9220 tunnel killed through the administration API with its
reset code in the access log, and a connection with no idle timeout on either side leaving the
server asleep."""
import json
import os
import ssl
import subprocess
import time

import httpx

import h3_client
import h3_probe
from backend_peers import Backend, response
from certificate_peers import (PASSWORD, Site, init_admin, make_pair, served_subject, start_site, write_headers,
                               write_private)
from h3_site import metrics, seeded_h3, url, wait_for  # noqa: F401 (seeded_h3 is a fixture)
from serve_fixture import free_port

H3_REQUEST_CANCELLED = 0x10C
H3_NO_ERROR = 0x100
DEBUG_LOG = {"ZEL_GATE_LOG": "info,zel_gate::http3=debug"}
ENDED = "HTTP/3 connection ended"


def stderr_after_stop(server):
    assert server.stop() == 0
    return server.stderr


def test_a_head_that_never_completes_is_cancelled_and_its_stream_freed(seeded_h3):
    # One request stream at a time: the second request on the connection needs the first one's
    # stream to have been closed on the server.
    site = seeded_h3(http3={"max_concurrent_bidistream": 1}, args=["--upstream-timeout-secs", "1"])
    started = time.monotonic()
    report = h3_probe.run(site.tls_port, "/inspect", extra=["--stall-head"], timeout=8)
    [stalled] = report.of("stalled")
    assert [e["code"] for e in report.of("reset") if e["stream"] == stalled["stream"]] == [H3_REQUEST_CANCELLED], report
    assert report.status == 200, report
    assert not report.of("timeout"), report
    assert time.monotonic() - started >= 1
    # The stalled head never reached the router.
    assert metrics(site)["zel_gate_requests_total"] == 1


def test_a_client_goaway_ends_the_connection_quietly_once_its_requests_are_done(seeded_h3):
    site = seeded_h3(http3={"max_idle_timeout": 60}, env=DEBUG_LOG)
    # A client that just closes its connection: logged at debug level.
    assert h3_probe.run(site.tls_port, "/inspect").status == 200
    report = h3_probe.run(site.tls_port, "/inspect", extra=["--goaway"], timeout=8)
    assert report.status == 200, report
    assert report.of("goaway_sent"), report
    # The server closes well before the idle timeout, without an error.
    assert [(e["code"], e["application"]) for e in report.of("close")] == [(H3_NO_ERROR, True)], report
    assert not report.of("timeout"), report
    assert wait_for(lambda: metrics(site)["zel_gate_http3_active_connections"] == 0)
    log = stderr_after_stop(site)
    assert log.count(ENDED) == 1, log
    assert f"{ENDED} error=HTTP/3 connection closed by the client" in log


def test_an_idle_connection_ends_at_the_idle_timeout(seeded_h3):
    site = seeded_h3(http3={"max_idle_timeout": 1}, env=DEBUG_LOG)
    probe = h3_probe.Background(site.tls_port, "/inspect", extra=["--keep-open"], timeout=8)
    try:
        assert wait_for(lambda: metrics(site)["zel_gate_http3_requests_total"] == 1)
        answered = time.monotonic()
        assert wait_for(lambda: metrics(site)["zel_gate_http3_active_connections"] == 0, timeout=30)
        assert time.monotonic() - answered >= 0.5
        report = probe.finish()
    finally:
        probe.kill()
    assert report.status == 200, report
    assert f"{ENDED} error=HTTP/3 connection idle timeout" in stderr_after_stop(site)


def test_requests_answered_after_the_idle_timeout_still_arrive(seeded_h3):
    # The backend answers 12 s after each request, beyond the default idle timeout of 10 s, while
    # neither side has anything to send: the connections must stay up for their open requests.
    slow = Backend(lambda r: ("delay", 12, response(200, b"late", [("X-Backend", "slow")])), name="slow")
    try:
        site = seeded_h3(vhost={"backends": [{"id": "slow", "url": slow.url, "allow_private": True}]})
        # One request on one connection, and 40 at once on another.
        one = subprocess.Popen(h3_client.command_line(site.tls_port, [url(site, "/one")], host="localhost"),
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        many = h3_client.request(site.tls_port, url(site, "/many"), host="localhost", streams=40, timeout=60)
        _, one_log = one.communicate(timeout=60)
    finally:
        slow.close()
    [single] = h3_client.Result(one_log.decode(errors="replace")).responses()
    assert (single.status, single.header("x-backend"), single.body_bytes) == (200, "slow", 4)
    responses = many.responses()
    assert [(r.status, r.header("x-backend")) for r in responses] == [(200, "slow")] * 40, many.log[-3000:]
    assert len(slow.requests) == 41


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def test_a_connection_without_idle_timeouts_leaves_the_server_asleep(seeded_h3):
    # Neither side has an idle timeout, so once the answer is acknowledged nothing is due on the
    # connection: its timer must not fire over and over.
    site = seeded_h3(http3={"max_idle_timeout": 0})
    client = subprocess.Popen(h3_client.command_line(site.tls_port, [url(site, "/inspect")], host="localhost",
                                                     exit_on_close=False, extra=["--timeout=0"]),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: metrics(site).get("zel_gate_http3_requests_total") == 1)
        time.sleep(1)
        before = cpu_seconds(site.proc.pid)
        time.sleep(3)
        spent = cpu_seconds(site.proc.pid) - before
        assert metrics(site)["zel_gate_http3_active_connections"] == 1
        # A worker woken at once again and again spends about all of the three seconds.
        assert spent < 1.0
    finally:
        client.kill()
        client.wait(timeout=10)


def test_sni_picks_the_certificate_and_a_reload_reaches_new_handshakes(serve, seed_data_dir, run_cli, tmp_path):
    other = make_pair(tmp_path, "other-leaf", ["other.test"])
    site = start_site(serve, seed_data_dir, run_cli, tmp_path, extra_pairs=[("other", other, {"hosts": ["other.test"]})])
    try:
        # The TCP listener's choice, for reference.
        assert served_subject(site.tls_port, "other.test") == "other-leaf"

        def subject(name):
            report = h3_probe.run(site.tls_port, "/", authority=name, extra=["--sni", name])
            [handshake] = report.of("handshake")
            assert handshake["alpn"] == "h3"
            return handshake["subject"]

        assert subject("site.test") == "old-leaf"
        assert subject("other.test") == "other-leaf"

        fresh = make_pair(tmp_path, "fresh-leaf", ["site.test"])
        write_private(site.certs / "web.pem", fresh.cert_pem)
        write_private(site.certs / "web.key", fresh.key_pem)
        # Rewritten files alone change nothing; the reload does.
        assert subject("site.test") == "old-leaf"
        answer = site.post("/api/certificates/reload", "")
        assert answer.status_code == 200, answer.text
        assert answer.json()["http3_new_handshakes"] is True
        assert subject("site.test") == "fresh-leaf"
        assert subject("other.test") == "other-leaf"
    finally:
        site.client.close()


def test_the_certificate_a_vhost_chose_is_presented_over_quic_as_over_tcp(serve, seed_data_dir, run_cli, tmp_path):
    # Two certificates that list no names: the vhosts' certificate_id alone binds their names, and
    # "a" is also the default. The vhost of "b" also answers "localhost", the name gtlsclient sends.
    tls_port = free_port()
    a = make_pair(tmp_path, "a-leaf", ["a.h3.test"])
    b = make_pair(tmp_path, "b-leaf", ["b.h3.test", "localhost"])

    def vhost(certificate_id, hosts):
        return {"id": certificate_id, "frontend": {"hosts": hosts, "listener_ids": ["tls"]},
                "backends": [{"id": "x", "url": "http://127.0.0.1:9", "allow_private": True}],
                "load_balancing": {"health_check": {"mode": "off"}}, "certificate_id": certificate_id}

    data = seed_data_dir({
        "listeners": {"endpoints": [{"id": "tls", "name": "TLS",
                                     "binding": {"address": f"127.0.0.1:{tls_port}", "tls": True}}]},
        "vhosts": [vhost("a", ["a.h3.test"]), vhost("b", ["b.h3.test", "localhost"])],
        "tls": {"default_certificate": "a",
                "certificates": [{"id": i, "hosts": [], "cert_file": f"{i}.pem", "key_file": f"{i}.key"}
                                 for i in ("a", "b")]},
    })
    certs = data / "certs"
    certs.mkdir(mode=0o700, exist_ok=True)
    for name, pair in (("a", a), ("b", b)):
        write_private(certs / f"{name}.pem", pair.cert_pem)
        write_private(certs / f"{name}.key", pair.key_pem)
    init_admin(run_cli, data)
    site = Site(serve(data_dir=data), tls_port, a)

    def over_quic(name):
        report = h3_probe.run(tls_port, "/", authority=name, extra=["--sni", name])
        [handshake] = report.of("handshake")
        assert handshake["alpn"] == "h3"
        return handshake["subject"]

    def both(name):
        return served_subject(tls_port, name), over_quic(name)

    def gtlsclient_got(pair):
        return ssl.PEM_cert_to_DER_cert(pair.cert_pem) in h3_client.server_handshake(
            tls_port, f"https://localhost:{tls_port}/")

    try:
        assert both("b.h3.test") == ("b-leaf", "b-leaf")
        assert both("a.h3.test") == ("a-leaf", "a-leaf")
        assert both("unknown.h3.test") == ("a-leaf", "a-leaf")
        assert gtlsclient_got(b) and not gtlsclient_got(a)
        fresh = make_pair(tmp_path, "fresh-b-leaf", ["b.h3.test", "localhost"])
        write_private(certs / "b.pem", fresh.cert_pem)
        write_private(certs / "b.key", fresh.key_pem)
        answer = site.post("/api/certificates/reload", "")
        assert answer.status_code == 200, answer.text
        assert both("b.h3.test") == ("fresh-b-leaf", "fresh-b-leaf")
        assert both("a.h3.test") == ("a-leaf", "a-leaf")
        assert gtlsclient_got(fresh)
    finally:
        site.client.close()


WEBSOCKET = [(":protocol", "websocket"), ("sec-websocket-version", "13")]


def access_log_entries(path, count, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        lines = path.read_text().splitlines() if path.exists() else []
        if len(lines) >= count or time.monotonic() > deadline:
            return [json.loads(line) for line in lines]
        time.sleep(0.05)


def test_a_killed_websocket_tunnel_is_reset_and_its_code_logged(seeded_h3, run_cli, tmp_path):
    log = tmp_path / "access.jsonl"
    site = seeded_h3(vhost={"websocket_rfc9220": True},
                     document={"logging": {"file": {"enabled": True, "path": str(log)}}},
                     before_start=lambda data: init_admin(run_cli, data))
    # An ordinary request first: its entry carries no reset code.
    assert h3_probe.run(site.tls_port, "/inspect").status == 200
    client = httpx.Client(timeout=20)
    probe = h3_probe.Background(site.tls_port, "/ws", method="CONNECT", headers=WEBSOCKET,
                                extra=["--websocket-hold"], timeout=15)
    try:
        signed_in = client.post(site.admin("/api/auth/login"), headers=write_headers(site, ""),
                                json={"username": "admin", "password": PASSWORD})
        assert signed_in.status_code == 200, signed_in.text
        csrf = signed_in.json()["csrf_token"]

        def tunnels():
            return client.get(site.admin("/api/tunnels")).json()["tunnels"]

        assert wait_for(lambda: len(tunnels()) == 1)
        [tunnel] = tunnels()
        assert tunnel["protocol"] == "h3-rfc9220"
        killed = client.post(site.admin(f"/api/tunnels/{tunnel['id']}/kill"), headers=write_headers(site, csrf),
                             content=json.dumps({"reason": "maintenance"}))
        assert killed.status_code == 200, killed.text
        report = probe.finish()
    finally:
        probe.kill()
        client.close()
    # The echo came back before the kill; then the stream was reset.
    assert [e["payload"] for e in report.of("websocket")] == ["hello over h3"], report
    assert report.resets() == [H3_REQUEST_CANCELLED], report
    assert not report.of("timeout"), report
    plain, tunnelled = access_log_entries(log, 2)
    assert (plain["http_version"], plain["transport"], plain["h3_reset_code"]) == ("3", "h3", None), plain
    assert tunnelled["h3_reset_code"] == "H3_REQUEST_CANCELLED", tunnelled
    assert tunnelled["websocket_phase"] == "tunnel_closed", tunnelled
    assert tunnelled["websocket_error"] is None, tunnelled
    values = metrics(site)
    assert values["zel_gate_websocket_errors_total"] == 0
    assert values["zel_gate_websocket_h3_rfc9220_tunnels_active"] == 0
