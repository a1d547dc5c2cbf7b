"""Stream hosts through `zel-gate serve`: the banner lines, the bind and demo-conflict failures,
TCP and UDP round trips with socat and ncat against echo upstreams started here, and recovery
after the process ran out of file descriptors."""
import os
import resource
import select
import shutil
import socket
import subprocess
import threading
import time

import httpx
import pytest

from polling import wait_for
from serve_fixture import free_port
from test_admin_auth import create_admin, sign_in


def free_udp_port(host="127.0.0.1"):
    return free_port(host, socket.SOCK_DGRAM)


def error_report(stderr):
    assert "Error: " in stderr, stderr
    return stderr[stderr.index("Error: "):]


def host(id, protocol, listen, upstream, **extra):
    return {"id": id, "protocol": protocol, "listen": listen, "upstream": upstream, **extra}


def seeded(seed_data_dir, proxy, *streams, name="data"):
    return seed_data_dir({
        "listeners": {"endpoints": [{"id": "http", "binding": {"address": f"127.0.0.1:{proxy}"}}]},
        "streams": list(streams),
    }, name=name)


class TcpEcho:
    """Echoes every connection until its end of stream, then closes it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    @staticmethod
    def echo(conn):
        conn.settimeout(30)
        with conn:
            try:
                while data := conn.recv(65536):
                    conn.sendall(data)
            except OSError:
                pass

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()


class UdpEcho:
    """Answers every datagram with its own bytes."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                data, peer = self.sock.recvfrom(65536)
            except (socket.timeout, OSError):
                continue
            self.sock.sendto(data, peer)

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()


@pytest.fixture
def echoes():
    tcp, udp = TcpEcho(), UdpEcho()
    yield tcp, udp
    tcp.close()
    udp.close()


def tool(name):
    path = shutil.which(name)
    if not path:
        pytest.skip(f"{name} is not installed (scripts/install-deps)")
    return path


def tcp_round_trip(port, payload=b"ping over tcp\n"):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        got = b""
        while chunk := s.recv(65536):
            got += chunk
    return got


