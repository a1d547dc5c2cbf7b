"""A raw HTTP/2 client for the end-to-end tests: frames built with hyperframe and HPACK blocks with
hpack, so tests can send what a well-behaved client never would and read exactly what the server
answers, frame by frame."""
import fcntl
import select
import socket
import ssl
import struct
import termios
import time

import hpack
from hyperframe.frame import (
    ContinuationFrame, DataFrame, ExtensionFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
    RstStreamFrame, SettingsFrame, WindowUpdateFrame,
)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

NO_ERROR = 0x0
PROTOCOL_ERROR = 0x1
INTERNAL_ERROR = 0x2
FLOW_CONTROL_ERROR = 0x3
STREAM_CLOSED = 0x5
FRAME_SIZE_ERROR = 0x6
REFUSED_STREAM = 0x7
COMPRESSION_ERROR = 0x9
ENHANCE_YOUR_CALM = 0xB


def raw_frame(ftype, flags, stream_id, payload):
    """Bytes of a frame with any type, flags and payload (no validation)."""
    length = len(payload)
    return struct.pack(">BHBBI", length >> 16, length & 0xFFFF, ftype, flags, stream_id & 0x7FFFFFFF) + payload


def request_headers(path="/", method="GET", authority="localhost", scheme="http", extra=()):
    return [(":method", method), (":scheme", scheme), (":authority", authority), (":path", path), *extra]


class H2Client:
    """One HTTP/2 connection over a socket (cleartext or TLS)."""

    def __init__(self, port, tls_context=None, timeout=10, preface=True, settings=None, host="127.0.0.1"):
        raw = socket.create_connection((host, port), timeout=timeout)
        if tls_context is not None:
            tls_context.set_alpn_protocols(["h2"])
            raw = tls_context.wrap_socket(raw, server_hostname="localhost")
            assert raw.selected_alpn_protocol() == "h2"
        self.sock = raw
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.decoder.max_allowed_table_size = 65536
        self.buffer = b""
        self.statuses = {}
        self.bodies = {}
        if preface:
            self.sock.sendall(PREFACE + SettingsFrame(0, settings=settings or {}).serialize())

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, *frames):
        self.sock.sendall(b"".join(f if isinstance(f, bytes) else f.serialize() for f in frames))

    def block(self, headers):
        return self.encoder.encode(headers)

    def headers(self, stream_id, headers, end_stream=True):
        flags = ["END_HEADERS"] + (["END_STREAM"] if end_stream else [])
        return HeadersFrame(stream_id, self.block(headers), flags=flags)

    def request(self, stream_id, path="/", end_stream=True, **kwargs):
        self.send(self.headers(stream_id, request_headers(path, **kwargs), end_stream))

    def read_frame(self, timeout=10):
        """The next frame, or None when the connection closed."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buffer) >= 9:
                length = int.from_bytes(self.buffer[:3], "big")
                if len(self.buffer) >= 9 + length:
                    head, body = self.buffer[:9], self.buffer[9:9 + length]
                    self.buffer = self.buffer[9 + length:]
                    frame, length = Frame.parse_frame_header(memoryview(head))
                    frame.parse_body(memoryview(body))
                    if isinstance(frame, HeadersFrame) or isinstance(frame, ContinuationFrame):
                        frame.decoded = self.decoder.decode(bytes(frame.data)) if "END_HEADERS" in frame.flags else None
                    return frame
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame from the server")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                chunk = b""
            if not chunk:
                return None
            self.buffer += chunk

    def frames_until(self, predicate, timeout=10, ack_settings=True):
        """Frames up to and including the first one for which predicate is true (or the close)."""
        out = []
        deadline = time.monotonic() + timeout
        while True:
            frame = self.read_frame(max(0.01, deadline - time.monotonic()))
            out.append(frame)
            if frame is None or predicate(frame):
                return out
            if ack_settings and isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
                self.send(SettingsFrame(0, flags=["ACK"]))

    def outcome(self, timeout=10):
        """What the server does next: ("goaway", code), ("rst", stream, code), ("response",
        stream, status, body), ("ping", data) or ("closed",)."""
        statuses = self.statuses
        bodies = self.bodies
        while True:
            frame = self.read_frame(timeout)
            if frame is None:
                return ("closed",)
            if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
                self.send(SettingsFrame(0, flags=["ACK"]))
            elif isinstance(frame, GoAwayFrame):
                return ("goaway", frame.error_code)
            elif isinstance(frame, RstStreamFrame):
                return ("rst", frame.stream_id, frame.error_code)
            elif isinstance(frame, PingFrame) and "ACK" in frame.flags:
                return ("ping", bytes(frame.opaque_data))
            elif isinstance(frame, HeadersFrame) and frame.decoded is not None:
                fields = dict((k.decode() if isinstance(k, bytes) else k, v) for k, v in frame.decoded)
                if ":status" in fields:
                    statuses[frame.stream_id] = int(fields[":status"])
                    bodies[frame.stream_id] = b""
                if "END_STREAM" in frame.flags:
                    return ("response", frame.stream_id, statuses[frame.stream_id], bodies[frame.stream_id])
            elif isinstance(frame, DataFrame):
                bodies[frame.stream_id] = bodies.get(frame.stream_id, b"") + bytes(frame.data)
                if frame.flow_controlled_length:
                    self.send(WindowUpdateFrame(0, window_increment=frame.flow_controlled_length),
                              WindowUpdateFrame(frame.stream_id, window_increment=frame.flow_controlled_length))
                if "END_STREAM" in frame.flags:
                    return ("response", frame.stream_id, statuses[frame.stream_id], bodies[frame.stream_id])


def queued_bytes(sock):
    """Bytes waiting in the socket's receive queue."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]


def flood_without_reading(port, frames, stop, tls_context=None, opening=b"", budget=512 * 1024 * 1024):
    """Sends the preface, an empty SETTINGS and `opening`, then `frames` (bytes) over and over as
    fast as the server takes them, never reading a byte, until the server cuts the connection or
    `stop` (a threading.Event) is set; after `budget` bytes it only holds the connection open.
    Answers "cut" (the server closed or reset it) or "stopped"."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock = raw
    if tls_context is not None:
        tls_context.set_alpn_protocols(["h2"])
        sock = tls_context.wrap_socket(raw, server_hostname="localhost")
    try:
        sock.sendall(PREFACE + SettingsFrame(0).serialize() + opening)
        if opening:
            # The flood begins once the server's answers fill the client's receive buffer.
            deadline = time.monotonic() + 10
            while queued_bytes(sock) < 4096 and time.monotonic() < deadline:
                time.sleep(0.01)
        sock.setblocking(False)
        sent, pending = 0, b""
        while not stop.is_set():
            if sent >= budget:
                stop.wait(0.1)
                continue
            pending = pending or frames
            try:
                n = sock.send(pending)
            except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                select.select([], [sock], [], 0.2)
                continue
            except OSError:
                return "cut"
            sent += n
            pending = pending[n:]
        return "stopped"
    finally:
        sock.close()


__all__ = [
    "ContinuationFrame", "DataFrame", "ExtensionFrame", "GoAwayFrame", "H2Client", "HeadersFrame", "PingFrame",
    "RstStreamFrame", "SettingsFrame", "WindowUpdateFrame", "flood_without_reading", "raw_frame", "request_headers",
]
