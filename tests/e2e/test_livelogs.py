"""`zel-gate --livelogs` against a running `zel-gate serve --demo`: the console runs in a
pseudo-terminal (keys written to its master side, real resizes and Ctrl-C) or with pipes, and the
test reads what it prints with bounded waits: the banner and backlog, the local filters on live
traffic, `show` and `clear`, its session in the store, reconnection across a server restart, a
deleted session, the viewer limit and a password reset, a stopped terminal under load, and
standard input that is a pipe."""
import copy
import fcntl
import json
import os
import pty
import re
import select
import signal
import sqlite3
import struct
import subprocess
import termios
import threading
import time

import httpx
import pytest

from serve_fixture import Serve, clean_env, free_port
from test_admin_auth import PASSWORD, create_admin, sign_in, write_headers

BANNER = ("ZelGate live logs 0.23.3 - all vhosts. Type 'help' for interactive filters; Ctrl-C or 'quit' "
          "exits.\n")
# The main line of an entry: time, id, transport, method, host and path, status.
# A line printed right after a prompt begins on the prompt's line.
LINE = re.compile(r"\d\d:\d\d:\d\d\.\d{3}Z #(\d+)\s+\S+\s+(\S+)\s+(\S+) -> (\d+)\s+\d+ms  vhost=")
# How much the console's memory may grow over what it took at start, whatever went through it
# (under ASan with a small quarantine).
RSS_GROWTH_KB = 64 * 1024
CONSOLE_ENV = {"ASAN_OPTIONS": "quarantine_size_mb=16:detect_leaks=0"}


def sessions(data_dir, kind="cli"):
    db = sqlite3.connect(os.path.join(data_dir, "config.sqlite3"), timeout=10)
    try:
        return [row[0] for row in db.execute("SELECT token_hash FROM admin_sessions WHERE kind = ?", (kind,))]
    finally:
        db.close()


def delete_sessions(data_dir, kind="cli"):
    db = sqlite3.connect(os.path.join(data_dir, "config.sqlite3"), timeout=10)
    try:
        db.execute("DELETE FROM admin_sessions WHERE kind = ?", (kind,))
        db.commit()
    finally:
        db.close()


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def paths_printed(text):
    """The host (without its port) and path of every printed entry, in order."""
    return [re.sub(r"^([^/]*):\d+/", r"\1/", m.group(3)) for m in LINE.finditer(text)]


class Console:
    """`zel-gate --livelogs` in a pseudo-terminal; `out` holds everything it printed so far
    (standard output and standard error share the terminal)."""

    def __init__(self, binary, server, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                env = clean_env(CONSOLE_ENV)
                os.execve(binary, [binary, "--data-dir", str(server.data_dir), "--admin-listen",
                                   f"127.0.0.1:{server.admin_port}", "--livelogs"], env)
            finally:
                os._exit(127)
        self.out = ""
        self.status = None
        # A carriage return at the end of a read, which may begin the next read's line end.
        self._held = b""

    def read(self, timeout=0.2):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.fd, 1 << 16)
        except OSError:
            return False
        if not chunk:
            return False
        chunk = self._held + chunk
        self._held = b"\r" if chunk.endswith(b"\r") else b""
        if self._held:
            chunk = chunk[:-1]
        self.out += chunk.decode(errors="replace").replace("\r\n", "\n")
        return True

    def wait_for(self, predicate, timeout=30, what=None):
        """Reads until predicate(out) holds; fails with the output otherwise."""
        if isinstance(predicate, str):
            text = predicate
            predicate = lambda out: text in out
            what = what or text
        deadline = time.monotonic() + timeout
        while not predicate(self.out):
            if time.monotonic() > deadline:
                pytest.fail(f"no {what!r} within {timeout}s; console printed:\n{self.out[-4000:]}")
            self.read()
        return self.out

    def mark(self):
        return len(self.out)

    def since(self, mark):
        return self.out[mark:]

    def type(self, line):
        os.write(self.fd, line.encode() + b"\n")

    def key(self, byte):
        os.write(self.fd, byte)

    def resize(self, rows, cols):
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    def wait(self, timeout=20):
        """Reads to the end and answers the exit status."""
        deadline = time.monotonic() + timeout
        while self.status is None:
            self.read(0.1)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                while self.read(0.05):
                    pass
                self.status = os.waitstatus_to_exitcode(status)
                break
            if time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                pytest.fail(f"console still running after {timeout}s:\n{self.out[-4000:]}")
        return self.status

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass
        os.close(self.fd)


