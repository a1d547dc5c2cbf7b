"""HTTP/1.1 serving of the front end, driven through zg-test-server with real clients on loopback:
keep-alive, pipelining, streamed bodies both ways, limits, timeouts, the connection limit,
protocol switches and graceful shutdown."""
import hashlib
import os
import resource
import signal
import socket
import subprocess
import threading
import time

import httpx
import pytest


class Server:
    def __init__(self, proc, port):
        self.proc = proc
        self.port = port
        self.base = f"http://127.0.0.1:{port}"
        self.terminated = False

    def terminate(self):
        """Starts a graceful shutdown (one SIGTERM: a second one would end the process at once)."""
        self.terminated = True
        self.proc.send_signal(signal.SIGTERM)

    def connect(self, timeout=10):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        s.settimeout(timeout)
        return s

    def stop(self, timeout=30):
        """SIGTERM (unless already sent), then the exit status and the rest of standard output."""
        if not self.terminated and self.proc.poll() is None:
            self.terminate()
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
            pytest.fail("server did not stop after SIGTERM")
        return self.proc.returncode, out

    def peak_rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0


@pytest.fixture
def start_server(test_server_bin):
    servers = []

    def start(*args, max_files=None, stderr=None):
        def limit_files():
            if max_files:
                resource.setrlimit(resource.RLIMIT_NOFILE, (max_files, max_files))

        proc = subprocess.Popen(
            [test_server_bin, "--listen", "127.0.0.1:0", *args],
            stdout=subprocess.PIPE,
            stderr=stderr,
            text=True,
            preexec_fn=limit_files,
        )
        line = proc.stdout.readline()
        assert line.startswith("listening on 127.0.0.1:"), line
        server = Server(proc, int(line.rsplit(":", 1)[1]))
        servers.append(server)
        return server

    yield start
    for server in servers:
        if server.proc.poll() is None:
            server.proc.kill()
            server.proc.wait()
        if server.proc.stdout:
            server.proc.stdout.close()


# --- raw HTTP/1.1 helpers -------------------------------------------------------------------


class Reader:
    """Reads responses from a socket, keeping bytes that belong to the next one."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def until(self, marker):
        while marker not in self.buf:
            self._fill()
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def exactly(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def response(self, head_request=False):
        head = self.until(b"\r\n\r\n").decode("latin-1")
        lines = head.split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            if line:
                name, value = line.split(":", 1)
                headers.setdefault(name.strip().lower(), value.strip())
        body = b""
        if head_request or status in (101, 204, 304) or 100 <= status < 200:
            pass
        elif "content-length" in headers:
            body = self.exactly(int(headers["content-length"]))
        elif headers.get("transfer-encoding") == "chunked":
            while True:
                size = int(self.until(b"\r\n")[:-2].split(b";")[0], 16)
                if size == 0:
                    self.until(b"\r\n\r\n") if not self.buf.startswith(b"\r\n") else self.exactly(2)
                    break
                body += self.exactly(size)
                self.exactly(2)
        else:
            try:
                while True:
                    self._fill()
            except EOFError:
                body, self.buf = self.buf, b""
        return status, headers, body

    def closed(self, timeout=5):
        """True when the peer closes (or resets) the connection within timeout, with nothing read."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        return data == b""


def get(path="/", extra=""):
    return f"GET {path} HTTP/1.1\r\nHost: test\r\n{extra}\r\n".encode()


# --- serving --------------------------------------------------------------------------------


def test_keep_alive_serves_many_requests_on_one_connection(start_server):
    server = start_server("--body-size", "128")
    with server.connect() as s:
        r = Reader(s)
        for _ in range(5):
            s.sendall(get())
            status, headers, body = r.response()
            assert status == 200
            assert body == b"x" * 128
            assert headers["content-length"] == "128"
            assert "date" in headers
            assert "connection" not in headers
    with httpx.Client(base_url=server.base) as client:
        for _ in range(3):
            assert client.get("/").content == b"x" * 128


