"""HTTP/3 over QUIC through `zel-gate serve`: the TLS listener's UDP port answers gtlsclient
(ngtcp2's client) with the same router as HTTP/1.1 and HTTP/2, and responses over TCP announce
the endpoint with Alt-Svc."""
import json
import subprocess

import pytest

import h3_client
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


def url(server, path):
    return f"https://localhost:{server.tls_port}{path}"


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