@pytest.fixture
def console(zel_gate_bin, tmp_path):
    consoles = []

    def start(server):
        c = Console(zel_gate_bin, server, tmp_path)
        consoles.append(c)
        return c

    yield start
    for c in consoles:
        c.close()


@pytest.fixture
def demo(serve):
    """A serve --demo with an administrator."""
    server = serve(demo=True)
    with httpx.Client(timeout=20) as client:
        create_admin(server, client)
    return server


def get(server, path, host=None, method="GET"):
    headers = {"host": host} if host else {}
    return httpx.request(method, server.proxy(path), headers=headers, timeout=20)


def started(c):
    """Waits for the banner and the first prompt."""
    c.wait_for(BANNER + "> ")


def add_dead_vhost(server):
    """A vhost down.localhost whose backend refuses connections: its answers are errors."""
    with httpx.Client(timeout=20) as client:
        csrf = sign_in(server, client).json()["csrf_token"]
        envelope = client.get(server.admin("/api/config")).json()
        document = envelope["config"]
        down = copy.deepcopy(document["vhosts"][0])
        down["id"] = "down"
        down["frontend"]["hosts"] = ["down.localhost"]
        down["backends"] = [{"id": "down", "url": f"http://127.0.0.1:{free_port()}", "allow_private": True}]
        document["vhosts"].append(down)
        answer = client.put(server.admin("/api/config"), headers=write_headers(server, csrf),
                            json={"expected_revision": envelope["revision"], "config": document})
        assert answer.status_code == 200, answer.text
        client.post(server.admin("/api/auth/logout"), headers=write_headers(server, csrf))


def test_backlog_filters_show_clear_and_quit(demo, console):
    add_dead_vhost(demo)
    for i in range(30):
        assert get(demo, f"/before-{i}").status_code == 200
    c = console(demo)
    started(c)
    # The first backlog: the 25 newest, oldest first.
    c.wait_for(lambda out: "/before-29" in out, what="backlog")
    backlog = [p for p in paths_printed(c.out) if "/before-" in p]
    assert backlog == [f"127.0.0.1/before-{i}" for i in range(5, 30)]
    assert len(sessions(demo.data_dir)) == 1

    def quiet_then(expected_path, *requests):
        """Makes the requests in order; only the last may be printed."""
        mark = c.mark()
        for path, host, method in requests:
            get(demo, path, host, method)
        c.wait_for(lambda out: expected_path in out[mark:], what=expected_path)
        return paths_printed(c.since(mark))

    c.type("HOST down.localhost")
    c.wait_for("filters: host=down.localhost\n> ")
    assert quiet_then("/h2", ("/h1", None, "GET"), ("/h2", "down.localhost", "GET")) == ["down.localhost/h2"]
    c.type("reset")
    c.wait_for("filters cleared\nfilters: none\n> ")
    c.type("status 4xx")
    c.wait_for("filters: status=4xx\n> ")
    assert quiet_then("/cache-demo", ("/s1", None, "GET"), ("/cache-demo", None, "POST")) == ["127.0.0.1/cache-demo"]
    c.type("status")
    c.type("errors on")
    c.wait_for("filters: errors=on\n> ")
    assert quiet_then("/e2", ("/e1", None, "POST"), ("/e2", "down.localhost", "GET")) == ["down.localhost/e2"]
    assert "    upstream_error=" in c.out
    c.type("errors off")
    c.type("slow 2000")
    c.wait_for("filters: slow>=2000ms\n> ")
    assert quiet_then("/stream", ("/quick", None, "GET"), ("/stream", None, "GET")) == ["127.0.0.1/stream"]
    c.type("slow off")
    c.wait_for("filters: none\n> ")

    entry_id = next(int(m.group(1)) for m in LINE.finditer(c.out) if m.group(3).endswith("/stream"))
    mark = c.mark()
    c.type(f"show {entry_id}")
    shown = c.wait_for(lambda out: '"websocket_phase": null\n}\n> ' in out[mark:], what="shown entry")[mark:]
    assert f'  "id": {entry_id},\n' in shown
    assert '  "path": "/stream",\n' in shown
    assert '  "vhost": "demo",\n' in shown
    c.type("show 999999")
    c.wait_for("request #999999 is no longer in the local live-log window\n> ")
    c.type("bogus")
    c.wait_for("command error: unknown live-log command 'bogus' (type help)\n")
    mark = c.mark()
    c.type("clear")
    c.wait_for(lambda out: "\x1b[2J\x1b[H> " in out[mark:], what="clear")
    # Nothing but clear writes control bytes.
    assert "\x1b" not in c.out.replace("\x1b[2J\x1b[H", "")
    c.type("quit")
    assert c.wait() == 0
    assert sessions(demo.data_dir) == []