def test_curl_reuses_the_connection_and_streams_a_chunked_upload(start_server, tmp_path):
    server = start_server("--body-size", "16")
    done = subprocess.run(
        ["curl", "-sv", f"{server.base}/", f"{server.base}/info", f"{server.base}/"],
        capture_output=True, timeout=30,
    )
    assert done.returncode == 0
    assert done.stdout.startswith(b"x" * 16) and done.stdout.endswith(b"x" * 16)
    assert b"Re-using existing connection" in done.stderr
    payload = os.urandom(3 * 1024 * 1024)
    done = subprocess.run(
        ["curl", "-s", "--data-binary", "@-", "-H", "Transfer-Encoding: chunked", f"{server.base}/echo"],
        input=payload, capture_output=True, timeout=30,
    )
    assert done.returncode == 0 and done.stdout == payload


def test_pipelined_requests_are_answered_in_order(start_server):
    server = start_server()
    batch = (
        get("/stream?bytes=10")
        + b"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
        + b"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        + get("/stream?bytes=3&chunked=1")
        + b"\r\n"  # a stray line end between requests is ignored
        + get("/", "Connection: close\r\n")
    )
    with server.connect() as s:
        s.sendall(batch)
        r = Reader(s)
        assert r.response()[2] == b"z" * 10
        assert r.response()[2] == b"hello"
        assert r.response()[2] == b"abc"
        status, headers, body = r.response()
        assert headers["transfer-encoding"] == "chunked" and body == b"zzz"
        status, headers, body = r.response()
        assert status == 200 and headers["connection"] == "close"
        assert r.closed()


