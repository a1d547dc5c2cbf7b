"""The online commands (`config get/apply/reload`, `tls deploy/reload`) through the local
administration client, against a stand-in listener the test scripts: the loopback rule, the
probe, pinning, the request's headers and bodies, the answer limits and the session the command
opens and ends in the store."""
import hashlib
import json
import os
import sqlite3
import subprocess

import pytest

from admin_standin import Answer, StandIn
from serve_fixture import free_port

PASSWORD = "correct horse battery staple"
ENVELOPE = json.dumps({"revision": 3, "config": {}})
SAVED = ("Saved revision 4. Routing/pool policies are live; listener or ALPN changes require a restart "
         "(see /api/status).\n")


@pytest.fixture
def admin_dir(run_cli, tmp_path, request):
    """admin_dir(tls=False) -> a data directory with a store (administration.tls as given) and an
    administrator."""

    def make(tls=False, name="data"):
        data = tmp_path / name
        if tls:
            data = request.getfixturevalue("seed_data_dir")({"administration": {"tls": True}}, name=name)
        done = run_cli("--data-dir", str(data), "admin", "init", "--username", "admin", "--password-stdin",
                       input=PASSWORD + "\n")
        assert done.returncode == 0, done.stderr
        return data

    return make


def sessions(data):
    db = sqlite3.connect(os.path.join(data, "config.sqlite3"), timeout=10)
    try:
        return db.execute("SELECT token_hash, kind FROM admin_sessions").fetchall()
    finally:
        db.close()


def plain(answers):
    table = {("GET", "/healthz"): Answer(204)}
    table.update(answers)
    return StandIn(table)


def cli(run_cli, data, standin_or_address, *args, env=None):
    address = standin_or_address if isinstance(standin_or_address, str) else standin_or_address.address
    return run_cli("--data-dir", str(data), "--admin-listen", address, *args, env=env)


@pytest.mark.parametrize("address", ["0.0.0.0", "[::]", "[::ffff:127.0.0.1]", "192.168.1.10"])
def test_only_loopback_addresses_are_contacted(run_cli, admin_dir, address):
    data = admin_dir()
    with plain({}) as standin:
        done = cli(run_cli, data, f"{address}:{standin.port}", "config", "get")
        assert (done.returncode, done.stderr) == (1, "Error: CLI administration requires a loopback address\n")
        assert standin.connections == 0
    assert sessions(data) == []


def test_missing_store_fails_before_the_probe(run_cli, tmp_path):
    with plain({}) as standin:
        for command in (["config", "get"], ["tls", "reload"]):
            done = cli(run_cli, tmp_path / "data", standin, *command)
            assert done.stderr == "Error: database does not exist; start zel-gate serve first\n"
        assert standin.connections == 0


@pytest.mark.parametrize("answer,message", [
    (Answer(301, headers=[("location", "https://127.0.0.1/")]), "administration health probe returned 301 Moved Permanently"),
    (Answer(404), "administration health probe returned 404 Not Found"),
    (Answer(308), "administration HTTP probe returned 308 without an HTTPS location"),
    (Answer(308, headers=[("location", "http://127.0.0.1/")]), "administration HTTP probe returned 308 without an HTTPS location"),
    (Answer(308, headers=[("location", "HTTPS://127.0.0.1/")]), "administration HTTP probe returned 308 without an HTTPS location"),
    (Answer(308, headers=[("location", "https://127.0.0.2:9443/other")]),
     "administration listener redirects to HTTPS but the stored administration settings say plain HTTP; "
     "restart zel-gate serve to apply them"),
])
def test_probe_answers(run_cli, admin_dir, answer, message):
    data = admin_dir()
    with StandIn({("GET", "/healthz"): answer}) as standin:
        done = cli(run_cli, data, standin, "config", "get")
        assert (done.returncode, done.stderr) == (1, f"Error: {message}\n")
        assert [(r.method, r.path) for r in standin.requests] == [("GET", "/healthz")]
        assert standin.requests[0].header("accept") == "application/json"
    assert sessions(data) == []


def test_nothing_listening_names_the_address_and_the_option(run_cli, admin_dir):
    data = admin_dir()
    port = free_port()
    done = cli(run_cli, data, f"127.0.0.1:{port}", "config", "get")
    assert done.returncode == 1
    assert done.stderr.startswith(
        f"Error: cannot reach the administration listener at 127.0.0.1:{port}; start zel-gate serve first, "
        "or give its address with --admin-listen\n\nCaused by:\n"), done.stderr
    assert sessions(data) == []


