"""Certificate material and a TLS-serving `zel-gate serve` for the certificate endpoint tests:
openssl-made pairs (self-signed or signed by a small CA, with their chain), a data directory
seeded with a TLS listener, a vhost bound to the certificate "web" and an administrator, and
what `openssl s_client` sees on that listener."""
import json
import os
import sqlite3
import subprocess

import httpx

from serve_fixture import free_port

PASSWORD = "correct horse battery staple"


def openssl(*args, input=None):
    done = subprocess.run(["openssl", *args], capture_output=True, timeout=60, input=input)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done.stdout


class Pair:
    def __init__(self, cert_pem, key_pem, subject):
        self.cert_pem = cert_pem
        self.key_pem = key_pem
        self.subject = subject


def make_pair(workdir, name, dns_names, days=30, ca=None, key="ec"):
    """A new key and certificate for `dns_names` (CN=name); signed by `ca` (a Pair) with the CA
    appended as its chain, else self-signed."""
    workdir = str(workdir)
    key_path = os.path.join(workdir, f"{name}.key")
    cert_path = os.path.join(workdir, f"{name}.pem")
    if key == "ec":
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key_path)
    else:
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key_path)
    san = ",".join(f"DNS:{n}" for n in dns_names)
    if ca is None:
        args = ["req", "-x509", "-new", "-key", key_path, "-out", cert_path, "-subj", f"/CN={name}", "-days", str(days)]
        if san:
            args += ["-addext", f"subjectAltName={san}"]
        openssl(*args)
        chain = open(cert_path).read()
    else:
        csr = os.path.join(workdir, f"{name}.csr")
        openssl("req", "-new", "-key", key_path, "-out", csr, "-subj", f"/CN={name}")
        ext = os.path.join(workdir, f"{name}.ext")
        with open(ext, "w") as f:
            f.write(f"subjectAltName={san}\n" if san else "basicConstraints=CA:FALSE\n")
        ca_cert = os.path.join(workdir, f"{name}.ca.pem")
        ca_key = os.path.join(workdir, f"{name}.ca.key")
        with open(ca_cert, "w") as f:
            f.write(ca.cert_pem)
        with open(ca_key, "w") as f:
            f.write(ca.key_pem)
        openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", cert_path,
                "-days", str(days), "-extfile", ext)
        chain = open(cert_path).read() + ca.cert_pem
    return Pair(chain, open(key_path).read(), name)


def make_ca(workdir, name="Test CA"):
    workdir = str(workdir)
    key_path = os.path.join(workdir, "ca.key")
    cert_path = os.path.join(workdir, "ca.pem")
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key_path)
    openssl("req", "-x509", "-new", "-key", key_path, "-out", cert_path, "-subj", f"/CN={name}", "-days", "30",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return Pair(open(cert_path).read(), open(key_path).read(), name)


def served_subject(port, server_name):
    """The subject CN of the leaf the TLS listener presents for `server_name`."""
    shown = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", server_name],
                           input=b"", capture_output=True, timeout=30)
    assert b"BEGIN CERTIFICATE" in shown.stdout, shown.stderr.decode(errors="replace")
    subject = openssl("x509", "-noout", "-subject", "-nameopt", "RFC2253", input=shown.stdout).decode().strip()
    return subject.removeprefix("subject=").removeprefix("CN=")


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def init_admin(run_cli, data):
    done = run_cli("--data-dir", str(data), "admin", "init", "--username", "admin", "--password-stdin",
                   input=PASSWORD + "\n")
    assert done.returncode == 0, done.stderr


def write_headers(server, csrf, **extra):
    headers = {"origin": f"http://127.0.0.1:{server.admin_port}", "x-zelgate-request": "1",
               "content-type": "application/json", "x-csrf-token": csrf}
    headers.update(extra)
    return headers


