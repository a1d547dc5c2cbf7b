"""TLS serving of the front end, driven through zg-test-server in its fixed-pair TLS mode with real
clients on loopback: openssl s_client, curl and Python's ssl; handshake failures and the
handshake budget, cleartext sent to a TLS port, and protocol switches over TLS."""
import os
import re
import signal
import socket
import ssl
import subprocess
import time

import pytest


class TlsServer:
    def __init__(self, proc, port, cert):
        self.proc = proc
        self.port = port
        self.cert = cert

    def client_context(self):
        context = ssl.create_default_context(cafile=str(self.cert))
        return context

    def connect_tls(self, timeout=10, server_hostname="localhost"):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return self.client_context().wrap_socket(raw, server_hostname=server_hostname)

    def request(self, path, timeout=10):
        with self.connect_tls(timeout) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
            return read_all(s)

    def stats(self):
        response = self.request("/stats")
        body = response.split(b"\r\n\r\n", 1)[1].decode()
        return {k: int(v) for k, v in (line.split("=") for line in body.split())}


def read_all(s, limit=16 * 1024 * 1024):
    data = b""
    while len(data) < limit:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            break
        if not chunk:
            break
        data += chunk
    return data


@pytest.fixture
def tls_server(test_server_bin, pair):
    cert, key = pair
    proc = subprocess.Popen(
        [test_server_bin, "--listen", "127.0.0.1:0", "--tls-cert", str(cert), "--tls-key", str(key)],
        stdout=subprocess.PIPE, text=True,
    )
    line = proc.stdout.readline()
    assert line.startswith("listening on 127.0.0.1:"), line
    server = TlsServer(proc, int(line.rsplit(":", 1)[1]), cert)
    yield server
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
    proc.stdout.close()


@pytest.mark.parametrize(
    "version_flag, version_text",
    [("-tls1_2", "TLSv1.2"), ("-tls1_3", "TLSv1.3")],
)
def test_openssl_s_client(tls_server, version_flag, version_text):
    result = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{tls_server.port}", "-servername", "localhost",
         "-alpn", "http/1.1", version_flag, "-CAfile", str(tls_server.cert), "-verify_return_error", "-quiet"],
        input=b"GET /info HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
        capture_output=True, timeout=30,
    )
    assert result.stdout.startswith(b"HTTP/1.1 200 OK\r\n"), (result.stdout, result.stderr)
    assert b"transport=1\n" in result.stdout
    # The negotiated protocol and version, from a second, verbose session.
    verbose = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{tls_server.port}", "-servername", "localhost",
         "-alpn", "http/1.1", version_flag, "-CAfile", str(tls_server.cert)],
        input=b"", capture_output=True, timeout=30,
    )
    out = verbose.stdout.decode()
    assert "ALPN protocol: http/1.1" in out, out
    assert re.search(rf"New, {version_text}, Cipher is ", out), out
    assert "Verify return code: 0 (ok)" in out, out


def test_curl_over_https(tls_server, tmp_path):
    base = f"https://localhost:{tls_server.port}"
    resolve = f"localhost:{tls_server.port}:127.0.0.1"
    common = ["curl", "-sS", "--max-time", "20", "--cacert", str(tls_server.cert), "--resolve", resolve]
    fixed = subprocess.run([*common, f"{base}/"], capture_output=True, timeout=30)
    assert fixed.returncode == 0, fixed.stderr
    assert fixed.stdout == b"x" * 128

    # A large body both ways on one keep-alive connection: uploaded, then streamed back.
    payload = tmp_path / "payload"
    payload.write_bytes(os.urandom(3 * 1024 * 1024 + 17))
    echoed = subprocess.run(
        [*common, "--data-binary", f"@{payload}", "-H", "content-type: application/octet-stream",
         f"{base}/echo", "--next", *common[1:], f"{base}/stream?bytes=2000000&chunked=1"],
        capture_output=True, timeout=60,
    )
    assert echoed.returncode == 0, echoed.stderr
    assert echoed.stdout == payload.read_bytes() + b"z" * 2000000

    # The client refuses a server whose certificate it cannot verify.
    untrusted = subprocess.run(["curl", "-sS", "--max-time", "20", "--resolve", resolve, f"{base}/"],
                               capture_output=True, timeout=30)
    assert untrusted.returncode != 0


