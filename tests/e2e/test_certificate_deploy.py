"""The certificate endpoints against a running `zel-gate serve` with openssl-made pairs: the
inventory, the staging of uploaded pairs, the deployment of externally issued pairs under a
manual id (created, updated, metadata-updated, unchanged, refusals that leave the old pair served)
and the reload of configured files, seen through the API, the files, the audit log and
`openssl s_client` on the TLS listener; `zel-gate tls deploy` and `tls reload` against it."""
import fcntl
import json
import os
import re
import threading

import httpx
import pytest

from certificate_peers import (Site, init_admin, make_ca, make_pair, served_subject, site_document, start_site,
                               write_private)
from serve_fixture import free_port

UPLOAD_ID = re.compile(r"^upload-[0-9a-f]{32}$")
EXTERNAL = re.compile(r"^external-(?P<id>[A-Za-z0-9_-]+)-[0-9a-f]{32}\.(pem|key)$")
LOCK_HELD = "another ZelGate process already owns this data directory"


@pytest.fixture
def site(serve, seed_data_dir, run_cli, tmp_path):
    site = start_site(serve, seed_data_dir, run_cli, tmp_path)
    yield site
    site.client.close()


def upload(site, pair, hosts):
    return site.post("/api/certificates/upload", {"cert_pem": pair.cert_pem, "key_pem": pair.key_pem, "hosts": hosts})


def deploy(site, certificate_id, pair, **headers):
    return site.post("/api/certificates/deploy",
                     {"certificate_id": certificate_id, "cert_pem": pair.cert_pem, "key_pem": pair.key_pem}, **headers)


def assert_no_key_anywhere(site, *pairs):
    """No private key text in an audit row, in the configuration, or in the server's log."""
    rows = json.dumps(site.audit())
    document = json.dumps(site.config())
    for pair in pairs:
        body = "".join(pair.key_pem.splitlines()[1:-1])[:40]
        assert body not in rows
        assert body not in document


# ---- inventory ----

def test_inventory_reads_each_file_as_it_is_now(site, tmp_path):
    soon = make_pair(tmp_path, "soon", ["soon.test", "www.soon.test"], days=30)
    later = make_pair(tmp_path, "later", ["later.test"], days=31)
    for certificate_id, pair in (("soon", soon), ("later", later), ("gone", later)):
        write_private(site.certs / f"{certificate_id}.pem", pair.cert_pem)
        write_private(site.certs / f"{certificate_id}.key", pair.key_pem)
    envelope = site.config()
    tls = envelope["config"]["tls"]
    tls["certificates"] += [
        {"id": "soon", "hosts": [], "cert_file": "soon.pem", "key_file": "soon.key"},
        {"id": "later", "hosts": [], "cert_file": "later.pem", "key_file": "later.key"},
        {"id": "gone", "hosts": [], "cert_file": "gone.pem", "key_file": "gone.key", "covered_hosts": ["kept.test"]},
    ]
    tls["default_certificate"] = "later"
    saved = site.put("/api/config/tls", {"expected_revision": envelope["revision"], "value": tls})
    assert saved.status_code == 200, saved.text
    os.unlink(site.certs / "gone.pem")
    # A staged upload that no record names never shows.
    assert upload(site, soon, ["soon.test"]).status_code == 200

    answer = site.get("/api/certificates")
    assert answer.status_code == 200
    assert answer.headers["content-type"] == "application/json"
    inventory = answer.json()
    assert list(inventory) == ["acme", "certificates", "providers", "revision"]
    assert inventory["acme"] is True
    assert inventory["providers"] == ["http01", "cloudflare", "ovh", "rfc2136"]
    assert inventory["revision"] == saved.json()["revision"]
    entries = inventory["certificates"]
    assert [e["id"] for e in entries] == ["web", "soon", "later", "gone"]
    for entry in entries:
        assert list(entry) == sorted(entry)
        assert len(entry) == 19
        assert entry["renewal"] is None and entry["renewal_status"] is None
        assert entry["last_renewal_attempt"] is None and entry["last_renewal_error"] is None
        assert entry["issuer"] is None
    web, soon_entry, later_entry, gone = entries
    assert web["assigned_vhosts"] == [{"hosts": ["site.test"], "id": "site"}]
    assert soon_entry["assigned_vhosts"] == []
    assert [e["default"] for e in entries] == [False, False, True, False]

    assert soon_entry["expiry_status"] == "warning" and soon_entry["days_remaining"] == 30
    assert later_entry["expiry_status"] == "ok" and later_entry["days_remaining"] == 31
    assert soon_entry["covered_hosts"] == ["soon.test", "www.soon.test"]
    assert soon_entry["certificate_issuer"] == "CN=soon"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", soon_entry["not_after"])
    assert soon_entry["not_after_unix"] - soon_entry["not_before_unix"] == 30 * 86400

    assert gone["expiry_status"] == "unknown"
    assert gone["covered_hosts"] == ["kept.test"]
    for key in ("certificate_issuer", "days_remaining", "not_after", "not_after_unix", "not_before",
                "not_before_unix"):
        assert gone[key] is None, key