def test_probe_that_never_answers(run_cli, admin_dir):
    data = admin_dir()
    with StandIn({("GET", "/healthz"): Answer(hang=8)}) as standin:
        done = cli(run_cli, data, standin, "config", "get")
    assert (done.returncode, done.stderr) == (
        1, "Error: administration health probe timed out\n\nCaused by:\n    deadline has elapsed\n")


def test_config_get_sends_the_session_and_ends_it(run_cli, admin_dir):
    data = admin_dir()
    seen = []

    def config(request):
        # The session exists in the store while the call is made.
        token = request.header("cookie").split("=", 1)[1]
        seen.append((hashlib.sha256(token.encode()).hexdigest(), "cli") in sessions(data))
        return Answer(200, ENVELOPE)

    with plain({("GET", "/api/config"): config}) as standin:
        done = cli(run_cli, data, standin, "config", "get")
        assert done.returncode == 0, done.stderr
        request = standin.requests[1]
    document = json.loads(done.stdout)
    assert done.stdout.startswith('{\n  "administration": {\n')
    assert done.stdout.endswith("}\n")
    assert document["administration"]["tls"] is False
    assert "Revision 3.\n" in done.stderr
    assert seen == [True]
    assert sessions(data) == []

    names = [name for name, _ in request.headers if name not in ("host", "content-length", "connection")]
    assert names == ["cookie", "origin", "x-zelgate-request", "x-csrf-token", "content-type"]
    assert request.header("origin") == f"http://{standin.address}"
    assert request.header("x-zelgate-request") == "1"
    assert request.header("content-type") == "application/json"
    assert len(request.header("x-csrf-token")) == 64
    assert request.body == b""


def test_config_apply_and_reload_bodies(run_cli, admin_dir, tmp_path):
    data = admin_dir()
    site = tmp_path / "site.json"
    site.write_text(json.dumps({"administration": {"session_days": 7}}))
    put_answer = Answer(200, json.dumps({"revision": 4, "config": {}}))
    with plain({("GET", "/api/config"): Answer(200, ENVELOPE), ("PUT", "/api/config"): put_answer}) as standin:
        done = cli(run_cli, data, standin, "config", "apply", str(site))
        assert (done.returncode, done.stdout) == (0, SAVED), done.stderr
        put = standin.requests[-1]
        body = put.body.decode()
        assert body.startswith('{"config":{"administration":{') and body.endswith(',"expected_revision":3}')
        assert " " not in body and "\n" not in body
        assert json.loads(body)["config"]["administration"]["session_days"] == 7
        # One connection for the probe, one kept for both calls.
        assert standin.connections == 2

        done = cli(run_cli, data, standin, "config", "apply", "--expected-revision", "2", str(site))
        assert done.returncode == 0, done.stderr
        assert json.loads(standin.requests[-1].body)["expected_revision"] == 2

        done = cli(run_cli, data, standin, "config", "reload")
        assert (done.returncode, done.stdout) == (0, "Reloaded configuration and certificates at revision 4.\n")
        reloaded = json.loads(standin.requests[-1].body)
        assert reloaded["expected_revision"] == 3
        assert reloaded["config"]["administration"]["session_days"] == 30
    assert sessions(data) == []


def test_config_apply_refusals(run_cli, admin_dir, tmp_path):
    data = admin_dir()
    bad = tmp_path / "bad.json"
    bad.write_text('{\n  "administration": {},\n  "unknown": 1\n}\n')
    conflict = Answer(409, '{"error":"config.revision_conflict"}')
    with plain({("GET", "/api/config"): Answer(200, ENVELOPE), ("PUT", "/api/config"): conflict}) as standin:
        done = cli(run_cli, data, standin, "config", "apply", str(bad))
        assert done.returncode == 1
        assert done.stderr.startswith("Error: ") and "line 3 column" in done.stderr, done.stderr
        assert [r.method for r in standin.requests] == ["GET", "GET"]

        good = tmp_path / "good.json"
        good.write_text("{}")
        done = cli(run_cli, data, standin, "config", "apply", "--expected-revision", "1", str(good))
        assert (done.returncode, done.stderr) == (
            1, 'Error: admin API returned 409 Conflict: {"error":"config.revision_conflict"}\n')
    assert sessions(data) == []


