"""ACME certificates against a running `zel-gate serve` and a local ACME server (pebble, with
pebble-challtestsrv answering every name with 127.0.0.1): an HTTP-01 issuance through the real
certbot adapter, the import of the issued record and the pair served on the TLS listener, a
renewal that is not due, a dry run, a forced renewal deployed by "system:certificate-renewal",
the renewal states across a restart, refusals that keep the stored pair, a shutdown in the middle
of a renewal, and a failed renewal with the certificate authority gone."""
import json
import os
import shutil
import socket
import subprocess
import time

import httpx
import pytest

from certificate_peers import Site, init_admin, openssl, write_private
from serve_fixture import free_port

DOMAIN = "a.zelgate.test"
ISSUE = {"certificate_id": "a", "provider": "http01", "domains": [DOMAIN], "email": "ops@zelgate.test",
         "agree_tos": True}


def require(program):
    path = shutil.which(program)
    if path is None:
        if os.environ.get("CI") == "true":
            pytest.fail(f"{program} is not installed")
        pytest.skip(f"{program} is not installed")
    return path


class Pebble:
    """pebble on loopback with a listener certificate from a CA of the test's own, validating
    HTTP-01 challenges on `http_port` of the names challtestsrv resolves to 127.0.0.1."""

    def __init__(self, workdir, http_port):
        require("certbot")
        self.workdir = workdir
        self.port, self.management = free_port(), free_port()
        self.dns_port, dns_management = free_port(kind=socket.SOCK_DGRAM), free_port()
        self.ca = str(workdir / "ca.pem")
        ca_key = str(workdir / "ca.key")
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ca_key)
        openssl("req", "-x509", "-new", "-key", ca_key, "-out", self.ca, "-subj", "/CN=Pebble listener CA", "-days",
                "30", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        key, csr, cert, ext = (str(workdir / n) for n in ("pebble.key", "pebble.csr", "pebble.pem", "pebble.ext"))
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
        openssl("req", "-new", "-key", key, "-out", csr, "-subj", "/CN=127.0.0.1")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days",
                "30", "-extfile", ext)
        config = workdir / "pebble.json"
        config.write_text(json.dumps({"pebble": {
            "listenAddress": f"127.0.0.1:{self.port}", "managementListenAddress": f"127.0.0.1:{self.management}",
            "certificate": cert, "privateKey": key, "httpPort": http_port, "tlsPort": free_port(),
            "ocspResponderURL": "", "externalAccountBindingRequired": False}}))
        self.dns = subprocess.Popen(
            [require("pebble-challtestsrv"), "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "",
             "-dns01", f"127.0.0.1:{self.dns_port}", "-http01", "", "-https01", "", "-tlsalpn01", "",
             "-management", f"127.0.0.1:{dns_management}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = dict(os.environ, PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT="0", PEBBLE_AUTHZREUSE="0")
        self.log = open(workdir / "pebble.log", "wb")
        self.proc = subprocess.Popen([require("pebble"), "-config", str(config), "-dnsserver",
                                      f"127.0.0.1:{self.dns_port}"], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while True:
            try:
                if httpx.get(self.directory, verify=self.ca, timeout=5).status_code == 200:
                    break
            except httpx.HTTPError:
                pass
            assert time.monotonic() < deadline, "pebble did not start"
            time.sleep(0.2)

    @property
    def directory(self):
        return f"https://127.0.0.1:{self.port}/dir"

    def root(self):
        """pebble's issuing root, which signs the chains it issues."""
        answer = httpx.get(f"https://127.0.0.1:{self.management}/roots/0", verify=self.ca, timeout=10)
        assert answer.status_code == 200
        path = self.workdir / "pebble-root.pem"
        path.write_text(answer.text)
        return str(path)

    def stop(self):
        for proc in (self.proc, self.dns):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(10)
        self.log.close()


def document(http_port, tls_port):
    return {
        "listeners": {"endpoints": [
            {"id": "http", "name": "HTTP", "binding": {"address": f"127.0.0.1:{http_port}", "tls": False}},
            {"id": "tls", "name": "TLS", "binding": {"address": f"127.0.0.1:{tls_port}", "tls": True}}]},
        "vhosts": [{
            "id": "site",
            "frontend": {"hosts": [DOMAIN], "listener_ids": ["http", "tls"]},
            "backends": [{"id": "a", "url": "http://127.0.0.1:9", "allow_private": True}],
            "load_balancing": {"health_check": {"mode": "off"}},
        }],
    }


class Gate:
    def __init__(self, serve, seed_data_dir, run_cli, tmp_path):
        self.serve = serve
        self.http_port, self.tls_port = free_port(), free_port()
        self.pebble = Pebble(tmp_path, self.http_port)
        self.data = seed_data_dir(document(self.http_port, self.tls_port))
        (self.data / "certs").mkdir(mode=0o700, exist_ok=True)
        init_admin(run_cli, self.data)
        self.env = {"REQUESTS_CA_BUNDLE": self.pebble.ca, "ZEL_GATE_ACME_STAGING_URL": self.pebble.directory}
        self.site = None
        self.start()

    def start(self):
        server = self.serve(data_dir=self.data, proxy_port=self.http_port, env=self.env)
        self.site = Site(server, self.tls_port, None)
        return server

    def restart(self):
        self.site.client.close()
        assert self.site.server.stop() == 0
        return self.start()

    @property
    def certs(self):
        return self.data / "certs"

    def acme(self):
        answer = self.site.get("/api/acme")
        assert answer.status_code == 200, answer.text
        return answer.json()

    def run_job(self, path, body, timeout=180):
        """Starts a job and waits for its end; answers the finished job."""
        answer = self.site.post(path, body)
        assert answer.status_code == 202, answer.text
        job = answer.json()["job"]
        assert job["status"] == "running"
        deadline = time.monotonic() + timeout
        while True:
            latest = self.acme()["job"]
            if latest["id"] == job["id"] and latest["status"] != "running":
                return latest
            assert time.monotonic() < deadline, f"job did not end: {latest}"
            time.sleep(0.3)

    def renew(self, **extra):
        return self.run_job("/api/acme/renew", dict({"certificate_id": "a"}, **extra))

    def leaf(self):
        """The leaf the TLS listener presents for DOMAIN, and whether it verifies against pebble's root."""
        shown = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{self.tls_port}", "-servername",
                                DOMAIN, "-CAfile", self.root, "-showcerts"], input=b"", capture_output=True,
                               timeout=30)
        text = shown.stdout.decode(errors="replace")
        return fingerprint(text), "Verify return code: 0 (ok)" in text

    def fingerprint_of(self, cert_file):
        return fingerprint((self.certs / cert_file).read_text())

    def stop(self):
        self.site.client.close()
        self.site.server.stop()
        self.pebble.stop()


def fingerprint(pem_text):
    start = pem_text.find("-----BEGIN CERTIFICATE-----")
    assert start >= 0, pem_text[-2000:]
    return openssl("x509", "-noout", "-fingerprint", "-sha256", input=pem_text[start:].encode()).decode().strip()


def renewal_conf(gate):
    return gate.certs / "acme" / "staging-a-http01" / "config" / "renewal" / "zelgate.conf"


def force_renewal(gate):
    """certbot judges "due" by renew_before_expiry: more than pebble's validity makes it due."""
    path = renewal_conf(gate)
    lines = [l for l in path.read_text().splitlines() if not l.startswith("renew_before_expiry")]
    write_private(path, "renew_before_expiry = 100000 days\n" + "\n".join(lines) + "\n")
    os.chmod(path, 0o600)


def adapter_processes(data):
    """Processes still running whose command line names this data directory."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if str(data).encode() in cmdline and b"serve" not in cmdline:
            found.append(pid)
    return found


@pytest.fixture
def gate(serve, seed_data_dir, run_cli, tmp_path):
    g = Gate(serve, seed_data_dir, run_cli, tmp_path)
    yield g
    g.stop()


def test_issue_import_renew_and_restart(gate):
    job = gate.run_job("/api/acme/issue", ISSUE)
    assert job["status"] == "ready", job
    assert job["message"] == "acme.ready_to_import"
    assert job["kind"] == "issue" and job["domains"] == [DOMAIN]
    assert job["log_directory"] == str(gate.certs / "acme" / "staging-a-http01" / "logs")
    record = job["certificate"]
    assert record["hosts"] == [] and record["covered_hosts"] == [DOMAIN]
    assert record["issuer"] == {"auto_renew": True, "environment": "staging", "provider": "http01"}
    assert oct(os.stat(gate.certs / record["key_file"]).st_mode & 0o777) == "0o600"
    revision = gate.site.config()["revision"]

    # Import: the record with its SNI binding.
    envelope = gate.site.config()
    tls = envelope["config"]["tls"]
    tls["certificates"].append(dict(record, hosts=[DOMAIN]))
    saved = gate.site.put("/api/config/tls", {"expected_revision": envelope["revision"], "value": tls})
    assert saved.status_code == 200, saved.text
    revision = saved.json()["revision"]
    gate.root = gate.pebble.root()
    served, verified = gate.leaf()
    assert served == gate.fingerprint_of(record["cert_file"])
    assert verified

    # Nothing due; a dry run that changes nothing.
    job = gate.renew()
    assert (job["status"], job["message"], job["kind"]) == ("complete", "acme.not_due", "renewal")
    job = gate.renew(dry_run=True)
    assert (job["status"], job["message"], job["kind"]) == ("complete", "acme.renewal_test_ok", "renewal-dry-run")
    assert gate.site.config()["revision"] == revision
    state = gate.acme()["renewals"]["a"]
    assert state["failures"] == 0 and state["message"] == "acme.renewal_test_ok" and state["not_after"] > time.time()

    # A private record open to the group: refused before anything runs, nothing lost.
    profile = gate.certs / "acme" / "staging-a-http01" / "profile.json"
    os.chmod(profile, 0o640)
    refused = gate.site.post("/api/acme/renew", {"certificate_id": "a"})
    assert refused.status_code == 409 and refused.json() == {"error": "acme.renewal_profile_missing"}
    os.chmod(profile, 0o600)

    # Forced renewal: deployed by the renewal actor, the new leaf served, the old pair gone.
    force_renewal(gate)
    job = gate.renew()
    assert (job["status"], job["message"]) == ("complete", "acme.renewed"), job
    renewed = gate.site.record("a")
    assert renewed["cert_file"] != record["cert_file"] and renewed["cert_file"].startswith("acme-")
    assert len(renewed["cert_file"]) == len("acme-") + 48 + len(".pem")
    assert renewed["hosts"] == [DOMAIN] and renewed["issuer"] == record["issuer"]
    assert gate.site.config()["revision"] == revision + 1
    assert ("system:certificate-renewal", "config.apply", f"revision={revision + 1}") in gate.site.audit()
    assert not (gate.certs / record["cert_file"]).exists() and not (gate.certs / record["key_file"]).exists()
    served, verified = gate.leaf()
    assert served == gate.fingerprint_of(renewed["cert_file"]) and verified
    state = gate.acme()["renewals"]["a"]
    assert state["last_renewed"] == state["last_checked"] and state["message"] == "acme.renewed"

    # The states survive a restart; no job is shown after it.
    gate.restart()
    view = gate.acme()
    assert view["job"] is None
    assert view["renewals"]["a"] == state
    actions = [(actor, action) for actor, action, _ in gate.site.audit() if action.startswith("acme.")]
    assert actions == [("admin", "acme.issue"), ("admin", "acme.result")] + \
        [("admin", "acme.renew"), ("admin", "acme.renew_result"), ("admin", "acme.renew_dry_run"),
         ("admin", "acme.renew_result"), ("admin", "acme.renew"), ("admin", "acme.renew_result")]


def test_busy_shutdown_and_lost_authority_keep_the_pair(gate):
    job = gate.run_job("/api/acme/issue", ISSUE)
    assert job["status"] == "ready", job
    record = job["certificate"]
    envelope = gate.site.config()
    tls = envelope["config"]["tls"]
    tls["certificates"].append(dict(record, hosts=[DOMAIN]))
    assert gate.site.put("/api/config/tls", {"expected_revision": envelope["revision"], "value": tls}).status_code == 200
    gate.root = gate.pebble.root()
    served, _ = gate.leaf()

    # A second job while one runs.
    force_renewal(gate)
    first = gate.site.post("/api/acme/renew", {"certificate_id": "a"})
    assert first.status_code == 202
    second = gate.site.post("/api/acme/renew", {"certificate_id": "a", "dry_run": True})
    assert second.status_code == 429 and second.headers["retry-after"] == "60"
    assert second.json() == {"error": "acme.job_busy"}
    # SIGTERM in the middle of it: the job ends cancelled, recorded and audited; no adapter stays.
    time.sleep(0.3)
    data = gate.data
    assert gate.site.server.stop() == 0
    deadline = time.monotonic() + 10
    while adapter_processes(data) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert adapter_processes(data) == []
    gate.site.client.close()
    gate.start()
    state = gate.acme()["renewals"]["a"]
    # certbot takes seconds to renew: the signal comes first.
    assert state["message"] == "acme.cancelled" and state["status"] == "failed"
    assert ("admin", "acme.renew_result", "a acme.cancelled") in gate.site.audit()
    current = gate.site.record("a")

    # The authority is gone: the renewal fails, backs off, and the installed pair stays served.
    gate.pebble.stop()
    force_renewal(gate)
    before = gate.acme()["renewals"]["a"]["failures"]
    job = gate.renew()
    assert job["status"] == "failed" and job["message"] == "acme.certbot_failed_check_private_log", job
    state = gate.acme()["renewals"]["a"]
    assert state["failures"] == before + 1
    assert state["next_check"] - state["last_checked"] == 3600 * min(state["failures"], 6)
    assert gate.site.record("a") == current
    assert (gate.certs / current["cert_file"]).exists()
    served_now, _ = gate.leaf()
    assert served_now == gate.fingerprint_of(current["cert_file"])
    # No credential or key material reached the log.
    gate.site.server.stop()
    assert "PRIVATE KEY" not in gate.site.server.stderr
    assert "ZEL_GATE_ACME_STAGING_URL" in gate.site.server.stderr