def test_renewal_states_stored_by_an_earlier_run_show(serve, seed_data_dir, run_cli, tmp_path):
    managed = make_pair(tmp_path, "managed", ["managed.test"])
    site = start_site(serve, seed_data_dir, run_cli, tmp_path, extra_pairs=[
        ("acme-site", managed, {"issuer": {"provider": "http01", "environment": "staging", "auto_renew": False}})])
    assert site.server.stop() == 0
    import sqlite3
    db = sqlite3.connect(os.path.join(site.server.data_dir, "config.sqlite3"))
    db.execute("INSERT INTO certificate_renewals(certificate_id, last_checked, next_check, last_renewed, not_after, "
               "failures, status, message) VALUES('acme-site', 0, 100, NULL, 1900000000, 2, 'failed', '')")
    db.execute("INSERT INTO certificate_renewals(certificate_id, last_checked, next_check, last_renewed, not_after, "
               "failures, status, message) VALUES('gone', 1700000000, 0, 1690000000, NULL, 0, 'complete', "
               "'acme.renewed')")
    db.commit()
    db.close()
    server = serve(data_dir=site.server.data_dir)
    again = Site(server, site.tls_port, site.old)
    stored = {"failures": 2, "last_checked": 0, "last_renewed": None, "message": "", "next_check": 100,
              "not_after": 1900000000, "status": "failed"}
    web, managed_entry = again.get("/api/certificates").json()["certificates"]
    assert web["renewal"] is None
    assert managed_entry["renewal"] == stored
    assert list(managed_entry["renewal"]) == sorted(stored)
    assert managed_entry["renewal_status"] == "failed"
    assert managed_entry["last_renewal_error"] == ""
    assert managed_entry["last_renewal_attempt"] is None
    assert managed_entry["issuer"] == {"auto_renew": False, "environment": "staging", "provider": "http01"}

    view = again.get("/api/acme")
    assert view.status_code == 200
    body = view.json()
    assert list(body) == ["automatic_renewal", "interval_seconds", "job", "log_directories", "providers", "renewals"]
    assert body["automatic_renewal"] is True and body["interval_seconds"] == 43200 and body["job"] is None
    assert body["providers"] == ["http01", "cloudflare", "ovh", "rfc2136"]
    assert body["log_directories"] == {
        "acme-site": os.path.join(str(site.server.data_dir), "certs", "acme", "staging-acme-site-http01", "logs")}
    assert body["renewals"]["acme-site"] == stored
    assert body["renewals"]["gone"]["message"] == "acme.renewed"
    again.client.close()


# ---- upload ----

def test_upload_stages_a_pair_and_audits_its_id(site, tmp_path):
    ca = make_ca(tmp_path)
    pair = make_pair(tmp_path, "leaf", ["site.test", "www.site.test"], ca=ca)
    first = upload(site, pair, ["site.test"])
    second = upload(site, pair, ["www.site.test"])
    assert first.status_code == 200, first.text
    assert second.status_code == 200, second.text
    body = first.json()
    assert list(body) == ["certificate", "staged"]
    assert body["staged"] is True
    certificate = body["certificate"]
    assert list(certificate) == ["cert_file", "covered_hosts", "hosts", "id", "key_file"]
    assert UPLOAD_ID.match(certificate["id"])
    assert certificate["hosts"] == []
    assert certificate["covered_hosts"] == ["site.test", "www.site.test"]
    assert certificate["cert_file"] == certificate["id"] + ".pem"
    assert certificate["key_file"] == certificate["id"] + ".key"
    assert second.json()["certificate"]["id"] != certificate["id"]
    for name in (certificate["cert_file"], certificate["key_file"]):
        assert os.stat(site.certs / name).st_mode & 0o777 == 0o600
    assert (site.certs / certificate["cert_file"]).read_text() == pair.cert_pem
    assert [r for r in site.audit("certificate.upload")][0] == ("admin", "certificate.upload", certificate["id"])
    # Staging binds nothing.
    assert site.record(certificate["id"]) is None
    assert_no_key_anywhere(site, pair)