@pytest.mark.parametrize("padding,error", [
    (266_240, None),
    (266_241, "Error: admin body error: length limit exceeded\n"),
])
def test_answer_body_limit(run_cli, admin_dir, padding, error):
    data = admin_dir()
    body = ENVELOPE.encode()
    body += b" " * (padding - len(body))
    with plain({("GET", "/api/config"): Answer(200, body)}) as standin:
        done = cli(run_cli, data, standin, "config", "get")
    if error:
        assert (done.returncode, done.stderr) == (1, error)
    else:
        assert done.returncode == 0, done.stderr


def test_answer_errors(run_cli, admin_dir):
    data = admin_dir()
    with plain({("GET", "/api/config"): Answer(200, b'{"revision":3,"config":{}}\xff')}) as standin:
        done = cli(run_cli, data, standin, "config", "get")
        assert (done.returncode, done.stderr) == (1, "Error: admin API answer is not valid UTF-8\n")
    with plain({("GET", "/api/config"): Answer(401, '{"error":"auth.required"}')}) as standin:
        done = cli(run_cli, data, standin, "config", "get")
        assert done.stderr == 'Error: admin API returned 401 Unauthorized: {"error":"auth.required"}\n'
    with plain({}) as standin:
        port = standin.port
    done = run_cli("--data-dir", str(data), "--admin-listen", f"127.0.0.1:{port}", "config", "get")
    assert done.returncode == 1 and done.stderr.startswith("Error: "), done.stderr
    assert sessions(data) == []


def write_pem_pair(directory, name="ext"):
    cert, key = directory / f"{name}.pem", directory / f"{name}.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=localhost", "-days", "2", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=30)
    os.chmod(key, 0o600)
    return cert, key


@pytest.mark.parametrize("reply,lines", [
    ({"certificate_id": "web", "operation": "created", "revision": 9, "cert_file": "web.pem", "key_file": "web.key",
      "changed": True, "administration_restart_required": False},
     ['External certificate "web" reconciliation: created at revision 9 using "web.pem" / "web.key".',
      "New public TLS/H2/H3 handshakes use the reconciled certificate without a listener restart."]),
    ({"certificate_id": "web", "revision": 9, "changed": False, "administration_restart_required": True},
     ['External certificate "web" reconciliation: updated at revision 9 using null / null.',
      "Certificate material already matched the configured ZelGate generation; no revision was published.",
      "Administration TLS selects this certificate; restart ZelGate to refresh that startup-fixed listener."]),
])
def test_tls_deploy(run_cli, admin_dir, tmp_path, reply, lines):
    data = admin_dir()
    cert, key = write_pem_pair(tmp_path)
    with plain({("POST", "/api/certificates/deploy"): Answer(200, json.dumps(reply))}) as standin:
        done = cli(run_cli, data, standin, "tls", "deploy", "--id", "web", "--cert", str(cert), "--key", str(key))
        assert (done.returncode, done.stdout) == (0, "\n".join(lines) + "\n"), done.stderr
        body = standin.requests[-1].body.decode()
    assert body.startswith('{"cert_pem":"-----BEGIN CERTIFICATE-----')
    assert json.loads(body) == {"cert_pem": cert.read_text(), "certificate_id": "web", "key_pem": key.read_text()}
    assert list(json.loads(body)) == ["cert_pem", "certificate_id", "key_pem"]
    assert sessions(data) == []


def test_tls_deploy_checks_files_before_contacting_the_server(run_cli, admin_dir, tmp_path):
    data = admin_dir()
    cert, key = write_pem_pair(tmp_path)
    with plain({}) as standin:
        os.chmod(key, 0o640)
        done = cli(run_cli, data, standin, "tls", "deploy", "--id", "web", "--cert", str(cert), "--key", str(key))
        assert done.stderr == ("Error: external private key permissions must not allow group/world access: "
                               f"{os.path.realpath(key)}\n")
        os.chmod(key, 0o600)
        cert.write_bytes(b"\xff\xfe not text")
        done = cli(run_cli, data, standin, "tls", "deploy", "--id", "web", "--cert", str(cert), "--key", str(key))
        assert done.stderr.startswith("Error: external certificate PEM is not UTF-8\n"), done.stderr
        done = cli(run_cli, data, standin, "tls", "deploy", "--id", "web", "--cert", "missing.pem", "--key", str(key))
        assert done.stderr.startswith("Error: cannot resolve external PEM missing.pem\n"), done.stderr
        assert standin.connections == 0