class Site:
    """A running server with a TLS listener on `tls_port` serving site.test with the certificate
    "web" (files web.pem/web.key, subject `old`), and a signed-in administrator client."""

    def __init__(self, server, tls_port, old):
        self.server = server
        self.tls_port = tls_port
        self.old = old
        self.certs = server.data_dir / "certs"
        self.client = httpx.Client(timeout=60)
        answer = self.client.post(server.admin("/api/auth/login"), headers=write_headers(server, ""),
                                  json={"username": "admin", "password": PASSWORD})
        assert answer.status_code == 200, answer.text
        self.csrf = answer.json()["csrf_token"]

    def get(self, path):
        return self.client.get(self.server.admin(path))

    def post(self, path, body, **headers):
        content = body if isinstance(body, (str, bytes)) else json.dumps(body)
        return self.client.post(self.server.admin(path), headers=write_headers(self.server, self.csrf, **headers),
                                content=content)

    def put(self, path, body):
        return self.client.put(self.server.admin(path), headers=write_headers(self.server, self.csrf),
                               content=json.dumps(body))

    def delete(self, path):
        return self.client.delete(self.server.admin(path), headers=write_headers(self.server, self.csrf))

    def config(self):
        answer = self.get("/api/config")
        assert answer.status_code == 200, answer.text
        return answer.json()

    def record(self, certificate_id):
        records = self.config()["config"]["tls"]["certificates"]
        return next((r for r in records if r["id"] == certificate_id), None)

    def audit(self, action=None):
        db = sqlite3.connect(os.path.join(self.server.data_dir, "config.sqlite3"), timeout=10)
        try:
            rows = db.execute("SELECT actor, action, detail FROM admin_audit ORDER BY id").fetchall()
        finally:
            db.close()
        return [r for r in rows if action is None or r[1] == action]

    def served(self, server_name="site.test"):
        return served_subject(self.tls_port, server_name)

    def files(self):
        return sorted(p.name for p in self.certs.iterdir())


def site_document(tls_port, extra_certificates=(), administration=None):
    document = {
        "listeners": {"endpoints": [{"id": "tls", "name": "TLS",
                                     "binding": {"address": f"127.0.0.1:{tls_port}", "tls": True}}]},
        "vhosts": [{
            "id": "site",
            "frontend": {"hosts": ["site.test"], "listener_ids": ["tls"]},
            "backends": [{"id": "a", "url": "http://127.0.0.1:9", "allow_private": True}],
            "load_balancing": {"health_check": {"mode": "off"}},
            "certificate_id": "web",
        }],
        "tls": {"certificates": [{"id": "web", "hosts": [], "cert_file": "web.pem", "key_file": "web.key"},
                                 *extra_certificates]},
    }
    if administration:
        document["administration"] = administration
    return document


def start_site(serve, seed_data_dir, run_cli, workdir, administration=None, admin_port=None, extra_pairs=()):
    """Seeds and starts the site; `extra_pairs` (id, Pair, record extras) are written and listed too."""
    tls_port = free_port()
    old = make_pair(workdir, "old-leaf", ["site.test"])
    extra = [dict({"id": i, "hosts": [], "cert_file": f"{i}.pem", "key_file": f"{i}.key"}, **more)
             for i, _, more in extra_pairs]
    data = seed_data_dir(site_document(tls_port, extra, administration))
    certs = data / "certs"
    certs.mkdir(mode=0o700, exist_ok=True)
    write_private(certs / "web.pem", old.cert_pem)
    write_private(certs / "web.key", old.key_pem)
    for certificate_id, pair, _ in extra_pairs:
        write_private(certs / f"{certificate_id}.pem", pair.cert_pem)
        write_private(certs / f"{certificate_id}.key", pair.key_pem)
    init_admin(run_cli, data)
    if admin_port:
        server = serve(data_dir=data, admin_port=admin_port, admin_flag=False)
    else:
        server = serve(data_dir=data)
    return Site(server, tls_port, old)