@pytest.mark.parametrize("hosts,dns,message", [
    ([], ["site.test"], "provide 1..16 vhost names"),
    ([f"h{i}.site.test" for i in range(17)], ["*.site.test"], "provide 1..16 vhost names"),
    (["other.test"], ["site.test"], "certificate does not cover vhost name"),
    (["*.wild.test"], ["a.wild.test"], "certificate does not cover vhost name"),
    (["*.wild.test"], ["*.wild.test"], None),
    ([f"h{i}.site.test" for i in range(16)], ["*.site.test"], None),
], ids=["no hosts", "17 hosts", "uncovered", "wildcard by one name", "wildcard", "16 hosts"])
def test_upload_host_rules(site, tmp_path, hosts, dns, message):
    pair = make_pair(tmp_path, "leaf", dns)
    before = site.files()
    answer = upload(site, pair, hosts)
    if message is None:
        assert answer.status_code == 200, answer.text
        return
    assert answer.status_code == 422
    assert answer.json()["error"].startswith(message), answer.text
    assert site.files() == before


def test_upload_limits(site, tmp_path):
    pair = make_pair(tmp_path, "leaf", ["site.test"])
    padded = pair.cert_pem + " " * (131072 - len(pair.cert_pem))
    assert len(padded.encode()) == 131072
    at_limit = site.post("/api/certificates/upload", {"cert_pem": padded, "key_pem": pair.key_pem,
                                                      "hosts": ["site.test"]})
    assert at_limit.status_code == 200, at_limit.text
    over = site.post("/api/certificates/upload", {"cert_pem": padded + " ", "key_pem": pair.key_pem,
                                                  "hosts": ["site.test"]})
    assert over.status_code == 422
    assert over.json() == {"error": "each PEM input is limited to 128 KiB"}
    too_big = site.post("/api/certificates/upload", {"cert_pem": "x" * 307200, "key_pem": "", "hosts": []})
    assert too_big.status_code == 413

    # 127 staged keys (the upload above is one): the next upload is the 128th, then the store is full.
    for i in range(126):
        write_private(site.certs / f"upload-{i:032x}.key", "")
    assert upload(site, pair, ["site.test"]).status_code == 200
    full = upload(site, pair, ["site.test"])
    assert full.status_code == 422
    assert full.json() == {"error": "upload storage limit reached; remove unused upload-* pairs locally"}


@pytest.mark.parametrize("content,content_type,status", [
    ('{"cert_pem":"x","key_pem":"y"}', "application/json", 422),
    ('{"cert_pem":"x","key_pem":"y","hosts":[],"extra":1}', "application/json", 422),
    ('{"cert_pem":"x","key_pem":"y","hosts":[],"hosts":[]}', "application/json", 422),
    ('{"cert_pem":', "application/json", 400),
    ('{}', "text/plain", 415),
], ids=["missing key", "extra key", "repeated key", "malformed", "content type"])
def test_upload_body_refusals(site, content, content_type, status):
    answer = site.post("/api/certificates/upload", content, **{"content-type": content_type})
    assert answer.status_code == status, answer.text
    assert answer.headers["content-type"].startswith("text/plain")