def test_streams_are_bound_shown_and_relay_with_socat_and_ncat(serve, seed_data_dir, echoes):
    tcp_echo, udp_echo = echoes
    proxy, tcp_port, udp_port, off_port = free_port(), free_port(), free_udp_port(), free_port()
    data_dir = seeded(seed_data_dir, proxy,
                      host("echo-tcp", "tcp", f"127.0.0.1:{tcp_port}", f"127.0.0.1:{tcp_echo.port}"),
                      host("echo-udp", "udp", f"127.0.0.1:{udp_port}", f"127.0.0.1:{udp_echo.port}"),
                      host("off", "tcp", f"127.0.0.1:{off_port}", f"127.0.0.1:{tcp_echo.port}", enabled=False))
    server = serve(data_dir=data_dir, proxy_port=proxy)
    lines = [l for l in server.banner.splitlines() if l.startswith("  Stream: ")]
    assert lines == [
        f"  Stream: tcp://127.0.0.1:{tcp_port} -> 127.0.0.1:{tcp_echo.port}  (echo-tcp)",
        f"  Stream: udp://127.0.0.1:{udp_port} -> 127.0.0.1:{udp_echo.port}  (echo-udp)",
    ]
    # The stream lines come after the frontends and before the panel.
    assert server.banner.index("  Frontend: ") < server.banner.index("  Stream: ") < server.banner.index("  Panel:  ")

    socat = tool("socat")
    ncat = tool("ncat")
    done = subprocess.run([socat, "-t", "5", "-T", "10", "-", f"TCP:127.0.0.1:{tcp_port}"],
                          input=b"through the tcp relay\n", capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"through the tcp relay\n"

    # ncat ends at the end of its input, so the input stays open until the reply is read.
    client = subprocess.Popen([ncat, "--udp", "127.0.0.1", str(udp_port)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        client.stdin.write(b"through the udp relay\n")
        client.stdin.flush()
        ready, _, _ = select.select([client.stdout], [], [], 10)
        assert ready, "no reply through the udp relay"
        assert os.read(client.stdout.fileno(), 65536) == b"through the udp relay\n"
    finally:
        client.kill()
        client.communicate(timeout=10)

    # A larger TCP payload arrives intact.
    payload = os.urandom(1 << 20)
    assert tcp_round_trip(tcp_port, payload) == payload

    # The disabled host is not bound.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", off_port), timeout=2).close()
    assert server.stop() == 0


def test_the_status_payload_counts_a_live_tcp_relay(serve, seed_data_dir, echoes):
    tcp_echo, _ = echoes
    proxy, tcp_port = free_port(), free_port()
    server = serve(data_dir=seeded(seed_data_dir, proxy, host("echo-tcp", "tcp", f"127.0.0.1:{tcp_port}",
                                                            f"127.0.0.1:{tcp_echo.port}")), proxy_port=proxy)
    payload = b"counted while open\n"
    with httpx.Client(timeout=20) as client:
        create_admin(server, client)
        sign_in(server, client)

        def counters():
            return client.get(server.admin("/api/status")).json()["streams"]["metrics"]["echo-tcp"]

        assert counters() == {"sessions_total": 0, "sessions_completed": 0, "active": 0, "rejected": 0,
                              "errors": 0, "bytes_in": 0, "bytes_out": 0, "packets_in": 0, "packets_out": 0}
        with socket.create_connection(("127.0.0.1", tcp_port), timeout=10) as s:
            s.sendall(payload)
            echoed = b""
            while len(echoed) < len(payload) and (chunk := s.recv(65536)):
                echoed += chunk
            assert echoed == payload
            # The relay is still open: its session and both directions' bytes are counted already.
            assert wait_for(lambda: counters()["bytes_out"] == len(payload))
            live = counters()
            assert (live["sessions_total"], live["sessions_completed"], live["active"], live["bytes_in"]) == \
                (1, 0, 1, len(payload)), live
        assert wait_for(lambda: counters()["sessions_completed"] == 1)
        assert counters()["active"] == 0
    assert server.stop() == 0


def occupied(protocol, port):
    kind = socket.SOCK_STREAM if protocol == "tcp" else socket.SOCK_DGRAM
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", port))
    if protocol == "tcp":
        s.listen(1)
    return s


def in_use(protocol, port):
    """The causes of a bind refused because the port is taken: a TCP listener names the process."""
    if protocol == "udp":
        return "\nCaused by:\n    Address already in use\n"
    return f"\nCaused by:\n    0: another process already listens on 127.0.0.1:{port}\n    1: Address already in use\n"


@pytest.mark.parametrize("protocol", ["tcp", "udp"])
def test_a_taken_stream_port_ends_start_up(serve, seed_data_dir, protocol):
    proxy = free_port()
    port = free_port() if protocol == "tcp" else free_udp_port()
    blocker = occupied(protocol, port)
    try:
        data_dir = seeded(seed_data_dir, proxy, host("s1", protocol, f"127.0.0.1:{port}", "127.0.0.1:9"))
        server = serve(data_dir=data_dir, proxy_port=proxy, wait=False)
        assert server.wait() == 1
        assert error_report(server.stderr) == (
            f"Error: cannot bind {protocol.upper()} stream s1 on 127.0.0.1:{port}\n" + in_use(protocol, port)), server.stderr
        assert server.banner == ""
    finally:
        blocker.close()


@pytest.mark.parametrize("protocol", ["tcp", "udp"])
def test_a_second_serve_on_a_stream_port_the_first_serves_is_refused(serve, seed_data_dir, protocol):
    port = free_port() if protocol == "tcp" else free_udp_port()
    stream = host("s1", protocol, f"127.0.0.1:{port}", "127.0.0.1:9")
    proxies = free_port(), free_port()
    first = serve(data_dir=seeded(seed_data_dir, proxies[0], stream, name="first"), proxy_port=proxies[0])
    second = serve(data_dir=seeded(seed_data_dir, proxies[1], stream, name="second"), proxy_port=proxies[1],
                   wait=False)
    assert second.wait() == 1
    assert error_report(second.stderr) == (
        f"Error: cannot bind {protocol.upper()} stream s1 on 127.0.0.1:{port}\n" + in_use(protocol, port)), second.stderr
    assert first.stop() == 0, first.stderr


def test_a_tcp_stream_on_the_demo_port_is_refused_and_a_udp_one_accepted(serve, seed_data_dir):
    proxy, demo = free_port(), free_port()
    data_dir = seeded(seed_data_dir, proxy, host("clash", "tcp", f"127.0.0.1:{demo}", "127.0.0.1:9"))
    server = serve(data_dir=data_dir, proxy_port=proxy, demo=True, demo_port=demo, wait=False)
    assert server.wait() == 1
    assert error_report(server.stderr) == "Error: TCP stream listener conflicts with demo backend\n", server.stderr

    data_dir = seeded(seed_data_dir, proxy, host("dns", "udp", f"127.0.0.1:{demo}", "127.0.0.1:9"), name="data2")
    server = serve(data_dir=data_dir, proxy_port=proxy, demo=True, demo_port=demo)
    assert f"  Stream: udp://127.0.0.1:{demo} -> 127.0.0.1:9  (dns)\n" in server.banner
    assert server.stop() == 0


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def descriptor_kinds(pid):
    """What the process's descriptors are, by kind ("socket", "anon_inode:[eventfd]", a path), with counts."""
    kinds = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        kind = target.split(":[")[0] if target.startswith(("socket:", "pipe:")) else target
        kinds[kind] = kinds.get(kind, 0) + 1
    return ", ".join(f"{k} x{n}" for k, n in sorted(kinds.items()))


def state_of(server, limit):
    """What a failure report needs of a server that stopped serving: alive or not, its descriptors
    against the limit, and the end of what it wrote to standard error (it is stopped to read it)."""
    alive = server.proc.poll() is None
    state = f"process alive: {alive}"
    if alive:
        state += f", descriptors {open_fds(server.proc.pid)} of {limit} ({descriptor_kinds(server.proc.pid)})"
        server.proc.kill()
    try:
        _, err = server.proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        err = b""
    return state + ", standard error ends with:\n" + err.decode(errors="replace")[-4000:]


def test_the_tcp_relay_serves_again_after_running_out_of_descriptors(serve, seed_data_dir, echoes):
    tcp_echo, _ = echoes
    proxy, port = free_port(), free_port()
    data_dir = seeded(seed_data_dir, proxy,
                      host("echo-tcp", "tcp", f"127.0.0.1:{port}", f"127.0.0.1:{tcp_echo.port}"))
    server = serve(data_dir=data_dir, proxy_port=proxy)
    pid = server.proc.pid
    assert tcp_round_trip(port) == b"ping over tcp\n"

    # Room for a few relays only (each holds two descriptors). Only the soft limit is lowered, so
    # it can be given back.
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    limit = open_fds(pid) + 8
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, hard))
    clients = []
    try:
        # Clients connect until the process is out of descriptors: one at a time, as many as it
        # takes. A fixed number is not enough when the server holds a descriptor for a moment in
        # the background as they come: the relays then have less room, the clients dropped meanwhile
        # leave nothing behind, and the count ends short of the limit.
        deadline = time.monotonic() + 30
        while open_fds(pid) < limit - 1:
            if len(clients) >= 64 or time.monotonic() >= deadline:
                pytest.fail(f"the relays did not use up the descriptors with {len(clients)} clients: "
                            + state_of(server, limit))
            clients.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            settle = time.monotonic() + 0.5
            while open_fds(pid) < limit - 1 and time.monotonic() < settle:
                time.sleep(0.02)
    finally:
        for c in clients:
            c.close()
    # Once they are released the relay serves again.
    deadline = time.monotonic() + 60
    while True:
        try:
            if tcp_round_trip(port) == b"ping over tcp\n":
                break
        except OSError:
            pass
        if time.monotonic() >= deadline:
            pytest.fail("the relay did not recover: " + state_of(server, limit))
        time.sleep(0.2)
    assert server.proc.poll() is None
    # The stop needs no spare descriptor, but the sanitizer builds' runtime does (it probes memory
    # through a pipe when it checks an object's type), and connections the clients left in the
    # backlog may still hold the process at its limit for a moment.
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
    assert server.stop() == 0, server.stderr[-4000:]
