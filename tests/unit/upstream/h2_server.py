#!/usr/bin/python3
"""HTTP/2 backend for the client's tests: prior knowledge (h2c) or TLS with ALPN "h2".

Prints its port on the first line of standard output, then serves until killed. Every answer
carries the number of connections accepted so far in x-connections and echoes the request body
length in x-body-length; /trailers answers with a trailer; /slow answers after 2.5 seconds and
/pings at once, both with the number of PINGs received on the connection so far ("pings=N").
With --no-ping-ack PINGs are never acknowledged. Stops itself after 60 seconds.
"""
import argparse
import socket
import ssl
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.settings

connections = 0
lock = threading.Lock()
SLOW_SECONDS = 2.5


def serve(sock, connect_protocol, ack_pings):
    config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
    conn = h2.connection.H2Connection(config=config)
    if connect_protocol:
        conn.local_settings = h2.settings.Settings(
            client=False, initial_values={h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL: 1})
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    bodies = {}
    heads = {}
    delayed = []  # (due time, stream id)
    pings = [0]
    sock.settimeout(0.05)
    last_activity = time.time()
    while True:
        now = time.time()
        for item in [d for d in delayed if d[0] <= now]:
            delayed.remove(item)
            answer(conn, item[1], heads, bodies, pings[0])
        out = conn.data_to_send()
        if out:
            try:
                sock.sendall(out if ack_pings else without_ping_acks(out))
            except OSError:
                return
        try:
            data = sock.recv(65536)
        except socket.timeout:
            if not delayed and time.time() - last_activity > 10:
                return
            continue
        except OSError:
            return
        if not data:
            return
        last_activity = time.time()
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                heads[event.stream_id] = dict(event.headers)
                bodies[event.stream_id] = b""
                if head_is_connect(heads[event.stream_id]):
                    conn.send_headers(event.stream_id, [(":status", "200")])
            elif isinstance(event, h2.events.DataReceived):
                bodies[event.stream_id] += event.data
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.PingReceived):
                pings[0] += 1
            elif isinstance(event, h2.events.StreamEnded):
                head = heads.get(event.stream_id, {})
                if head_is_connect(head):
                    continue
                if head.get(":path") == "/slow":
                    delayed.append((time.time() + SLOW_SECONDS, event.stream_id))
                else:
                    answer(conn, event.stream_id, heads, bodies, pings[0])


def without_ping_acks(data):
    """The frames of data without PING acknowledgements."""
    kept = b""
    at = 0
    while at + 9 <= len(data):
        length = int.from_bytes(data[at:at + 3], "big")
        frame = data[at:at + 9 + length]
        if not (data[at + 3] == 0x6 and data[at + 4] & 0x1):
            kept += frame
        at += 9 + length
    return kept + data[at:]


def head_is_connect(head):
    return head.get(":method") == "CONNECT"


def answer(conn, stream_id, heads, bodies, pings):
    head = heads.get(stream_id, {})
    path = head.get(":path", "")
    body = ("path=" + path + " authority=" + head.get(":authority", "")).encode()
    if path in ("/slow", "/pings"):
        body = ("pings=%d" % pings).encode()
    with lock:
        count = connections
    headers = [(":status", "200"), ("x-connections", str(count)),
               ("x-body-length", str(len(bodies.get(stream_id, b""))))]
    if path == "/trailers":
        conn.send_headers(stream_id, headers)
        conn.send_data(stream_id, body)
        conn.send_headers(stream_id, [("x-checksum", "42")], end_stream=True)
    else:
        conn.send_headers(stream_id, headers + [("content-length", str(len(body)))])
        conn.send_data(stream_id, body, end_stream=True)


def main():
    global connections
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--connect-protocol", action="store_true")
    parser.add_argument("--no-ping-ack", action="store_true")
    args = parser.parse_args()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(1)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        context.set_alpn_protocols(["h2"])
    print(listener.getsockname()[1], flush=True)
    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            continue
        if context:
            try:
                sock = context.wrap_socket(sock, server_side=True)
            except (OSError, ssl.SSLError):
                continue
        with lock:
            connections += 1
        threading.Thread(target=serve, args=(sock, args.connect_protocol, not args.no_ping_ack), daemon=True).start()


if __name__ == "__main__":
    main()
