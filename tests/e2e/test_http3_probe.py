"""HTTP/3 through `zel-gate serve` with zg-h3probe, for what gtlsclient cannot send: heads that must
be refused before the router, oversized heads, bodies that break their content-length, request
trailers, the SETTINGS frame, failed handshakes, and WebSockets over HTTP/3 (RFC 9220) to the demo
backend's /ws echo."""
import json

import pytest

import h3_probe
from h3_site import metrics, seeded_h3, wait_for  # noqa: F401 (seeded_h3 is a fixture)

H3_MESSAGE_ERROR = 0x10E
SETTINGS_MAX_FIELD_SECTION_SIZE = 0x6
SETTINGS_ENABLE_CONNECT_PROTOCOL = 0x8


@pytest.fixture
def site(seeded_h3):
    return seeded_h3()


@pytest.mark.parametrize("headers", [
    [("connection", "close")],
    [("keep-alive", "timeout=5")],
    [("transfer-encoding", "chunked")],
    [("upgrade", "websocket")],
    [("te", "gzip")],
    [("content-length", "1"), ("content-length", "1")],
    [("content-length", "-1")],
], ids=["connection", "keep-alive", "transfer-encoding", "upgrade", "te", "two-lengths", "negative-length"])
def test_connection_specific_heads_are_reset_before_the_router(site, headers):
    report = h3_probe.run(site.tls_port, "/inspect", method="POST", headers=headers)
    assert report.resets() == [H3_MESSAGE_ERROR], report
    assert report.status is None
    # The router never saw it: no request was counted.
    assert metrics(site)["zel_gate_requests_total"] == 0


def test_te_trailers_is_served(site):
    report = h3_probe.run(site.tls_port, "/inspect", headers=[("te", "trailers")])
    assert report.status == 200, report


def test_an_oversized_head_is_answered_431(site):
    report = h3_probe.run(site.tls_port, "/inspect", headers=[("x-big", "a" * 40000)])
    assert report.status == 431, report
    assert metrics(site)["zel_gate_requests_total"] == 0


def test_a_body_shorter_than_its_length_never_completes(site):
    report = h3_probe.run(site.tls_port, "/echo", method="POST", headers=[("content-length", "10")],
                          extra=["--data", "hello"])
    assert report.status != 200, report
    assert H3_MESSAGE_ERROR in report.resets() or (report.status or 0) >= 400


def test_request_trailers_travel_to_the_backend_and_back(site):
    report = h3_probe.run(site.tls_port, "/echo", method="POST", headers=[("content-length", "5")],
                          extra=["--data", "hello", "--trailer", "x-checksum: 5d41402a"])
    assert report.status == 200, report
    assert sum(e["bytes"] for e in report.of("data")) == 5
    assert ("x-checksum", "5d41402a") in report.fields("trailers")


def test_the_settings_frame(seeded_h3):
    off = seeded_h3()
    settings = h3_probe.run(off.tls_port, "/inspect").settings()
    assert settings[SETTINGS_MAX_FIELD_SECTION_SIZE] == 32768
    assert settings.get(SETTINGS_ENABLE_CONNECT_PROTOCOL, 0) == 0
    on = seeded_h3(vhost={"websocket_rfc9220": True})
    assert h3_probe.run(on.tls_port, "/inspect").settings()[SETTINGS_ENABLE_CONNECT_PROTOCOL] == 1


def test_a_client_without_h3_fails_the_handshake_and_is_counted(site):
    report = h3_probe.run(site.tls_port, "/inspect", extra=["--alpn", "h2"])
    assert report.of("handshake_failed"), report
    assert report.status is None
    values = metrics(site)
    assert values["zel_gate_tls_handshake_errors_total"] == 1
    assert values["zel_gate_http3_connections_total"] == 0


WEBSOCKET = [(":protocol", "websocket"), ("sec-websocket-version", "13")]


