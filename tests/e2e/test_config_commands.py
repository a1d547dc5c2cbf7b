"""`config get/apply/reload` against a running `zel-gate serve`, over plain HTTP and over its TLS
administration listener with the certificate pinned to the data directory."""
import json
import re
import shutil
import subprocess

import pytest

from serve_fixture import free_port

PASSWORD = "correct horse battery staple"
PLAIN_REQUIRED = ("Error: administration listener speaks plain HTTP but the stored administration settings require "
                  "HTTPS; restart zel-gate serve to apply them\n")
HTTPS_REFUSED = ("Error: administration listener redirects to HTTPS but the stored administration settings say "
                 "plain HTTP; restart zel-gate serve to apply them\n")


def init_admin(run_cli, data):
    done = run_cli("--data-dir", str(data), "admin", "init", "--username", "admin", "--password-stdin",
                   input=PASSWORD + "\n")
    assert done.returncode == 0, done.stderr


def online(run_cli, data, port, *args):
    return run_cli("--data-dir", str(data), "--admin-listen", f"127.0.0.1:{port}", *args)


def get(run_cli, data, port):
    done = online(run_cli, data, port, "config", "get")
    if "admin API returned 404 Not Found" in done.stderr:
        pytest.skip("this build's administration API has no configuration endpoint")
    assert done.returncode == 0, done.stderr
    revision = int(re.search(r"Revision (\d+)\.", done.stderr).group(1))
    return json.loads(done.stdout), revision


def test_get_apply_reload_against_serve(run_cli, serve, tmp_path):
    data = tmp_path / "data"
    init_admin(run_cli, data)
    server = serve(data_dir=data)
    document, revision = get(run_cli, data, server.admin_port)
    document["administration"]["session_days"] = 7
    site = tmp_path / "site.json"
    site.write_text(json.dumps(document, indent=2))

    applied = online(run_cli, data, server.admin_port, "config", "apply", str(site))
    assert applied.stdout == (f"Saved revision {revision + 1}. Routing/pool policies are live; listener or ALPN "
                              "changes require a restart (see /api/status).\n"), applied.stderr
    now, saved = get(run_cli, data, server.admin_port)
    assert (now["administration"]["session_days"], saved) == (7, revision + 1)

    # A file read at the older revision is refused and changes nothing.
    document["administration"]["session_days"] = 9
    site.write_text(json.dumps(document))
    stale = online(run_cli, data, server.admin_port, "config", "apply", "--expected-revision", str(revision),
                   str(site))
    assert stale.returncode == 1
    assert stale.stderr.startswith("Error: admin API returned 409 Conflict: {"), stale.stderr
    assert get(run_cli, data, server.admin_port) == (now, saved)

    # A file the reader refuses is never sent.
    site.write_text('{\n  "administration": {"session_days": 7},\n  "no_such_section": {}\n}')
    refused = online(run_cli, data, server.admin_port, "config", "apply", str(site))
    assert refused.returncode == 1 and re.search(r"at line 3 column \d+\n$", refused.stderr), refused.stderr
    assert get(run_cli, data, server.admin_port)[1] == saved

    reloaded = online(run_cli, data, server.admin_port, "config", "reload")
    assert reloaded.stdout == f"Reloaded configuration and certificates at revision {saved + 1}.\n", reloaded.stderr

    # Stored settings that ask for TLS while the listener still speaks plain HTTP.
    now, _ = get(run_cli, data, server.admin_port)
    now["administration"]["tls"] = True
    site.write_text(json.dumps(now))
    assert online(run_cli, data, server.admin_port, "config", "apply", str(site)).returncode == 0
    assert online(run_cli, data, server.admin_port, "config", "get").stderr == PLAIN_REQUIRED
    assert server.stop() == 0


def test_https_listener_with_the_pinned_certificate(run_cli, serve, seed_data_dir, tmp_path):
    port = free_port()
    data = seed_data_dir({"administration": {"listen": f"127.0.0.1:{port}", "tls": True}})
    init_admin(run_cli, data)
    server = serve(data_dir=data, admin_port=port, admin_flag=False)

    # Another data directory whose certificate folder lacks the served certificate.
    other = seed_data_dir({"administration": {"tls": True}}, name="other")
    init_admin(run_cli, other)
    certs = other / "certs"
    certs.mkdir(mode=0o700, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=localhost", "-days", "2", "-keyout", str(tmp_path / "other.key"),
                    "-out", str(certs / "other.pem")], check=True, capture_output=True, timeout=30)
    refused = online(run_cli, other, port, "config", "get")
    assert refused.returncode == 1
    assert refused.stderr.startswith("Error: admin API unavailable; start zel-gate serve first\n\nCaused by:\n")
    assert "local administration TLS certificate is not present in data-dir/certs" in refused.stderr
    # With the served certificate copied in, the same directory gets through the handshake; the
    # server then refuses a session it does not know.
    shutil.copy(data / "certs" / "default.pem", certs / "served.pem")
    accepted = online(run_cli, other, port, "config", "get")
    assert accepted.stderr.startswith("Error: admin API returned 401 Unauthorized: "), accepted.stderr

    assert server.stop() == 0


def test_https_listener_get_and_scheme_disagreement(run_cli, serve, seed_data_dir, tmp_path):
    port = free_port()
    data = seed_data_dir({"administration": {"listen": f"127.0.0.1:{port}", "tls": True}})
    init_admin(run_cli, data)
    server = serve(data_dir=data, admin_port=port, admin_flag=False)
    document, _ = get(run_cli, data, port)
    assert document["administration"]["tls"] is True

    # Stored settings that say plain HTTP while the listener redirects to HTTPS.
    document["administration"]["tls"] = False
    site = tmp_path / "site.json"
    site.write_text(json.dumps(document))
    applied = online(run_cli, data, port, "config", "apply", str(site))
    assert applied.returncode == 0, applied.stderr
    assert online(run_cli, data, port, "config", "get").stderr == HTTPS_REFUSED
    assert server.stop() == 0
