"""Shared fixtures of the end-to-end tests: the binary under test, free loopback ports,
temporary data directories and a running server that is always stopped."""
import os
import socket
import subprocess

import pytest


@pytest.fixture(scope="session")
def zel_gate_bin():
    path = os.environ.get("ZEL_GATE_BIN")
    if not path or not os.path.exists(path):
        pytest.fail("ZEL_GATE_BIN must name the built zel-gate binary")
    return path


def free_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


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
