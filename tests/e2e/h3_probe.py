"""Runs zg-h3probe (tools/h3probe), the tests' own HTTP/3 client for what gtlsclient cannot send,
and reads its JSON-lines report."""
import json
import os
import subprocess

import pytest


def probe_bin():
    path = os.environ.get("ZG_H3PROBE_BIN")
    if not path or not os.path.exists(path):
        pytest.fail("ZG_H3PROBE_BIN must name the built zg-h3probe binary")
    return path


class Report:
    def __init__(self, lines):
        self.events = [json.loads(line) for line in lines if line.startswith("{")]

    def of(self, kind):
        return [e for e in self.events if e["event"] == kind]

    @property
    def status(self):
        for e in self.of("headers"):
            for name, value in e["fields"]:
                if name == ":status":
                    return int(value)
        return None

    def fields(self, kind="headers"):
        return [tuple(f) for e in self.of(kind) for f in e["fields"]]

    def settings(self):
        return {e["id"]: e["value"] for e in self.of("settings")}

    def resets(self):
        return [e["code"] for e in self.of("reset")]

    def __repr__(self):
        return "\n".join(json.dumps(e) for e in self.events)


def command_line(port, path="/", method="GET", authority="localhost", headers=(), extra=(), timeout=10):
    """The zg-h3probe command for one request: the pseudo-header fields, then `headers` (name,
    value) in order."""
    command = [probe_bin(), "--port", str(port), "--timeout", str(timeout),
               "-H", f":method: {method}", "-H", ":scheme: https", "-H", f":authority: {authority}"]
    if path is not None:
        command += ["-H", f":path: {path}"]
    for name, value in headers:
        command += ["-H", f"{name}: {value}"]
    return command + list(extra)


def run(port, path="/", method="GET", authority="localhost", headers=(), extra=(), timeout=10):
    """One request, run to its end; the probe's report."""
    done = subprocess.run(command_line(port, path, method, authority, headers, extra, timeout), capture_output=True,
                          text=True, timeout=timeout + 20)
    assert done.returncode == 0, done.stderr
    return Report(done.stdout.splitlines())


class Background:
    """A probe left running while the test acts on the server; `finish()` waits for its report."""

    def __init__(self, *args, **kwargs):
        self.timeout = kwargs.get("timeout", 10)
        self.proc = subprocess.Popen(command_line(*args, **kwargs), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)

    def finish(self):
        out, err = self.proc.communicate(timeout=self.timeout + 20)
        assert self.proc.returncode == 0, err
        return Report(out.splitlines())

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