def test_head_and_http10_answers(start_server):
    server = start_server("--body-size", "64")
    with server.connect() as s:
        r = Reader(s)
        s.sendall(b"HEAD / HTTP/1.1\r\nHost: t\r\n\r\n")
        status, headers, body = r.response(head_request=True)
        assert status == 200 and headers["content-length"] == "64" and body == b""
        # the connection goes on after a HEAD answer
        s.sendall(get())
        assert r.response()[2] == b"x" * 64
    with server.connect() as s:
        r = Reader(s)
        s.sendall(b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        status, headers, body = r.response()
        assert headers["connection"] == "keep-alive" and body == b"x" * 64
        # unknown length on HTTP/1.0: the body ends with the connection
        s.sendall(b"GET /stream?bytes=5&chunked=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        status, headers, body = r.response()
        assert "transfer-encoding" not in headers and headers["connection"] == "close"
        assert body == b"zzzzz"


def test_trailers_of_a_chunked_response(start_server):
    server = start_server()
    with server.connect() as s:
        s.sendall(get("/trailers"))
        r = Reader(s)
        head = r.until(b"\r\n\r\n")
        assert b"transfer-encoding: chunked" in head
        rest = r.until(b"0\r\n") + r.until(b"\r\n\r\n")
        assert rest.endswith(b"0\r\nx-checksum: abc123\r\n\r\n")


def test_connection_facts_reach_the_handler(start_server):
    server = start_server()
    with server.connect() as s:
        s.sendall(get("/info"))
        _, _, body = Reader(s).response()
        local_port = s.getsockname()[1]
    facts = dict(line.split("=", 1) for line in body.decode().splitlines())
    assert facts == {
        "peer": f"127.0.0.1:{local_port}",
        "local": f"127.0.0.1:{server.port}",
        "transport": "0",
        "lease": "yes",
        "shutdown": "false",
        "version": "HTTP/1.1",
        "target": "/info",
        "host": "test",
        "extensions": "5",
    }


# --- streaming bodies -----------------------------------------------------------------------

BIG = 256 * 1024 * 1024


def test_large_bodies_stream_both_ways_without_buffering(start_server):
    server = start_server()
    baseline = server.peak_rss_kib()
    block = bytes(range(256)) * 256  # 64 KiB
    sent_hash = hashlib.sha256()
    received_hash = hashlib.sha256()
    received = 0

    with server.connect(timeout=60) as s:
        def upload():
            s.sendall(b"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n")
            for _ in range(BIG // len(block)):
                s.sendall(b"10000\r\n" + block + b"\r\n")
                sent_hash.update(block)
            s.sendall(b"0\r\n\r\n")

        sender = threading.Thread(target=upload)
        sender.start()
        r = Reader(s)
        head = r.until(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200")
        assert b"transfer-encoding: chunked" in head
        while True:
            size = int(r.until(b"\r\n")[:-2], 16)
            if size == 0:
                r.exactly(2)
                break
            while size > 0:
                take = min(size, 1 << 20)
                chunk = r.exactly(take)
                received_hash.update(chunk)
                received += take
                size -= take
            r.exactly(2)
        sender.join(timeout=60)
        assert not sender.is_alive()

    assert received == BIG
    assert received_hash.digest() == sent_hash.digest()

    # a download of the same size, read through httpx as a stream
    total = 0
    with httpx.Client(base_url=server.base, timeout=60) as client:
        with client.stream("GET", f"/stream?bytes={BIG}") as response:
            assert response.headers["content-length"] == str(BIG)
            for chunk in response.iter_raw():
                total += len(chunk)
    assert total == BIG
    # nothing of the 2 x 256 MiB was held at once
    assert server.peak_rss_kib() - baseline < 64 * 1024


def test_content_length_upload_with_expect_continue(start_server):
    server = start_server()
    with server.connect() as s:
        r = Reader(s)
        s.sendall(b"POST /sink HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n")
        assert r.until(b"\r\n\r\n") == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(b"hello world")
        status, _, body = r.response()
        assert status == 200 and body == b"11\n"
        # the handler ignores the body: no 100 Continue, and the connection closes after the answer
        s.sendall(b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")
        status, headers, _ = r.response()
        assert status == 200 and headers["connection"] == "close"
        assert r.closed()


def test_unread_request_body_is_skipped_to_keep_the_connection(start_server):
    server = start_server()
    with server.connect() as s:
        r = Reader(s)
        s.sendall(b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + b"b" * 100000 + get())
        assert r.response()[0] == 200
        assert r.response()[0] == 200


# --- limits ---------------------------------------------------------------------------------


def request_with_fields(count):
    fields = "".join(f"X-Field-{i}: {i}\r\n" for i in range(count - 1))
    return f"GET / HTTP/1.1\r\nHost: t\r\n{fields}\r\n".encode()


@pytest.mark.parametrize("fields,status", [(64, 200), (65, 431)])
def test_header_field_limit(start_server, fields, status):
    server = start_server()
    with server.connect() as s:
        s.sendall(request_with_fields(fields))
        assert Reader(s).response()[0] == status


def request_of_size(size):
    start = b"GET / HTTP/1.1\r\nHost: t\r\nX-Pad: "
    end = b"\r\n\r\n"
    return start + b"p" * (size - len(start) - len(end)) + end


@pytest.mark.parametrize("size,status", [(65536, 200), (65537, 431)])
def test_head_size_limit(start_server, size, status):
    server = start_server()
    with server.connect() as s:
        s.sendall(request_of_size(size))
        assert Reader(s).response()[0] == status


CHUNKED_SINK = b"POST /sink HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"


@pytest.mark.parametrize(
    "request_bytes,status",
    [
        (b"NOT A REQUEST\r\n\r\n", 400),
        (b"GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505),
        (b"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 400),
        (b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400),
        (b"GET / HTTP/1.1\r\nBad Header: x\r\n\r\n", 400),
        # HTTP/1.0 knows no transfer coding: its body length is unknown, even pipelined after it
        (b"POST /sink HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"5\r\nhello\r\n0\r\n\r\n" + b"GET / HTTP/1.1\r\nHost: t\r\n\r\n", 400),
        # codings before the final chunked are not implemented; chunked not last or twice is no framing
        (b"POST /sink HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501),
        (b"POST /sink HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n", 501),
        (b"POST /sink HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"0\r\n\r\n", 501),
        (b"POST /sink HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400),
        (b"POST /sink HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400),
        # control bytes inside a quoted chunk-extension value
        (CHUNKED_SINK + b'5;a="b\x00c"\r\nhello\r\n0\r\n\r\n', 400),
        (CHUNKED_SINK + b'5;a="b\x7fc"\r\nhello\r\n0\r\n\r\n', 400),
        (CHUNKED_SINK + b'5;a="b\x01c"\r\nhello\r\n0\r\n\r\n', 400),
        (CHUNKED_SINK + b'5;a="b\nc"\r\nhello\r\n0\r\n\r\n', 400),
        (CHUNKED_SINK + b'5;a="b\rc"\r\nhello\r\n0\r\n\r\n', 400),
        (CHUNKED_SINK + b'5;a="b\r\nc"\r\nhello\r\n0\r\n\r\n', 400),
        # chunk sizes beyond a signed 64-bit length, answered without waiting for the data
        (CHUNKED_SINK + b"FFFFFFFFFFFFFFFF\r\n", 400),
        (CHUNKED_SINK + b"10000000000000000\r\n", 400),
        # a head with bare LF line ends, an HTTP/0.9 request line: refused at once
        (b"GET / HTTP/1.1\nHost: t\n\n", 400),
        (b"GET / HTTP/1.1\r\nHost: t\n\r\n", 400),
        (b"GET /\r\n", 400),
        (b"GET / HTTP/1.1 \r\n", 400),
        # a request line longer than the head limit
        (b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\nHost: t\r\n\r\n", 414),
    ],
)
def test_malformed_requests_are_refused_and_closed(start_server, request_bytes, status):
    # With a head timeout of a minute, an answer within half of it cannot be the timeout's.
    server = start_server("--header-timeout-ms", "60000")
    with server.connect(timeout=60) as s:
        r = Reader(s)
        s.sendall(request_bytes)
        started = time.monotonic()
        got, headers, _ = r.response()
        assert got == status and headers["connection"] == "close"
        assert time.monotonic() - started < 30, "answered only after a timeout"
        assert r.closed()


def test_later_http1_versions_are_served_as_http11(start_server):
    server = start_server()
    with server.connect() as s:
        r = Reader(s)
        for version in (b"HTTP/1.2", b"HTTP/1.9"):
            s.sendall(b"GET / " + version + b"\r\nHost: t\r\n\r\n")
            status, headers, _ = r.response()
            assert status == 200 and "connection" not in headers


def test_a_2xx_answer_to_connect_has_no_framing_and_closes(start_server):
    server = start_server()
    with server.connect() as s:
        r = Reader(s)
        # the test server answers CONNECT like any other method: never with a tunnel
        s.sendall(b"CONNECT t:443 HTTP/1.1\r\nHost: t:443\r\n\r\n" + get())
        head = r.until(b"\r\n\r\n").lower()
        assert head.startswith(b"http/1.1 200")
        assert b"content-length" not in head and b"transfer-encoding" not in head
        assert b"connection: close" in head
        assert r.closed()


def test_slow_header_and_idle_keep_alive_timeouts(start_server):
    server = start_server("--header-timeout-ms", "500", "--keep-alive-timeout-ms", "700")
    with server.connect() as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n")  # never finished
        started = time.monotonic()
        assert Reader(s).closed(timeout=60)
        assert 0.4 <= time.monotonic() - started
    with server.connect() as s:
        r = Reader(s)
        s.sendall(get())
        assert r.response()[0] == 200
        started = time.monotonic()
        assert r.closed(timeout=60)
        assert 0.6 <= time.monotonic() - started
    # trickling a head byte by byte does not extend the header timeout: the connection closes
    # while the head is still trickling in (at least 16 s of it, against a 0.5 s timeout)
    with server.connect() as s:
        closed = False
        for byte in b"GET / HTTP/1.1\r\nHost: t\r\nX-Slow: " + b"s" * 800:
            try:
                s.sendall(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
            time.sleep(0.02)
        assert closed, "the trickled head kept the connection open"


def test_busy_connection_that_goes_idle_keeps_serving_and_times_out(start_server):
    # After a few requests the connection waits in its task for a while before it parks; a pause
    # longer than that wait must neither lose the connection nor restart its keep-alive timeout.
    server = start_server("--keep-alive-timeout-ms", "1500")
    with server.connect() as s:
        r = Reader(s)
        for pause in (0, 0, 0, 1.0, 0, 0):
            time.sleep(pause)
            s.sendall(get())
            assert r.response()[0] == 200
        started = time.monotonic()
        assert r.closed(timeout=60)
        assert 1.3 <= time.monotonic() - started


def test_first_head_timeout_counts_from_the_connection_start(start_server):
    # Counted from the connection's start the head times out at 4 s; counted from the late first
    # byte it would be 7.5 s. The bound between them leaves a loaded machine 2 s of slack.
    server = start_server("--header-timeout-ms", "4000", "--keep-alive-timeout-ms", "30000")
    with server.connect(timeout=30) as s:
        started = time.monotonic()
        time.sleep(3.5)
        s.sendall(b"GET / HTTP/1.1\r\n")  # a late first byte starts no new timeout
        assert Reader(s).closed(timeout=30)
        assert 3.9 <= time.monotonic() - started < 6


def wait_served(server, timeout=10):
    """Polls until a new connection gets an answer (a permit is free again)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with server.connect(timeout=2) as s:
                s.sendall(get())
                if Reader(s).response()[0] == 200:
                    return
        except (EOFError, OSError):
            pass
        assert time.monotonic() < deadline, "no permit was returned"
        time.sleep(0.05)


def test_stalled_upload_ends_the_request_after_the_body_idle_timeout(start_server):
    server = start_server("--body-idle-timeout-ms", "500", "--max-connections", "1")
    # a slow but steady upload is not cut: the timeout is the longest pause, not the whole body
    with server.connect() as s:
        r = Reader(s)
        s.sendall(b"POST /sink HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\n")
        for _ in range(6):
            time.sleep(0.2)
            s.sendall(b"a")
        assert r.response()[:3:2] == (200, b"6\n")
        # then a body that stops half-way: the handler's read fails, the connection closes
        s.sendall(b"POST /sink HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + b"a" * 10)
        started = time.monotonic()
        status, headers, body = r.response()
        assert status == 400 and b"timed out" in body
        assert headers["connection"] == "close"
        assert 0.4 <= time.monotonic() - started
        assert r.closed()
    wait_served(server)


def test_stalled_reader_loses_the_connection_and_its_permit(start_server):
    server = start_server("--body-idle-timeout-ms", "500", "--max-connections", "1")
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", server.port))
    try:
        size = 1 << 30
        s.sendall(get(f"/stream?bytes={size}"))
        time.sleep(1.5)  # read nothing: the server's writes stall
        # the connection is dropped and its permit comes back
        wait_served(server)
        received = 0
        s.settimeout(5)
        try:
            while received < size:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                received += len(chunk)
        except (ConnectionResetError, socket.timeout):
            pass
        assert received < size
    finally:
        s.close()


def test_connection_limit_closes_extra_connections(start_server):
    server = start_server("--max-connections", "2")
    held = [server.connect(), server.connect()]
    for s in held:
        s.sendall(get())
        assert Reader(s).response()[0] == 200
    extra = server.connect()
    extra.sendall(get())
    assert Reader(extra).closed()
    extra.close()
    held.pop().close()
    # the permit comes back once the connection is gone
    deadline = time.monotonic() + 30
    while True:
        with server.connect() as s:
            try:
                s.sendall(get())
                if Reader(s).response()[0] == 200:
                    break
            except (EOFError, ConnectionResetError, BrokenPipeError):
                pass
        assert time.monotonic() < deadline, "no permit was returned"
        time.sleep(0.05)
    held[0].close()
    code, out = server.stop()
    assert code == 0
    assert int(out.split("rejected=")[1].split()[0]) >= 1


def sanitized(path):
    with open(path, "rb") as f:
        return b"__ubsan_handle" in f.read()


def test_accept_survives_running_out_of_descriptors(start_server, test_server_bin, tmp_path):
    if sanitized(test_server_bin):
        # UBSan reads /proc/self/maps for its checks and reports false errors once the process
        # has no descriptor left; the release build runs this test.
        pytest.skip("not meaningful under the sanitizers")
    log = open(tmp_path / "stderr.txt", "w+")
    server = start_server(max_files=64, stderr=log)
    held = []
    try:
        # More connections than descriptors: accept fails with EMFILE and is retried later.
        for _ in range(80):
            held.append(server.connect())
        time.sleep(0.5)
        for s in held[:40]:
            s.close()
        # every connection still open is served once descriptors are free again
        for s in held[40:]:
            s.sendall(get())
            assert Reader(s).response()[0] == 200
    finally:
        for s in held:
            s.close()
    assert server.proc.poll() is None
    code, _ = server.stop()
    assert code == 0
    log.seek(0)
    assert "accepting a connection failed, retrying: Too many open files" in log.read()
    log.close()


def test_abrupt_clients_leave_the_server_healthy(start_server):
    """Half-sent requests, garbage, resets and early closes in every phase of an exchange."""
    import random

    server = start_server("--workers", "2")
    scripts = [
        lambda rnd: os.urandom(rnd.randrange(1, 3000)),
        lambda rnd: b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
        lambda rnd: get("/upgrade", "Connection: upgrade\r\nUpgrade: x\r\n") + b"early",
        lambda rnd: b"POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + b"a" * rnd.randrange(100000),
        lambda rnd: get("/slow?ms=20") * 3,
        lambda rnd: b"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
        lambda rnd: get("/trailers") + get("/stream?bytes=300000&chunked=1"),
    ]

    def client(seed):
        rnd = random.Random(seed)
        end = time.monotonic() + 2
        while time.monotonic() < end:
            try:
                with socket.create_connection(("127.0.0.1", server.port), timeout=0.3) as s:
                    s.sendall(rnd.choice(scripts)(rnd))
                    if rnd.random() < 0.5:
                        s.recv(rnd.randrange(1, 100000))
                    if rnd.random() < 0.3:  # reset instead of a clean close
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            except OSError:
                pass

    threads = [threading.Thread(target=client, args=(seed,)) for seed in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    with server.connect() as s:
        s.sendall(get())
        assert Reader(s).response()[0] == 200
    code, out = server.stop()
    assert code == 0
    assert "active=0" in out


# --- protocol switch ------------------------------------------------------------------------


def test_upgrade_hands_over_the_connection_with_early_bytes(start_server):
    server = start_server()
    with server.connect() as s:
        s.sendall(get("/upgrade", "Connection: Upgrade\r\nUpgrade: echo\r\n") + b"early bytes|")
        r = Reader(s)
        status, headers, _ = r.response()
        assert status == 101
        assert headers["upgrade"] == "echo" and headers["connection"].lower() == "upgrade"
        assert r.exactly(len(b"early bytes|")) == b"early bytes|"
        s.sendall(b"after the switch")
        assert r.exactly(16) == b"after the switch"
    with server.connect() as s:
        s.sendall(get("/upgrade"))  # no Upgrade header: no switch
        assert Reader(s).response()[0] == 426


# --- shutdown -------------------------------------------------------------------------------


def test_sigterm_drains_requests_in_flight(start_server):
    # The drain may last two minutes: a stop within half of that waited for the request only.
    server = start_server("--drain-ms", "120000")
    busy = server.connect(timeout=60)
    busy.sendall(get("/slow?ms=1500"))
    idle = server.connect()
    idle.sendall(get())
    idle_reader = Reader(idle)
    assert idle_reader.response()[0] == 200
    time.sleep(0.3)
    started = time.monotonic()
    server.terminate()
    # the idle keep-alive connection is closed at once
    assert idle_reader.closed(timeout=30)
    # the busy one gets its answer, and then the connection closes
    status, headers, body = Reader(busy).response()
    assert status == 200 and body == b"slow done\n"
    assert headers["connection"] == "close"
    code, _ = server.stop(timeout=180)
    assert code == 0
    assert time.monotonic() - started < 60
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", server.port), timeout=2)
    busy.close()
    idle.close()


def test_drain_deadline_drops_what_is_still_running(start_server):
    # The request would run for five minutes; the drain gives it 0.3 s.
    server = start_server("--drain-ms", "300")
    busy = server.connect(timeout=60)
    busy.sendall(get("/slow?ms=300000"))
    time.sleep(0.2)
    started = time.monotonic()
    server.terminate()
    assert Reader(busy).closed(timeout=120)
    code, _ = server.stop(timeout=120)
    assert code == 0
    assert time.monotonic() - started < 150
    busy.close()
