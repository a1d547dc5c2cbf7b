"""HTTP/3 over QUIC through `zel-gate serve`: the TLS listener's UDP port answers gtlsclient
(ngtcp2's client) with the same router as HTTP/1.1 and HTTP/2, and responses over TCP announce
the endpoint with Alt-Svc."""
import json
import subprocess

import pytest

import h3_client
from h3_site import ABSENT, metrics, seeded_h3, url, wait_for  # noqa: F401 (seeded_h3 is a fixture)
from serve_fixture import free_port


@pytest.fixture(scope="module")
def demo_h3(zel_gate_bin, tmp_path_factory):
    """serve --demo with a TLS listener (HTTP/3 on by default there)."""
    from serve_fixture import Serve

    base = tmp_path_factory.mktemp("h3")
    port = free_port()
    server = Serve(zel_gate_bin, base / "data", cwd=base, demo=True, args=["--tls-listen", f"127.0.0.1:{port}"])
    if not server.wait_banner():
        server.wait()
        pytest.fail(f"serve ended during start-up: {server.stderr}")
    server.tls_port = port
    yield server
    if server.proc.poll() is None:
        server.stop()


def test_the_banner_names_the_udp_endpoint(demo_h3):
    assert f"  Frontend: https://127.0.0.1:{demo_h3.tls_port}  (HTTP/3 (UDP) + HTTP/2 + HTTP/1.1)\n" in demo_h3.banner


def test_get_requests_on_one_connection_reach_the_backend(demo_h3):
    result = h3_client.request(demo_h3.tls_port, url(demo_h3, "/inspect"), url(demo_h3, "/"), host="localhost")
    assert result.handshake, result.log[-3000:]
    assert result.alpn == "h3"
    # The client's first Initial is answered with a Retry; the retried one is accepted.
    assert result.retried
    responses = result.responses()
    assert [r.status for r in responses] == [200, 200], result.log[-3000:]
    inspect = json.loads(responses[0].body)
    assert inspect["backend"] == "demo"
    assert inspect["forwarded_proto"] == "https"
    assert responses[0].header("content-type") == "application/json"
    assert responses[1].body and len(responses[1].body) == int(responses[1].header("content-length"))
    assert all(r.close_code == 0x100 for r in responses)


def test_a_post_body_is_streamed_to_the_backend_and_back(demo_h3):
    body = bytes(range(256)) * 1024  # 256 KiB: more than one stream window
    result = h3_client.request(demo_h3.tls_port, url(demo_h3, "/echo"), host="localhost", method="POST", data=body)
    [response] = result.responses()
    assert response.status == 200, result.log[-3000:]
    assert response.body == body


def test_a_streamed_response_arrives_piece_by_piece(demo_h3):
    result = h3_client.request(demo_h3.tls_port, url(demo_h3, "/stream"), host="localhost")
    [response] = result.responses()
    assert response.status == 200
    assert response.body.startswith(b"chunk=1 backend=demo streaming=true\n")
    assert response.header("content-length") is None


def test_many_requests_at_once(demo_h3):
    result = h3_client.request(demo_h3.tls_port, url(demo_h3, "/inspect"), host="localhost", streams=40)
    responses = result.responses()
    assert len(responses) == 40, result.log[-3000:]
    assert {r.status for r in responses} == {200}


@pytest.mark.parametrize("http_flag", ["--http1.1", "--http2"])
def test_tcp_responses_announce_the_udp_endpoint(demo_h3, http_flag):
    done = subprocess.run(
        ["curl", "-sS", "-k", "-o", "/dev/null", "-D", "-", "--max-time", "10", http_flag,
         "--resolve", f"localhost:{demo_h3.tls_port}:127.0.0.1", url(demo_h3, "/inspect")],
        capture_output=True, text=True, timeout=20)
    assert done.returncode == 0, done.stderr
    assert f'alt-svc: h3=":{demo_h3.tls_port}"; ma=3600' in done.stdout.lower()


def test_cleartext_responses_announce_nothing(demo_h3):
    done = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-D", "-", "--max-time", "10", "-H", "Host: localhost",
                           demo_h3.proxy("/inspect")], capture_output=True, text=True, timeout=20)
    assert done.returncode == 0, done.stderr
    assert "alt-svc" not in done.stdout.lower()


def test_a_client_offering_no_common_cipher_fails_the_handshake(demo_h3):
    # The server offers the three TLS 1.3 suites; a client with only AES-128-CCM shares none.
    result = h3_client.request(demo_h3.tls_port, url(demo_h3, "/"), host="localhost",
                               extra=["--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-CCM"])
    assert not result.handshake
    assert result.responses() == []


