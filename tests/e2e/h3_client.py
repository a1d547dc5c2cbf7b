"""HTTP/3 requests with gtlsclient (Debian's ngtcp2-client): runs one client process and reads what
happened from its standard-error log, since it exits 0 whatever the outcome. Response bodies are
saved with --download and read back."""
import os
import re
import shutil
import subprocess
import tempfile
import urllib.parse

import pytest

_FIELD = re.compile(r"^http: stream 0x([0-9a-f]+) \[([^:\]]*|:[^:\]]*): (.*)\]$")
_BODY = re.compile(r"^http: stream 0x([0-9a-f]+) body (\d+) bytes$")
_CLOSED = re.compile(r"^HTTP stream (\d+) closed with error code (\d+)$")
_RESET = re.compile(r"frm rx \d+ 1RTT RESET_STREAM\(0x04\) id=0x([0-9a-f]+) app_error_code=\S*\(0x([0-9a-f]+)\)")
_CLOSE = re.compile(r"frm rx \d+ \S+ CONNECTION_CLOSE\(0x1[cd]\) error_code=\S*\(0x([0-9a-f]+)\)")
_DUMP = re.compile(r"^[0-9a-f]{8}  ((?:[0-9a-f]{2} {1,2})+)")


def gtlsclient():
    path = shutil.which("gtlsclient")
    if path is None:
        if os.environ.get("CI") == "true":
            pytest.fail("gtlsclient (ngtcp2-client) is required")
        pytest.skip("gtlsclient (ngtcp2-client) is not installed")
    return path


class Stream:
    def __init__(self, stream_id):
        self.id = stream_id
        self.headers = []
        self.trailers = []
        self.body_bytes = 0
        self.body = None
        self.close_code = None
        self.reset_code = None
        self._in_trailers = False

    @property
    def status(self):
        for name, value in self.headers:
            if name == ":status":
                return int(value)
        return None

    def header(self, name):
        for n, v in self.headers:
            if n == name:
                return v
        return None


class Result:
    def __init__(self, stderr):
        self.log = stderr
        self.streams = {}
        self.connection_close = None
        self.retried = "type=Retry" in stderr and "pkt rx" in stderr
        self.handshake = "QUIC handshake has completed" in stderr
        alpn = re.search(r"^Negotiated ALPN is (\S+)$", stderr, re.M)
        self.alpn = alpn.group(1) if alpn else None
        for line in stderr.splitlines():
            if m := _FIELD.match(line):
                st = self._stream(int(m.group(1), 16))
                (st.trailers if st._in_trailers else st.headers).append((m.group(2), m.group(3)))
            elif line.startswith("http: stream 0x") and "trailers started" in line:
                self._stream(int(line.split()[2], 16))._in_trailers = True
            elif m := _BODY.match(line):
                self._stream(int(m.group(1), 16)).body_bytes += int(m.group(2))
            elif m := _CLOSED.match(line):
                self._stream(int(m.group(1))).close_code = int(m.group(2))
            elif m := _RESET.search(line):
                self._stream(int(m.group(1), 16)).reset_code = int(m.group(2), 16)
            elif m := _CLOSE.search(line):
                if self.connection_close is None:
                    self.connection_close = int(m.group(1), 16)

    def _stream(self, stream_id):
        return self.streams.setdefault(stream_id, Stream(stream_id))

    def responses(self):
        return [self.streams[k] for k in sorted(self.streams) if self.streams[k].status is not None]


def command_line(port, uris, host="127.0.0.1", exit_on_close=True, extra=()):
    """The gtlsclient command for `uris` without downloads (for clients run in the background); the
    log counts the body bytes of each stream."""
    command = [gtlsclient(), "--timeout=15s", "--no-quic-dump"]
    if exit_on_close:
        command.append("--exit-on-all-streams-close")
    return command + list(extra) + [host, str(port)] + list(uris)


def request(port, *uris, host="127.0.0.1", method=None, data=None, streams=None, extra=(), timeout=30,
            exit_on_close=True):
    """Runs gtlsclient against 127.0.0.1:port for `uris` (full https URLs) and returns a Result.
    Bodies saved under their path's last component are attached to the streams in order."""
    with tempfile.TemporaryDirectory() as downloads:
        command = [gtlsclient(), "--timeout=15s", "--no-quic-dump", "--no-http-dump", f"--download={downloads}"]
        if exit_on_close:
            command.append("--exit-on-all-streams-close")
        if method:
            command += ["-m", method]
        if streams:
            command += ["-n", str(streams)]
        data_path = None
        if data is not None:
            data_path = os.path.join(downloads, ".request-body")
            with open(data_path, "wb") as f:
                f.write(data)
            command += ["-d", data_path]
        command += list(extra) + [host, str(port)] + list(uris)
        done = subprocess.run(command, capture_output=True, timeout=timeout)
        result = Result(done.stderr.decode(errors="replace"))
        for st, uri in zip(result.responses(), uris):
            name = urllib.parse.urlsplit(uri).path.rsplit("/", 1)[-1] or "index.html"
            path = os.path.join(downloads, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    st.body = f.read()
        return result


def server_handshake(port, uri, host="127.0.0.1"):
    """The server's handshake messages (its certificate among them) as gtlsclient dumps the
    Handshake-level CRYPTO data it received, for one request to `uri`. gtlsclient sends its
    <HOST> as the server name, and "localhost" when that is an address (it ignores --sni)."""
    command = [gtlsclient(), "--timeout=15s", "--exit-on-all-streams-close", "--no-http-dump", host, str(port), uri]
    log = subprocess.run(command, capture_output=True, timeout=30).stderr.decode(errors="replace")
    out = bytearray()
    taking = False
    for line in log.splitlines():
        if line == "Ordered CRYPTO data in Handshake crypto level":
            taking = True
        elif taking and (m := _DUMP.match(line)):
            out += bytes.fromhex(m.group(1).replace(" ", ""))
        else:
            taking = False
    return bytes(out)