def test_tls_reload(run_cli, admin_dir):
    data = admin_dir()
    answers = {("POST", "/api/certificates/reload"): Answer(200, '{"revision":7}')}
    with plain(answers) as standin:
        done = cli(run_cli, data, standin, "tls", "reload")
        assert (done.returncode, done.stdout) == (
            0, "Reloaded configured certificate files at revision 7. New public TLS/H2/H3 handshakes use the "
               "refreshed keys.\n"), done.stderr
        assert standin.requests[-1].body == b"{}"
        standin.answers[("POST", "/api/certificates/reload")] = Answer(
            200, '{"revision":8,"administration_restart_required":true}')
        done = cli(run_cli, data, standin, "tls", "reload")
        assert done.stdout.endswith("Administration TLS uses a startup-fixed listener and requires a service "
                                    "restart for its selected certificate.\n")
        standin.answers[("POST", "/api/certificates/reload")] = Answer(422, '{"error":"tls.invalid"}')
        done = cli(run_cli, data, standin, "tls", "reload")
        assert done.stderr == 'Error: admin API returned 422 Status: {"error":"tls.invalid"}\n' or \
            done.stderr == 'Error: admin API returned 422 Unprocessable Entity: {"error":"tls.invalid"}\n'
    assert sessions(data) == []


def https_standin(certificate, answers):
    table = {("GET", "/healthz"): lambda request: Answer(200, '{"status":"ok"}') if request.tls else
             Answer(308, headers=[("location", "https://127.0.0.1/healthz")])}
    table.update(answers)
    return StandIn(table, certificate=certificate)


def test_https_is_pinned_to_the_data_directory_certificates(run_cli, admin_dir, tmp_path):
    data = admin_dir(tls=True)
    served = write_pem_pair(tmp_path, "served")
    other = write_pem_pair(tmp_path, "other")
    certs = data / "certs"
    certs.mkdir(mode=0o700, exist_ok=True)
    with https_standin(served, {("GET", "/api/config"): Answer(200, ENVELOPE)}) as standin:
        done = cli(run_cli, data, standin, "config", "get")
        assert done.stderr == f"Error: no local TLS certificate was found in {certs}; start zel-gate serve first\n"

        (certs / "other.pem").write_bytes(other[0].read_bytes())
        done = cli(run_cli, data, standin, "config", "get")
        assert done.returncode == 1
        assert done.stderr.startswith("Error: admin API unavailable; start zel-gate serve first\n\nCaused by:\n")
        assert "local administration TLS certificate is not present in data-dir/certs" in done.stderr
        assert sessions(data) == []

        # A key block before the certificate in the same file.
        (certs / "served.pem").write_bytes(served[1].read_bytes() + served[0].read_bytes())
        done = cli(run_cli, data, standin, "config", "get")
        assert done.returncode == 0, done.stderr
        assert standin.requests[-1].tls and standin.requests[-1].header("origin") == f"https://{standin.address}"

    # The stored settings ask for HTTPS; a listener that answers the probe in plain text is refused.
    with plain({("GET", "/api/config"): Answer(200, ENVELOPE)}) as standin:
        done = cli(run_cli, data, standin, "config", "get")
        assert done.stderr == ("Error: administration listener speaks plain HTTP but the stored administration "
                               "settings require HTTPS; restart zel-gate serve to apply them\n")
        assert [r.path for r in standin.requests] == ["/healthz"]


def test_session_cleanup_failure_is_a_warning(run_cli, admin_dir):
    data = admin_dir()
    held = []

    def lock_then_answer(request):
        db = sqlite3.connect(os.path.join(data, "config.sqlite3"), timeout=10, isolation_level=None,
                             check_same_thread=False)
        db.execute("BEGIN EXCLUSIVE")
        held.append(db)
        return Answer(200, ENVELOPE)

    with plain({("GET", "/api/config"): lock_then_answer}) as standin:
        for env, shown in ((None, True), ({"ZEL_GATE_LOG": "error"}, False)):
            done = cli(run_cli, data, standin, "config", "get", env=env)
            for db in held:
                db.rollback()
                db.close()
            held.clear()
            assert done.returncode == 0, done.stderr
            assert json.loads(done.stdout)["administration"]["tls"] is False
            warned = [line for line in done.stderr.splitlines() if "CLI session cleanup failed" in line]
            if shown:
                assert len(warned) == 1, done.stderr
                assert "CLI session cleanup failed; the capability expires after 60 seconds error=" in warned[0]
                assert " WARN " in warned[0] or "warn" in warned[0].lower()
            else:
                assert warned == [], done.stderr
    # Both sessions were left behind; they lapse on their own.
    assert len(sessions(data)) == 2