def test_a_second_connection_is_refused_at_the_listener_limit(seeded_h3):
    server = seeded_h3(http3={"max_concurrent_connections": 1})
    # The first client holds its connection: its request waits three seconds after the handshake.
    first = subprocess.Popen(h3_client.command_line(server.tls_port, [url(server, "/inspect")], host="localhost",
                                                    extra=["--delay-stream=3s"]),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert wait_for(lambda: metrics(server).get("zel_gate_http3_active_connections") == 1)
        refused = h3_client.request(server.tls_port, url(server, "/inspect"), host="localhost")
        assert refused.connection_close == 0x2, refused.log[-2000:]  # CONNECTION_REFUSED
        assert refused.responses() == []
        values = metrics(server)
        assert values["zel_gate_http3_rejected_connections_total"] == 1
        assert values["zel_gate_connections_rejected_total"] == 1
    finally:
        _, first_log = first.communicate(timeout=30)
    held = h3_client.Result(first_log.decode(errors="replace"))
    assert [r.status for r in held.responses()] == [200]
    # The permit came back with the first connection.
    assert wait_for(lambda: metrics(server).get("zel_gate_http3_active_connections") == 0)
    again = h3_client.request(server.tls_port, url(server, "/inspect"), host="localhost")
    assert [r.status for r in again.responses()] == [200], again.log[-2000:]
    values = metrics(server)
    assert values["zel_gate_http3_connections_total"] == 2
    assert values["zel_gate_http3_requests_total"] == 2


def test_shutdown_lets_a_request_finish_then_closes_the_connection(seeded_h3):
    server = seeded_h3(args=["--shutdown-timeout-secs", "10"])
    # /stream answers in eight pieces 300 ms apart.
    client = subprocess.Popen(h3_client.command_line(server.tls_port, [url(server, "/stream")], host="localhost",
                                                     exit_on_close=False),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert wait_for(lambda: metrics(server).get("zel_gate_http3_requests_total") == 1)
    assert server.stop() == 0
    _, log = client.communicate(timeout=30)
    result = h3_client.Result(log.decode(errors="replace"))
    [response] = result.responses()
    assert response.status == 200
    assert response.body_bytes == len("chunk=1 backend=demo streaming=true\n") * 8, "\n".join(
        line for line in result.log.splitlines() if "http" in line or "CLOSE" in line or "GOAWAY" in line)
    assert result.connection_close == 0x100, result.log[-2000:]
    assert "reason=[shutdown]" in result.log


def test_http3_null_switches_it_off_on_a_tls_listener(seeded_h3):
    server = seeded_h3(http3=None)
    assert f"  Frontend: https://127.0.0.1:{server.tls_port}  (HTTP/2 + HTTP/1.1)\n" in server.banner
    done = subprocess.run(
        ["curl", "-sS", "-k", "-o", "/dev/null", "-D", "-", "--max-time", "10",
         "--resolve", f"localhost:{server.tls_port}:127.0.0.1", url(server, "/inspect")],
        capture_output=True, text=True, timeout=20)
    assert done.returncode == 0, done.stderr
    assert "alt-svc" not in done.stdout.lower()
    result = h3_client.request(server.tls_port, url(server, "/inspect"), host="localhost",
                               extra=["--handshake-timeout=2s"])
    assert not result.handshake


def test_hostile_datagrams_are_dropped(demo_h3):
    import os
    import random
    import socket

    rng = random.Random(7)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for i in range(3000):
            size = rng.choice([0, 1, 5, 7, 20, 100, 1199, 1200, 1500])
            data = bytearray(os.urandom(size))
            if data and i % 3:
                data[0] = 0xC0 | (data[0] & 0x3F)  # a long header: version, then connection ids
                if size > 6:
                    data[1:5] = (1).to_bytes(4, "big") if i % 2 else os.urandom(4)
                    data[5] = rng.choice([0, 8, 18, 20, 21, 255])
            s.sendto(bytes(data), ("127.0.0.1", demo_h3.tls_port))
    result = h3_client.request(demo_h3.tls_port, url(demo_h3, "/inspect"), host="localhost")
    assert [r.status for r in result.responses()] == [200], result.log[-2000:]


def test_the_test_server_serves_http3_beside_http2(test_server_bin, pair):
    # The benchmarks load HTTP/3 and HTTP/2 on one zg-test-server: both must answer the same body.
    cert, key = pair
    proc = subprocess.Popen([test_server_bin, "--listen", "127.0.0.1:0", "--tls-cert", str(cert), "--tls-key", str(key),
                             "--h2", "--h3", "--h3-max-streams", "10"], stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("listening on 127.0.0.1:"), line
        port = int(line.rsplit(":", 1)[1])
        result = h3_client.request(port, f"https://127.0.0.1:{port}/", streams=30)
        responses = result.responses()
        assert [r.status for r in responses] == [200] * 30, result.log[-3000:]
        assert responses[0].body == b"x" * 128
        over_h2 = subprocess.run(["curl", "-sk", "--http2", "-w", "%{http_version}", f"https://127.0.0.1:{port}/"],
                                 capture_output=True, text=True, timeout=20)
        assert over_h2.stdout == "x" * 128 + "2", over_h2
    finally:
        proc.terminate()
        proc.communicate(timeout=30)


@pytest.mark.parametrize("client", ["127.0.0.2", "::1"])
def test_a_wildcard_listener_answers_from_the_address_it_was_asked_on(seeded_h3, client):
    # On a socket bound to every address each datagram names its own source, and the answers of a
    # large body leave in batches: the client takes only packets from the address it sent to.
    server = seeded_h3(bind="[::]")
    body = bytes(range(256)) * 1024
    result = h3_client.request(server.tls_port, url(server, "/echo"), host=client, method="POST", data=body)
    assert result.handshake, result.log[-3000:]
    [response] = result.responses()
    assert response.status == 200, result.log[-3000:]
    assert response.body == body
