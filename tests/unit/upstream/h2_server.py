#!/usr/bin/python3
"""HTTP/2 backend for the client's tests: prior knowledge (h2c) or TLS with ALPN "h2".

Prints its port on the first line of standard output, then serves until killed. Every answer
carries the number of connections accepted so far in x-connections and echoes the request body
length in x-body-length; /trailers answers with a trailer. Stops itself after 60 seconds.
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


def serve(sock, connect_protocol):
    config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
    conn = h2.connection.H2Connection(config=config)
    if connect_protocol:
        conn.local_settings = h2.settings.Settings(
            client=False, initial_values={h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL: 1})
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    bodies = {}
    heads = {}
    sock.settimeout(10)
    while True:
        try:
            data = sock.recv(65536)
        except OSError:
            return
        if not data:
            return
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                heads[event.stream_id] = dict(event.headers)
                bodies[event.stream_id] = b""
                if head_is_connect(heads[event.stream_id]):
                    conn.send_headers(event.stream_id, [(":status", "200")])
            elif isinstance(event, h2.events.DataReceived):
                bodies[event.stream_id] += event.data
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                if not head_is_connect(heads.get(event.stream_id, {})):
                    answer(conn, event.stream_id, heads, bodies)
        sock.sendall(conn.data_to_send())


def head_is_connect(head):
    return head.get(":method") == "CONNECT"


def answer(conn, stream_id, heads, bodies):
    head = heads.get(stream_id, {})
    path = head.get(":path", "")
    body = ("path=" + path + " authority=" + head.get(":authority", "")).encode()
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
        threading.Thread(target=serve, args=(sock, args.connect_protocol), daemon=True).start()


if __name__ == "__main__":
    main()