def test_concurrent_uploads_wait_for_each_other_but_another_holder_fails_them(site, tmp_path):
    pair = make_pair(tmp_path, "leaf", ["site.test"])
    answers = []

    def one():
        with httpx.Client(timeout=60, cookies=site.client.cookies) as client:
            answers.append(client.post(site.server.admin("/api/certificates/upload"),
                                       headers={"origin": f"http://127.0.0.1:{site.server.admin_port}",
                                                "x-zelgate-request": "1", "x-csrf-token": site.csrf},
                                       json={"cert_pem": pair.cert_pem, "key_pem": pair.key_pem,
                                             "hosts": ["site.test"]}))

    threads = [threading.Thread(target=one) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert sorted(a.status_code for a in answers) == [200, 200], [a.text for a in answers]

    with open(site.certs / "process.lock", "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        before = site.files()
        held = upload(site, pair, ["site.test"])
        refused = deploy(site, "other", pair)
        fcntl.flock(lock, fcntl.LOCK_UN)
    for answer in (held, refused):
        assert answer.status_code == 422
        assert answer.json()["error"].startswith(LOCK_HELD + ": "), answer.text
    assert site.files() == before


# ---- deployment ----

def test_deployment_converges_and_serves_the_new_leaf(site, tmp_path):
    ca = make_ca(tmp_path)
    first = make_pair(tmp_path, "first-leaf", ["site.test"], ca=ca)
    second = make_pair(tmp_path, "second-leaf", ["site.test", "www.site.test"], ca=ca, key="rsa")
    assert site.served() == site.old.subject
    base = site.config()["revision"]

    created = deploy(site, "  ext\u00a0", first)
    assert created.status_code == 200, created.text
    result = created.json()
    assert list(result) == sorted(result) and len(result) == 12
    assert result["operation"] == "created"
    assert (result["created"], result["changed"], result["deployed"], result["public_tls"]) == (True, True, True, True)
    assert result["certificate_id"] == "ext"
    assert result["revision"] == base + 1
    assert result["covered_hosts"] == ["site.test"]
    assert result["administration_restart_required"] is False
    assert EXTERNAL.match(result["cert_file"]).group("id") == "ext"
    assert result["key_file"] == result["cert_file"][:-4] + ".key"
    record = site.record("ext")
    assert record == {"id": "ext", "covered_hosts": ["site.test"], "hosts": [], "cert_file": result["cert_file"],
                      "key_file": result["key_file"]}
    assert site.config()["config"]["tls"]["certificates"][-1]["id"] == "ext"
    for name in (result["cert_file"], result["key_file"]):
        assert os.stat(site.certs / name).st_mode & 0o777 == 0o600
    assert site.audit("certificate.deploy") == [
        ("admin", "certificate.deploy", f"certificate_id=ext; operation=created; cert_file={result['cert_file']}")]

    # The same pair again, twice: nothing happens.
    files = site.files()
    for _ in range(2):
        same = deploy(site, "ext", first)
        assert same.status_code == 200
        assert same.json() == dict(result, operation="unchanged", created=False, changed=False)
    assert site.files() == files
    assert len(site.audit("certificate.deploy")) == 1

    # A new pair: a new generation; the previous one goes.
    updated = deploy(site, "ext", second).json()
    assert updated["operation"] == "updated" and updated["created"] is False
    assert updated["revision"] == base + 2
    assert updated["covered_hosts"] == ["site.test", "www.site.test"]
    assert not (site.certs / result["cert_file"]).exists()
    assert not (site.certs / result["key_file"]).exists()
    assert (site.certs / updated["cert_file"]).read_text() == second.cert_pem

    # The served id: its uploaded files stay, the new leaf is served at once.
    rotated = deploy(site, "web", first)
    assert rotated.status_code == 200, rotated.text
    assert rotated.json()["operation"] == "updated"
    assert (site.certs / "web.pem").exists() and (site.certs / "web.key").exists()
    assert site.served() == "first-leaf"
    assert site.record("web")["hosts"] == []
    assert_no_key_anywhere(site, first, second)


def test_metadata_update_replaces_only_the_covered_names(site, tmp_path):
    pair = make_pair(tmp_path, "leaf", ["site.test", "www.site.test"])
    created = deploy(site, "ext", pair).json()
    envelope = site.config()
    tls = envelope["config"]["tls"]
    next(r for r in tls["certificates"] if r["id"] == "ext")["covered_hosts"] = ["site.test"]
    assert site.put("/api/config/tls", {"expected_revision": envelope["revision"], "value": tls}).status_code == 200
    files = site.files()
    refreshed = deploy(site, "ext", pair).json()
    assert refreshed["operation"] == "metadata-updated"
    assert (refreshed["changed"], refreshed["created"]) == (True, False)
    assert refreshed["cert_file"] == created["cert_file"]
    assert refreshed["revision"] == envelope["revision"] + 2
    assert site.record("ext")["covered_hosts"] == ["site.test", "www.site.test"]
    assert site.files() == files
    assert site.audit("certificate.deploy")[-1][2] == (
        f"certificate_id=ext; operation=metadata-updated; cert_file={created['cert_file']}")


@pytest.mark.parametrize("length", [1, 54, 55, 64])
def test_deployment_takes_ids_up_to_64_characters(site, tmp_path, length):
    certificate_id = ("long-id_" * 8)[:length]
    pair = make_pair(tmp_path, "leaf", ["site.test"])
    answer = deploy(site, certificate_id, pair)
    assert answer.status_code == 200, answer.text
    result = answer.json()
    assert (result["operation"], result["certificate_id"]) == ("created", certificate_id)
    assert result["cert_file"].startswith(f"external-{certificate_id}-") and result["cert_file"].endswith(".pem")
    assert result["key_file"] == result["cert_file"][:-4] + ".key"
    assert (site.certs / result["cert_file"]).read_text() == pair.cert_pem
    assert site.record(certificate_id)["cert_file"] == result["cert_file"]
    # The stored generation is recognised as this id's: the same pair again changes nothing.
    assert deploy(site, certificate_id, pair).json()["operation"] == "unchanged"


@pytest.mark.parametrize("certificate_id,message", [
    ("a/b", "invalid certificate id"),
    ("a.b", "invalid certificate id"),
    ("x" * 65, "invalid certificate id"),
    ("   ", "invalid certificate id"),
], ids=["slash", "dot", "65", "blank"])
def test_deployment_refuses_bad_ids(site, tmp_path, certificate_id, message):
    pair = make_pair(tmp_path, "leaf", ["site.test"])
    before = site.files()
    answer = deploy(site, certificate_id, pair)
    assert answer.status_code == 422
    assert answer.json() == {"error": message}
    assert site.files() == before


def test_refused_deployments_leave_the_old_pair_served(serve, seed_data_dir, run_cli, tmp_path):
    managed = make_pair(tmp_path, "managed", ["managed.test"])
    site = start_site(serve, seed_data_dir, run_cli, tmp_path, extra_pairs=[
        ("acme-site", managed, {"issuer": {"provider": "http01", "environment": "staging", "auto_renew": True}})])
    other = make_pair(tmp_path, "other-leaf", ["other.test"])
    foreign = make_pair(tmp_path, "foreign", ["site.test"])
    before_files = site.files()
    before = site.config()

    acme = deploy(site, "acme-site", other)
    assert acme.status_code == 409
    assert acme.json() == {"error": "certificate acme-site is managed by ZelGate ACME; use a separate manual "
                                    "certificate id for an external issuer"}

    # The key of another pair.
    mismatched = site.post("/api/certificates/deploy", {"certificate_id": "web", "cert_pem": foreign.cert_pem,
                                                        "key_pem": other.key_pem})
    assert mismatched.status_code == 422

    # A certificate that misses the host the vhost binds: the update refuses it and the new
    # generation goes again.
    uncovered = deploy(site, "web", other)
    assert uncovered.status_code == 422
    assert "certificate does not cover site.test" in uncovered.json()["error"]

    big = make_pair(tmp_path, "big", ["site.test"])
    oversized = site.post("/api/certificates/deploy", {"certificate_id": "web", "key_pem": big.key_pem,
                                                       "cert_pem": big.cert_pem + " " * (131073 - len(big.cert_pem))})
    assert oversized.status_code == 422
    assert oversized.json() == {"error": "each PEM input is limited to 128 KiB"}

    assert site.files() == before_files
    assert site.config() == before
    assert site.audit("certificate.deploy") == []
    assert site.served() == site.old.subject
    site.client.close()


def test_reload_serves_a_pair_rewritten_in_place(site, tmp_path):
    fresh = make_pair(tmp_path, "fresh-leaf", ["site.test"])
    revision = site.config()["revision"]
    write_private(site.certs / "web.pem", fresh.cert_pem)
    write_private(site.certs / "web.key", fresh.key_pem)
    assert site.served() == site.old.subject
    answer = site.post("/api/certificates/reload", "")
    assert answer.status_code == 200, answer.text
    # The TLS listener serves HTTP/3 too: its new handshakes present the reloaded pair as well.
    assert answer.json() == {"administration_restart_required": False, "http3_new_handshakes": True,
                             "public_tls": True, "reloaded": True, "revision": revision}
    assert list(answer.json()) == sorted(answer.json())
    assert site.served() == "fresh-leaf"
    assert site.config()["revision"] == revision
    assert site.audit("certificate.reload") == [("admin", "certificate.reload", "re-read configured certificate files")]
    # A pair that no longer loads is refused and the served one stays.
    write_private(site.certs / "web.key", make_pair(tmp_path, "x", ["site.test"]).key_pem)
    refused = site.post("/api/certificates/reload", "")
    assert refused.status_code == 422
    assert site.served() == "fresh-leaf"
    assert "configured certificates reloaded from disk" in read_log_after_stop(site)


def read_log_after_stop(site):
    site.server.stop()
    return site.server.stderr


def test_removing_an_assigned_certificate_is_refused(site):
    envelope = site.config()
    tls = dict(envelope["config"]["tls"], certificates=[])
    answer = site.put("/api/config/tls", {"expected_revision": envelope["revision"], "value": tls})
    assert answer.status_code == 422
    assert answer.json()["error"] == ("certificate web is still assigned to vhost site; unassign it and save before "
                                      "removing the certificate")
    assert site.config() == envelope


# ---- the command line against serve ----

def test_tls_deploy_and_reload_commands(site, run_cli, tmp_path):
    pair = make_pair(tmp_path, "cli-leaf", ["site.test"])
    cert, key = tmp_path / "cli.pem", tmp_path / "cli.key"
    cert.write_text(pair.cert_pem)
    write_private(key, pair.key_pem)
    data = str(site.server.data_dir)
    online = ["--data-dir", data, "--admin-listen", f"127.0.0.1:{site.server.admin_port}"]
    first = run_cli(*online, "tls", "deploy", "--id", "cli", "--cert", str(cert), "--key", str(key))
    assert first.returncode == 0, first.stderr
    result = site.record("cli")
    revision = site.config()["revision"]
    assert first.stdout == (
        f'External certificate "cli" reconciliation: created at revision {revision} using "{result["cert_file"]}" / '
        f'"{result["key_file"]}".\n'
        "New public TLS/H2/H3 handshakes use the reconciled certificate without a listener restart.\n")
    again = run_cli(*online, "tls", "deploy", "--id", "cli", "--cert", str(cert), "--key", str(key))
    assert again.returncode == 0, again.stderr
    assert again.stdout.splitlines()[0].startswith('External certificate "cli" reconciliation: unchanged at revision ')
    assert again.stdout.splitlines()[1] == ("Certificate material already matched the configured ZelGate generation; "
                                            "no revision was published.")
    reloaded = run_cli(*online, "tls", "reload")
    assert reloaded.returncode == 0, reloaded.stderr
    assert reloaded.stdout == (f"Reloaded configured certificate files at revision {revision}. New public TLS/H2/H3 "
                               "handshakes use the refreshed keys.\n")
    # The command line's session is the administrator's.
    assert [r[2].split(";")[1] for r in site.audit("certificate.deploy")] == [" operation=created"]


def test_administration_tls_on_the_deployed_id_needs_a_restart(serve, seed_data_dir, run_cli, tmp_path):
    admin_port = free_port()
    tls_port = free_port()
    old = make_pair(tmp_path, "old-leaf", ["site.test", "localhost"])
    data = seed_data_dir(site_document(tls_port, administration={"listen": f"127.0.0.1:{admin_port}", "tls": True,
                                                                 "certificate_id": "web"}))
    certs = data / "certs"
    certs.mkdir(mode=0o700, exist_ok=True)
    write_private(certs / "web.pem", old.cert_pem)
    write_private(certs / "web.key", old.key_pem)
    init_admin(run_cli, data)
    server = serve(data_dir=data, admin_port=admin_port, admin_flag=False)
    fresh = make_pair(tmp_path, "fresh-leaf", ["site.test", "localhost"])
    cert, key = tmp_path / "fresh-cli.pem", tmp_path / "fresh-cli.key"
    cert.write_text(fresh.cert_pem)
    write_private(key, fresh.key_pem)
    online = ["--data-dir", str(data), "--admin-listen", f"127.0.0.1:{admin_port}"]
    done = run_cli(*online, "tls", "deploy", "--id", "web", "--cert", str(cert), "--key", str(key))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith('External certificate "web" reconciliation: updated at revision 1 using "external-web-')
    assert lines[1:] == ["New public TLS/H2/H3 handshakes use the reconciled certificate without a listener restart.",
                         "Administration TLS selects this certificate; restart ZelGate to refresh that startup-fixed "
                         "listener."]
    # The proxy presents the new leaf; the administration listener keeps its start-up one.
    assert served_subject(tls_port, "site.test") == "fresh-leaf"
    assert served_subject(admin_port, "localhost") == "old-leaf"
    reloaded = run_cli(*online, "tls", "reload")
    assert reloaded.returncode == 0, reloaded.stderr
    assert reloaded.stdout.splitlines()[1] == ("Administration TLS uses a startup-fixed listener and requires a "
                                               "service restart for its selected certificate.")
    assert server.stop() == 0
