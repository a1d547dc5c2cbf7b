"""One HTTP/1.1 exchange over a raw socket, for requests no client library would send."""
import socket


def http1(port, request, timeout=10):
    """Sends the request text; answers (the response head as text, the body its Content-Length gives)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(rest) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
        return head.decode(), rest


def request_heads(conn):
    """Yields each request head (bytes, without the blank line) a keep-alive client sends on conn,
    until it closes. Bodies are not read: for backends that serve GET and HEAD only."""
    buffer = b""
    while True:
        while b"\r\n\r\n" not in buffer:
            data = conn.recv(65536)
            if not data:
                return
            buffer += data
        request, buffer = buffer.split(b"\r\n\r\n", 1)
        yield request
