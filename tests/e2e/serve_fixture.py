"""Starting `zel-gate serve` for end-to-end tests: a fresh data directory (optionally seeded with
a given configuration document by zg-seed-data-dir), free loopback ports, the banner read from
standard output, and a stop that always happens. Used through the `serve` and `seed_data_dir`
fixtures of conftest.py."""
import fcntl
import json
import os
import random
import select
import signal
import socket
import subprocess
import time

BANNER_END = "  Stop:   Ctrl+C\n\n"


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


_handed_out = set()
# Test processes run side by side (ctest -j) and each draws ports at random: a port one process's
# server releases between two starts could be drawn by another. A port is therefore reserved across
# processes by an exclusive lock on a file named after it, held until this process exits.
_RESERVATIONS = os.path.join(os.environ.get("TMPDIR", "/tmp"), "zel-gate-test-ports")
_reserved = []


def _reserve(port):
    os.makedirs(_RESERVATIONS, exist_ok=True)
    fd = os.open(os.path.join(_RESERVATIONS, str(port)), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _reserved.append(fd)
    return True


def free_port(host="127.0.0.1", kind=socket.SOCK_STREAM):
    """A port nothing is bound to now, for a server a test starts next. It is drawn below the
    kernel's ephemeral range: a port the kernel handed out (bind to 0, then close) can be taken as
    the source port of any test's outgoing connection before the server binds it."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    low, high = _ephemeral_range()
    first, last = (10000, low - 1) if low > 11000 else (high + 1, 65535)
    if last - first < 1000:
        # The ephemeral range leaves no room of its own: the kernel's choice is all there is.
        with socket.socket(family, kind) as s:
            s.bind((host, 0))
            return s.getsockname()[1]
    for _ in range(200):
        port = random.randint(first, last)
        if port in _handed_out or not _reserve(port):
            continue
        _handed_out.add(port)
        with socket.socket(family, kind) as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
        return port
    raise RuntimeError(f"no free port found between {first} and {last}")


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZEL_GATE_")}
    env["NO_COLOR"] = "1"
    if extra:
        env.update(extra)
    return env


def seed(seed_bin, data_dir, document):
    """Creates data_dir with a store holding `document` (a dict or JSON text) at revision 0."""
    text = document if isinstance(document, str) else json.dumps(document)
    path = f"{data_dir}.seed.json"
    with open(path, "w") as f:
        f.write(text)
    done = subprocess.run([seed_bin, str(data_dir), path], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise RuntimeError(f"seeding {data_dir} failed: {done.stderr}")


class Serve:
    """One running `zel-gate serve`. `banner` holds what it printed up to the end of the banner."""

    def __init__(self, binary, data_dir, cwd, proxy_port=None, admin_port=None, demo_port=None, demo=False,
                 args=(), env=None, admin_flag=True, update_check_interval="0"):
        self.proxy_port = proxy_port or free_port()
        self.admin_port = admin_port or free_port()
        self.demo_port = demo_port or (free_port() if demo else None)
        self.data_dir = data_dir
        # Without admin_flag the administration address is not fixed on the command line, so the
        # stored document's own address applies.
        command = [binary, "--data-dir", str(data_dir)]
        if admin_flag:
            command += ["--admin-listen", f"127.0.0.1:{self.admin_port}"]
        command += ["serve", "--proxy-listen", f"127.0.0.1:{self.proxy_port}"]
        # Release checks are off unless a test asks for them (None: the built-in interval).
        if update_check_interval is not None:
            command += ["--update-check-interval-secs", str(update_check_interval)]
        if demo:
            command += ["--demo", "--demo-listen", f"127.0.0.1:{self.demo_port}"]
        command += list(args)
        self.proc = subprocess.Popen(command, cwd=cwd, env=clean_env(env), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.banner = ""
        self.stderr = ""
        self.returncode = None

    def proxy(self, path="/"):
        return f"http://127.0.0.1:{self.proxy_port}{path}"

    def admin(self, path="/"):
        return f"http://127.0.0.1:{self.admin_port}{path}"

    def demo(self, path="/"):
        return f"http://127.0.0.1:{self.demo_port}{path}"

    def wait_banner(self, timeout=60):
        """Reads standard output until the banner is complete; False when the process ended first.
        The sanitizer build on a loaded machine can take tens of seconds to load start-up data
        (GeoIP tables, certificates), so the wait is generous: a start that hangs still fails."""
        out = b""
        deadline = time.monotonic() + timeout
        while not out.decode(errors="replace").endswith(BANNER_END):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no banner within {timeout}s; got {out!r}")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                self.banner = out.decode(errors="replace")
                return False
            out += chunk
        self.banner = out.decode(errors="replace")
        return True

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Sends `sig` (when still running) and waits; answers the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.wait(timeout)
        return self.returncode

    def wait(self, timeout=30):
        out, err = self.proc.communicate(timeout=timeout)
        self.banner += out.decode(errors="replace")
        self.stderr += err.decode(errors="replace")
        self.returncode = self.proc.returncode
        return self.returncode