def decode_chunked(body):
    """The payload of a complete chunked body and what follows it; None while incomplete."""
    out, at = b"", 0
    while True:
        line_end = body.find(b"\r\n", at)
        if line_end < 0:
            return None
        size = int(body[at:line_end].split(b";")[0], 16)
        if size == 0:
            if body[line_end + 2:line_end + 4] != b"\r\n":
                return None
            return out, body[line_end + 4:]
        if len(body) < line_end + 2 + size + 2:
            return None
        out += body[line_end + 2:line_end + 2 + size]
        at = line_end + 2 + size + 2


def test_a_slow_reader_gets_every_byte_of_a_streamed_response(tls_server):
    # A small receive buffer and a reader that pauses make the server's writes stop in the middle of
    # a record again and again; each retry must give TLS the same bytes, or the stream breaks.
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(20)
    raw.connect(("127.0.0.1", tls_server.port))
    with tls_server.client_context().wrap_socket(raw, server_hostname="localhost") as s:
        s.sendall(b"GET /stream?bytes=6000000&chunked=1 HTTP/1.1\r\nHost: localhost\r\n\r\n"
                  b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        data = b""
        reads = 0
        deadline = time.monotonic() + 60
        decoded = None
        while time.monotonic() < deadline:
            # The second answer's body ends the stream: only then is the whole of it decoded.
            if data.endswith(b"\r\n\r\n" + b"x" * 128):
                decoded = decode_chunked(data[data.find(b"\r\n\r\n") + 4:])
                if decoded:
                    break
            chunk = s.recv(8192)
            assert chunk, data[-200:]
            data += chunk
            reads += 1
            if reads % 32 == 0:
                time.sleep(0.002)
        assert data.startswith(b"HTTP/1.1 200 OK\r\n"), data[:200]
        assert decoded is not None, data[-200:]
        payload, rest = decoded
        assert payload == b"z" * 6000000
        assert rest.startswith(b"HTTP/1.1 200 OK\r\n") and rest.endswith(b"x" * 128)


def test_keep_alive_and_upgrade_over_tls(tls_server):
    with tls_server.connect_tls() as s:
        for _ in range(3):
            s.sendall(b"GET /info HTTP/1.1\r\nHost: localhost\r\n\r\n")
            data = b""
            while b"extensions=" not in data or not data.endswith(b"\n"):
                chunk = s.recv(65536)
                assert chunk, data
                data += chunk
            assert data.startswith(b"HTTP/1.1 200 OK\r\n") and b"transport=1\n" in data
        s.sendall(b"GET /upgrade HTTP/1.1\r\nHost: localhost\r\nConnection: upgrade\r\nUpgrade: echo\r\n\r\nearly")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            assert chunk, data
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101 ")
        while len(rest) < len(b"early"):
            rest += s.recv(65536)
        assert rest == b"early"
        s.sendall(b"after the switch")
        got = b""
        while len(got) < len(b"after the switch"):
            chunk = s.recv(65536)
            assert chunk
            got += chunk
        assert got == b"after the switch"


def test_failed_handshakes_are_dropped_and_counted(tls_server):
    before = tls_server.stats()

    # Cleartext HTTP on the TLS port: no HTTP answer, the connection is closed.
    with socket.create_connection(("127.0.0.1", tls_server.port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        answer = read_all(s)
    assert not answer.startswith(b"HTTP/")

    # A client that verifies against another authority gives up during the handshake.
    raw = socket.create_connection(("127.0.0.1", tls_server.port), timeout=10)
    with pytest.raises(ssl.SSLCertVerificationError):
        ssl.create_default_context().wrap_socket(raw, server_hostname="localhost")
    raw.close()

    # A client that connects and never sends its ClientHello is closed when the handshake budget
    # (10 s from the accept) runs out. Meanwhile a client that completed its handshake is served.
    started = time.monotonic()
    silent = socket.create_connection(("127.0.0.1", tls_server.port), timeout=120)
    assert tls_server.request("/").endswith(b"x" * 128)
    assert silent.recv(1) == b""
    elapsed = time.monotonic() - started
    silent.close()
    assert 8 <= elapsed <= 90, elapsed

    after = tls_server.stats()
    assert after["tls_handshake_errors_total"] - before["tls_handshake_errors_total"] == 3
    # The request above and the /stats one itself.
    assert after["tls_connections_total"] - before["tls_connections_total"] == 2
    assert after["connections_total"] - before["connections_total"] == 5