# The backlog follows the banner at once, and a live entry its request. One second is the goal;
# the bound leaves room for a loaded sanitizer build and still fails a console that waits for the
# stream's first keep-alive (five seconds) before it shows anything.
PROMPT_BOUND = 3


def test_backlog_and_live_entries_show_at_once(demo, console):
    assert get(demo, "/before-banner").status_code == 200
    c = console(demo)
    started(c)
    c.wait_for(lambda out: "/before-banner" in out, timeout=PROMPT_BOUND, what="backlog")
    # Nothing was pending when the stream opened: the live entry has only its own way to go.
    time.sleep(0.2)
    mark = c.mark()
    asked = time.monotonic()
    assert get(demo, "/live-entry").status_code == 200
    c.wait_for(lambda out: "/live-entry" in out[mark:], timeout=PROMPT_BOUND, what="live entry")
    assert time.monotonic() - asked < PROMPT_BOUND
    c.key(b"\x03")
    assert c.wait() == 0


def test_long_request_overtaken_by_a_quick_one(demo, console):
    c = console(demo)
    started(c)
    slow = threading.Thread(target=get, args=(demo, "/stream"))
    slow.start()
    time.sleep(0.5)
    get(demo, "/quick-after")
    slow.join()
    c.wait_for(lambda out: "/stream" in out and "/quick-after" in out, what="both entries")
    printed = paths_printed(c.out)
    assert printed.index("127.0.0.1/quick-after") < printed.index("127.0.0.1/stream")
    c.key(b"\x03")
    assert c.wait() == 0


def test_server_restart(demo, console, zel_gate_bin, tmp_path):
    c = console(demo)
    started(c)
    for i in range(3):
        get(demo, f"/first-{i}")
    c.wait_for("/first-2")
    assert demo.stop() == 0
    c.wait_for("live-log stream", what="a notice of the lost stream")
    again = Serve(zel_gate_bin, demo.data_dir, cwd=tmp_path, proxy_port=demo.proxy_port,
                  admin_port=demo.admin_port, demo_port=demo.demo_port, demo=True)
    try:
        assert again.wait_banner(), again.stderr
        # The new process counts request ids from 1 again.
        for i in range(3):
            get(again, f"/second-{i}")
        c.wait_for("/second-2", timeout=30)
        time.sleep(1.5)
        printed = paths_printed(c.out)
        for path in [f"127.0.0.1/first-{i}" for i in range(3)] + [f"127.0.0.1/second-{i}" for i in range(3)]:
            assert printed.count(path) == 1, (path, c.out)
        ids = [int(m.group(1)) for m in LINE.finditer(c.out) if "/second-" in m.group(3)]
        assert ids == sorted(ids) and ids[0] <= 3, ids
        c.key(b"\x03")
        assert c.wait() == 0
    finally:
        again.stop()