def test_a_websocket_over_http3_reaches_the_demo_echo(seeded_h3):
    site = seeded_h3(vhost={"websocket_rfc9220": True})
    report = h3_probe.run(site.tls_port, "/ws", method="CONNECT", headers=WEBSOCKET,
                          extra=["--websocket", "--websocket-text", "ping over h3"])
    assert report.status == 200, report
    assert ("sec-websocket-accept" not in dict(report.fields()))
    assert [e["payload"] for e in report.of("websocket")] == ["ping over h3"], report
    values = metrics(site)
    assert values["zel_gate_websocket_h3_rfc9220_tunnels_total"] == 1
    # The client finished its stream: the tunnel ended cleanly and left the active count.
    assert wait_for(lambda: metrics(site)["zel_gate_websocket_h3_rfc9220_tunnels_active"] == 0)
    assert metrics(site)["zel_gate_websocket_errors_total"] == 0


def test_extended_connect_needs_the_connection_setting(site):
    # No vhost on this address has RFC 9220 on: the SETTINGS frame did not allow :protocol.
    report = h3_probe.run(site.tls_port, "/ws", method="CONNECT", headers=WEBSOCKET, extra=["--websocket"])
    assert report.resets() == [H3_MESSAGE_ERROR], report
    assert report.status is None


def test_a_websocket_for_a_host_without_rfc9220_is_refused_with_421(seeded_h3):
    site = seeded_h3(vhost={"websocket_rfc9220": True})
    report = h3_probe.run(site.tls_port, "/ws", method="CONNECT", authority="elsewhere.test", headers=WEBSOCKET,
                          extra=["--websocket"])
    assert report.status == 421, report
    assert sum(e["bytes"] for e in report.of("data")) == 68
    # The kept request side was stopped: the client's last write (its end) found it shut.
    assert report.of("write_shut"), report


def test_an_idle_websocket_over_http3_is_reset(seeded_h3, tmp_path):
    log = tmp_path / "access.jsonl"
    site = seeded_h3(vhost={"websocket_rfc9220": True}, args=["--websocket-idle-timeout-secs", "1"],
                     document={"logging": {"file": {"enabled": True, "path": str(log)}}})
    report = h3_probe.run(site.tls_port, "/ws", method="CONNECT", headers=WEBSOCKET, extra=["--websocket-hold"],
                          timeout=6)
    assert [e["payload"] for e in report.of("websocket")] == ["hello over h3"], report
    assert 0x10C in report.resets(), report  # H3_REQUEST_CANCELLED
    values = metrics(site)
    assert values["zel_gate_websocket_errors_total"] == 1
    assert values["zel_gate_websocket_h3_rfc9220_tunnels_active"] == 0
    assert wait_for(lambda: log.exists() and log.read_text().strip())
    [entry] = [json.loads(line) for line in log.read_text().splitlines()]
    assert entry["h3_reset_code"] == "H3_REQUEST_CANCELLED", entry
    assert entry["websocket_error"] == "h3_bridge_error", entry
    assert entry["outcome"] == "body_error", entry


def test_a_silent_handshake_holds_its_permit_for_ten_seconds(seeded_h3):
    import time

    site = seeded_h3(http3={"max_concurrent_connections": 1})
    # The client answers the Retry, then never sends its Finished: its attempt takes the only permit.
    started = time.monotonic()
    h3_probe.run(site.tls_port, "/inspect", extra=["--silent"], timeout=2)
    refused = h3_probe.run(site.tls_port, "/inspect", timeout=3)
    assert [e["code"] for e in refused.of("close")] == [0x2], refused  # CONNECTION_REFUSED
    # After the handshake's ten seconds the attempt is counted as failed and the permit is back.
    assert wait_for(lambda: metrics(site)["zel_gate_tls_handshake_errors_total"] == 1, timeout=60)
    assert time.monotonic() - started >= 9
    ok = h3_probe.run(site.tls_port, "/inspect")
    assert ok.status == 200, ok
    assert metrics(site)["zel_gate_http3_connections_total"] == 1
