"""Shared fixtures of the end-to-end tests: the binary under test, free loopback ports,
temporary data directories and a running server that is always stopped."""
import os
import subprocess

import pytest


@pytest.fixture(scope="session")
def zel_gate_bin():
    path = os.environ.get("ZEL_GATE_BIN")
    if not path or not os.path.exists(path):
        pytest.fail("ZEL_GATE_BIN must name the built zel-gate binary")
    return path


@pytest.fixture
def run_cli(zel_gate_bin, tmp_path):
    """Runs zel-gate with the given arguments and a clean environment; returns the completed process."""

    def run(*args, env=None, timeout=30, input=None):
        base_env = {k: v for k, v in os.environ.items() if not k.startswith("ZEL_GATE_")}
        base_env["NO_COLOR"] = "1"
        if env:
            base_env.update(env)
        return subprocess.run(
            [zel_gate_bin, *args],
            cwd=tmp_path,
            env=base_env,
            input=input,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run


@pytest.fixture(scope="session")
def seed_bin():
    path = os.environ.get("ZG_SEED_BIN")
    if not path or not os.path.exists(path):
        pytest.fail("ZG_SEED_BIN must name the built zg-seed-data-dir binary")
    return path


@pytest.fixture
def seed_data_dir(seed_bin, tmp_path):
    """seed_data_dir(document, name="data") -> path of a fresh data directory holding `document`."""
    from serve_fixture import seed

    def make(document, name="data"):
        path = tmp_path / name
        seed(seed_bin, path, document)
        return path

    return make


@pytest.fixture
def serve(zel_gate_bin, tmp_path):
    """serve(data_dir=None, demo=False, args=(), wait=True, ...) -> a running serve_fixture.Serve
    on free loopback ports (data_dir defaults to a fresh tmp_path/"data"); every server still
    running at the end of the test is stopped."""
    from serve_fixture import Serve

    started = []

    def start(data_dir=None, wait=True, **kwargs):
        server = Serve(zel_gate_bin, data_dir or (tmp_path / "data"), cwd=tmp_path, **kwargs)
        started.append(server)
        if wait and not server.wait_banner():
            server.wait()
            pytest.fail(f"serve ended during start-up: {server.stderr}")
        return server

    yield start
    for server in started:
        if server.proc.poll() is None:
            server.stop()


@pytest.fixture(scope="session")
def test_server_bin():
    path = os.environ.get("ZG_TEST_SERVER_BIN")
    if not path or not os.path.exists(path):
        pytest.fail("ZG_TEST_SERVER_BIN must name the built zg-test-server binary")
    return path


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    """A self-signed ECDSA P-256 pair for "localhost" and 127.0.0.1."""
    d = tmp_path_factory.mktemp("tls")
    cert, key = d / "server.pem", d / "server.key"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-days", "2",
         "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True, timeout=30,
    )
    os.chmod(key, 0o600)
    return cert, key


# The `browser` fixture of the panel tests (chromium driven by playwright-core).
from browser_fixture import browser  # noqa: E402,F401