def test_sessions_renewal_viewer_limit_and_password_reset(demo, console, run_cli):
    c = console(demo)
    started(c)
    # Enough entries that the later backlog of 1,024 is far beyond the other calls' answer limit.
    def bulk():
        with httpx.Client(timeout=20) as client:
            for i in range(2000):
                client.get(demo.proxy(f"/bulk-{i}"))

    sender = threading.Thread(target=bulk)
    sender.start()
    c.wait_for("/bulk-1999", timeout=120)
    sender.join()
    first = sessions(demo.data_dir)
    assert len(first) == 1
    delete_sessions(demo.data_dir)
    c.wait_for("live-log stream returned 401 Unauthorized; reconnecting\n", timeout=30)
    # Requests made while the console is cut off come from the backlog.
    for i in range(5):
        get(demo, f"/cut-{i}")
    c.wait_for("/cut-4", timeout=30)
    time.sleep(1)
    renewed = sessions(demo.data_dir)
    assert len(renewed) == 1 and renewed != first
    printed = paths_printed(c.out)
    assert len(printed) == len(set(printed)), "an entry was printed twice"
    assert all(f"127.0.0.1/cut-{i}" in printed for i in range(5))

    # All eight viewer permits held elsewhere: the console waits with the same session.
    with httpx.Client(timeout=20) as client:
        sign_in(demo, client)
        c.key(b"\x03")
        assert c.wait() == 0
        assert sessions(demo.data_dir) == []
        streams = []
        try:
            # The console's own stream ends when the server finds its session gone (it checks every
            # second), so that stream's permit may be held a moment longer than the console runs.
            for _ in range(8):
                deadline = time.monotonic() + 30
                while True:
                    stream = client.stream("GET", demo.admin("/api/live-logs"))
                    response = stream.__enter__()
                    if response.status_code != 429 or time.monotonic() > deadline:
                        break
                    stream.__exit__(None, None, None)
                    time.sleep(0.2)
                assert response.status_code == 200
                streams.append(stream)
            waiting = console(demo)
            started(waiting)
            waiting.wait_for(lambda out: out.count("live-log stream returned 429 Too Many Requests; reconnecting\n") >= 2,
                             what="429 notices")
            assert len(sessions(demo.data_dir)) == 1
            streams.pop().__exit__(None, None, None)
            deadline = time.monotonic() + 20
            while "/admitted" not in waiting.out:
                assert time.monotonic() < deadline, waiting.out[-2000:]
                get(demo, "/admitted")
                for _ in range(5):
                    waiting.read(0.1)
            assert len(sessions(demo.data_dir)) == 1
        finally:
            for stream in streams:
                stream.__exit__(None, None, None)

    # A password reset revokes every session: the console stops at its next renewal.
    reset = run_cli("--data-dir", str(demo.data_dir), "admin", "reset-password", "--password-stdin",
                    input="another long passphrase\n")
    assert reset.returncode == 0, reset.stderr
    assert waiting.wait(timeout=40) == 1
    assert waiting.out.endswith("Error: administrator credentials changed; --livelogs stopped\n"), waiting.out[-2000:]


def test_resizes_leave_the_console_working(demo, console):
    c = console(demo)
    started(c)
    for i in range(20):
        c.resize(20 + i, 60 + i)
        get(demo, f"/resize-{i}")
    c.wait_for("/resize-19")
    c.type("filters")
    c.wait_for("filters: none\n> ")
    c.key(b"\x03")
    assert c.wait() == 0


