"""`zel-gate tls generate` and `tls import` work on the data directory's certificate directory
offline; `config validate` checks the certificate pairs a document names against that directory."""
import json
import os
import stat
import subprocess

import pytest


def certs_of(tmp_path):
    return tmp_path / "data" / "certs"


def generate(run_cli, name, hosts):
    return run_cli("--data-dir", "data", "tls", "generate", "--name", name, "--hosts", hosts)


def openssl_text(path):
    return subprocess.run(["openssl", "x509", "-noout", "-text", "-in", str(path)],
                          capture_output=True, text=True, check=True, timeout=30).stdout


def test_generate_creates_a_private_pair(run_cli, tmp_path):
    result = generate(run_cli, "dev", "App.Example.Test.,*.wild.test,127.0.0.1")
    assert result.returncode == 0, result.stderr
    certs = certs_of(tmp_path)
    assert result.stdout == (f"Created dev.pem and dev.key in {os.path.join('data', 'certs')}.\n"
                             "Self-signed development certificate. Add its binding in the panel TLS page.\n")
    for name in ("dev.pem", "dev.key"):
        assert stat.S_IMODE((certs / name).stat().st_mode) == 0o600
    assert stat.S_IMODE(certs.stat().st_mode) == 0o700
    text = openssl_text(certs / "dev.pem")
    assert "DNS:app.example.test, DNS:*.wild.test, IP Address:127.0.0.1" in text
    assert "prime256v1" in text and "ecdsa-with-SHA256" in text


@pytest.mark.parametrize("name,hosts,message", [
    ("default", "a.test", "the default certificate is managed at startup; use another name"),
    ("a/b", "a.test", "certificate filenames must be simple relative filenames, not paths"),
    ("x", "a.test:443", "invalid hostname"),
])
def test_generate_refusals_write_nothing(run_cli, tmp_path, name, hosts, message):
    result = generate(run_cli, name, hosts)
    assert result.returncode == 1
    assert message in result.stderr
    certs = certs_of(tmp_path)
    assert not certs.exists() or not any(p.suffix in (".pem", ".key") for p in certs.iterdir())


def test_generate_never_overwrites(run_cli, tmp_path):
    assert generate(run_cli, "dev", "a.test").returncode == 0
    before = (certs_of(tmp_path) / "dev.pem").read_bytes()
    result = generate(run_cli, "dev", "b.test")
    assert result.returncode == 1
    assert "certificate files already exist; use a new name for safe rotation" in result.stderr
    assert (certs_of(tmp_path) / "dev.pem").read_bytes() == before


def make_pair(tmp_path, key_mode=0o600):
    cert, key = tmp_path / "in.pem", tmp_path / "in.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-subj", "/CN=site", "-days", "30",
                    "-addext", "subjectAltName=DNS:site.test"],
                   check=True, capture_output=True, timeout=60)
    os.chmod(key, key_mode)
    return cert, key


def test_import_copies_the_pair(run_cli, tmp_path):
    cert, key = make_pair(tmp_path)
    result = run_cli("--data-dir", "data", "tls", "import", "--name", "site", "--cert", str(cert), "--key", str(key))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Imported site.pem and site.key. Add the binding in the panel TLS page.\n"
    assert (certs_of(tmp_path) / "site.pem").read_bytes() == cert.read_bytes()
    assert (certs_of(tmp_path) / "site.key").read_bytes() == key.read_bytes()


def test_import_refuses_a_readable_key(run_cli, tmp_path):
    cert, key = make_pair(tmp_path, key_mode=0o644)
    result = run_cli("--data-dir", "data", "tls", "import", "--name", "site", "--cert", str(cert), "--key", str(key))
    assert result.returncode == 1
    assert f"private key permissions must be 600: {key}" in result.stderr


def site(certificates, hosts=("site.test",), certificate_id=None, default=None):
    vhost = {
        "id": "app",
        "frontend": {"hosts": list(hosts), "listener_ids": ["web"]},
        "backends": [{"id": "a", "url": "http://127.0.0.1:3000", "allow_private": True}],
        "load_balancing": {"health_check": {"mode": "off"}},
    }
    if certificate_id:
        vhost["certificate_id"] = certificate_id
    document = {
        "listeners": {"endpoints": [{"id": "web", "name": "Web", "binding": {"address": "127.0.0.1:8443", "tls": True}}]},
        "vhosts": [vhost],
        "tls": {"certificates": certificates},
    }
    if default:
        document["tls"]["default_certificate"] = default
    return document


def validate(run_cli, tmp_path, document):
    path = tmp_path / "site.json"
    path.write_text(json.dumps(document))
    return run_cli("--data-dir", "data", "config", "validate", str(path))


def record(name, hosts=()):
    return {"id": name, "hosts": list(hosts), "cert_file": name + ".pem", "key_file": name + ".key"}


def test_offline_validation_checks_the_pairs(run_cli, tmp_path):
    assert generate(run_cli, "site", "site.test,*.wild.test").returncode == 0
    ok = validate(run_cli, tmp_path, site([record("site")], certificate_id="site"))
    assert ok.returncode == 0, ok.stderr
    assert ok.stdout == "Configuration valid. No database or runtime changes made.\n"
    # Nothing is written: the default pair is neither required nor created.
    assert sorted(p.name for p in certs_of(tmp_path).iterdir()) == ["process.lock", "site.key", "site.pem"]

    uncovered = validate(run_cli, tmp_path, site([record("site")], hosts=("other.test",), certificate_id="site"))
    assert uncovered.returncode == 1
    assert "Error: certificate does not cover other.test\n" in uncovered.stderr

    missing = validate(run_cli, tmp_path, site([record("gone")], default="gone"))
    assert missing.returncode == 1
    assert f"Error: cannot open certificate input {os.path.join('data', 'certs', 'gone.pem')}\n" in missing.stderr

    unknown = validate(run_cli, tmp_path, site([record("site")], certificate_id="nope"))
    assert unknown.returncode == 1
    assert "references unknown certificate id" in unknown.stderr

    os.chmod(certs_of(tmp_path) / "site.key", 0o640)
    loose = validate(run_cli, tmp_path, site([record("site")], certificate_id="site"))
    assert loose.returncode == 1
    assert "private key permissions must be 600" in loose.stderr


def test_generate_fails_at_once_while_another_writer_holds_the_directory(run_cli, tmp_path):
    import fcntl
    certs = certs_of(tmp_path)
    certs.mkdir(parents=True, mode=0o700)
    os.chmod(tmp_path / "data", 0o700)
    with open(certs / "process.lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        result = generate(run_cli, "dev", "a.test")
    assert result.returncode == 1
    assert "another ZelGate process already owns this data directory" in result.stderr
    assert not (certs / "dev.pem").exists() and not (certs / "dev.key").exists()
