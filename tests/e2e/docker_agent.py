"""A fake Docker agent for the end-to-end tests: a Python stdlib server on a free loopback port,
plain HTTP or TLS with a self-signed certificate of known SHA-256, answering GET /v1/inventory
with the inventory the test sets (and changes between polls). It records every request head and
can instead answer any status, stall before the head, trickle the body, send a body of
4 MiB + 1 bytes, or close the connection."""
import hashlib
import json
import os
import ssl
import subprocess
import threading
import time

from backend_peers import ThreadedListener

MAX_BODY = 4 * 1024 * 1024


def self_signed(directory, name="agent"):
    """A self-signed certificate and key for 127.0.0.1; answers (cert path, key path, SHA-256 hex)."""
    cert = os.path.join(directory, f"{name}.pem")
    key = os.path.join(directory, f"{name}.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=docker-agent",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=30)
    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return cert, key, hashlib.sha256(der).hexdigest()


def service(key, port, bind_ip="0.0.0.0", technical_name=None, private_port=80):
    return {"key": key, "technical_name": technical_name or key, "container_id": f"id-{key}",
            "container_name": f"{key}-1", "image": "example/app:1", "private_port": private_port,
            "protocol": "tcp", "bindings": [{"bind_ip": bind_ip, "public_port": port}]}


def inventory(services, public_ip="", certificate_sha256="", addresses=()):
    return {"agent_version": "test-1", "hostname": "docker-host", "public_ip": public_ip,
            "public_ip_source": "test", "certificate_sha256": certificate_sha256, "addresses": list(addresses),
            "observed_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "services": list(services)}


class Agent(ThreadedListener):
    """mode: "ok" (the inventory), ("status", code), "stall", "trickle", "oversize", "close", or
    ("body", bytes) for a raw 200 body."""

    def __init__(self, document=None, tls=None):
        self.document = document if document is not None else inventory([])
        self.mode = "ok"
        self.heads = []
        self.lock = threading.Lock()
        self.context = None
        if tls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(tls[0], tls[1])
        super().__init__()

    @property
    def endpoint(self):
        return f"{'https' if self.context else 'http'}://127.0.0.1:{self.port}"

    def set(self, document=None, mode=None):
        with self.lock:
            if document is not None:
                self.document = document
            if mode is not None:
                self.mode = mode

    def requests(self):
        with self.lock:
            return list(self.heads)

    def _serve(self, conn):
        conn.settimeout(20)
        try:
            if self.context:
                conn = self.context.wrap_socket(conn, server_side=True)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                head += chunk
            with self.lock:
                self.heads.append(head.split(b"\r\n\r\n", 1)[0].decode("latin-1"))
                mode, document = self.mode, self.document
            self._answer(conn, mode, document)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _answer(self, conn, mode, document):
        if mode == "close":
            return
        if mode == "stall":
            for _ in range(150):
                if self.stopped:
                    return
                time.sleep(0.1)
            return
        if isinstance(mode, tuple) and mode[0] == "status":
            body = b'{"error":"no"}'
            conn.sendall(f"HTTP/1.1 {mode[1]} X\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode()
                         + body)
            return
        if mode == "oversize":
            body = b" " * (MAX_BODY + 1)
        elif isinstance(mode, tuple) and mode[0] == "body":
            body = mode[1]
        else:
            body = json.dumps(document).encode()
        conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                     "Connection: close\r\n\r\n".encode())
        if mode == "trickle":
            for i in range(len(body)):
                if self.stopped:
                    return
                conn.sendall(body[i:i + 1])
                time.sleep(0.5)
            return
        conn.sendall(body)


if __name__ == "__main__":
    # Serves the inventory of the given services until killed: docker_agent.py KEY=PORT ...
    # (bench/reload/run). Prints the agent's endpoint as its first line.
    import sys
    agent = Agent(inventory([service(key, int(port)) for key, port in (a.split("=", 1) for a in sys.argv[1:])]))
    print(agent.endpoint, flush=True)
    threading.Event().wait()