def test_stopped_terminal_under_load(demo, console):
    c = console(demo)
    started(c)
    c.type("filters")
    c.wait_for("filters: none\n> ")
    baseline = rss_kb(c.pid)
    c.key(b"\x13")  # Ctrl-S: the terminal stops taking output
    time.sleep(0.2)
    wrk = subprocess.run(["wrk", "-t", "2", "-c", "8", "-d", "4s", demo.proxy("/wrk")], capture_output=True,
                         text=True, timeout=60)
    assert wrk.returncode == 0, wrk.stderr
    total = int(re.search(r"(\d+) requests in", wrk.stdout).group(1))
    assert total > 0
    time.sleep(1)
    c.key(b"\x11")  # Ctrl-Q

    def accounted(out):
        printed = sum(1 for p in paths_printed(out) if p.endswith("/wrk"))
        lagged = sum(int(n) for n in re.findall(r"\*\*\* live-log receiver lagged: (\d+) entries", out))
        return printed + lagged >= total

    c.wait_for(accounted, timeout=120, what=f"{total} entries printed or counted as lagged")
    assert rss_kb(c.pid) - baseline < RSS_GROWTH_KB, (baseline, rss_kb(c.pid))
    c.key(b"\x03")
    assert c.wait() == 0


def test_standard_input_a_pipe(demo, zel_gate_bin, tmp_path):
    yes = subprocess.Popen(["yes", "help"], stdout=subprocess.PIPE)
    proc = subprocess.Popen([zel_gate_bin, "--data-dir", str(demo.data_dir), "--admin-listen",
                             f"127.0.0.1:{demo.admin_port}", "--livelogs"], cwd=tmp_path,
                            env=clean_env(CONSOLE_ENV), stdin=yes.stdout, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    yes.stdout.close()
    head = bytearray()  # the first 8 KiB printed
    tail = bytearray()  # the last 64 KiB
    found = []

    def drain(seconds, wanted=None):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 0.1)
            if not ready:
                continue
            chunk = os.read(proc.stdout.fileno(), 1 << 16)
            if not chunk:
                return
            head.extend(chunk[:max(0, 8192 - len(head))])
            tail.extend(chunk)
            if wanted and wanted in tail:
                found.append(bytes(tail))
                return
            del tail[:-65536]

    try:
        # Lines are handled once the stream is open (its head comes with the first keep-alive).
        deadline = time.monotonic() + 20
        while len(head) < 1000:
            assert time.monotonic() < deadline, bytes(head)
            drain(0.5)
        # No prompt: the help follows the banner at once.
        assert bytes(head).startswith(BANNER.encode() + b"Commands (plain values, no regex):\n")
        assert b"\n> " not in head
        baseline = rss_kb(proc.pid)
        peak = 0
        for _ in range(5):
            drain(1)
            peak = max(peak, rss_kb(proc.pid))
        assert peak - baseline < RSS_GROWTH_KB, (baseline, peak)
        yes.kill()
        yes.wait()
        # After the end of input the console goes on streaming.
        deadline = time.monotonic() + 30
        while not found:
            assert time.monotonic() < deadline, bytes(tail[-2000:])
            get(demo, "/after-input")
            drain(1, b"/after-input")
        assert b"\n> " not in found[0]
        proc.send_signal(signal.SIGINT)
        rest, err = proc.communicate(timeout=20)
        assert proc.returncode == 0, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if yes.poll() is None:
            yes.kill()
            yes.wait()


@pytest.mark.parametrize("address", ["0.0.0.0:9090", "[::ffff:127.0.0.1]:9090"])
def test_refused_address_touches_nothing(run_cli, tmp_path, address):
    done = run_cli("--data-dir", str(tmp_path / "data"), "--admin-listen", address, "--livelogs")
    assert (done.returncode, done.stderr) == (1, "Error: --livelogs requires the local loopback administration "
                                                 "listener\n")
    assert not (tmp_path / "data").exists()


def test_no_store(run_cli, tmp_path):
    done = run_cli("--data-dir", str(tmp_path / "data"), "--livelogs")
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "", "Error: database does not exist; start zel-gate serve first\n")
    assert not (tmp_path / "data").exists()  # a refusal creates nothing


def test_no_administrator(serve, console):
    server = serve(demo=True)
    c = console(server)
    assert c.wait() == 1
    assert c.out == "Error: create the administrator first\n"
    assert sessions(server.data_dir) == []
