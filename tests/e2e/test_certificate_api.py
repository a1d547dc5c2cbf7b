"""The certificate-API credential against a running `zel-gate serve`: rotation and its rules,
status, revocation, and the bearer check on the deploy and reload routes (curl and httpx with
the key-id and bearer headers, no session), with its audit actor, its last-use stamp and the
refusals; no token in audit rows or the server log."""
import json
import os
import re
import sqlite3
import subprocess

import httpx
import pytest

from certificate_peers import make_pair, start_site


@pytest.fixture
def site(serve, seed_data_dir, run_cli, tmp_path):
    site = start_site(serve, seed_data_dir, run_cli, tmp_path)
    yield site
    site.client.close()


def rotate(site, body):
    return site.put("/api/certificate-api", body)


def last_used(site):
    db = sqlite3.connect(os.path.join(site.server.data_dir, "config.sqlite3"), timeout=10)
    try:
        row = db.execute("SELECT last_used_at FROM certificate_api_credential WHERE id = 1").fetchone()
    finally:
        db.close()
    return row[0] if row else None


def bearer(key_id, token):
    return {"authorization": f"Bearer {token}", "x-zelgate-certificate-key": key_id}


def bare_post(site, path, headers, body=None):
    """A POST with no session cookie, no Origin and no request marker."""
    headers = dict(headers)
    if body is not None:
        headers["content-type"] = "application/json"
    with httpx.Client(timeout=60) as client:
        return client.post(site.server.admin(path), headers=headers,
                           content=json.dumps(body) if body is not None else b"")


def test_rotation_status_and_revocation(site):
    fresh = site.get("/api/certificate-api")
    assert fresh.status_code == 200
    assert fresh.text == ('{"configured":false,"created_at":null,"key_id":null,"last_used_at":null,'
                          '"scopes":["certificates:deploy","certificates:reload"]}')

    generated = rotate(site, {})
    assert generated.status_code == 200, generated.text
    body = generated.json()
    assert list(body) == ["configured", "created_at", "generated", "key_id", "last_used_at", "scopes", "token"]
    assert body["configured"] is True and body["generated"] is True and body["last_used_at"] is None
    assert re.fullmatch(r"certapi-[0-9a-f]{12}", body["key_id"])
    assert re.fullmatch(r"[0-9a-f]{64}", body["token"])
    status = site.get("/api/certificate-api").json()
    assert status == {"configured": True, "created_at": body["created_at"], "key_id": body["key_id"],
                      "last_used_at": None, "scopes": ["certificates:deploy", "certificates:reload"]}

    given = rotate(site, {"key_id": "renewal-hook", "token": "t" * 32})
    assert given.json()["generated"] is False
    assert given.json()["token"] == "t" * 32
    assert site.get("/api/certificate-api").json()["key_id"] == "renewal-hook"

    revoked = site.delete("/api/certificate-api")
    assert revoked.status_code == 200
    assert revoked.text == '{"configured":false,"revoked":true}'
    again = site.delete("/api/certificate-api")
    assert again.text == '{"configured":false,"revoked":false}'
    assert site.get("/api/certificate-api").json()["configured"] is False
    assert [(a, d) for a, _, d in site.audit("certificate_api.rotate")] == [
        ("admin", f"key_id={body['key_id']}"), ("admin", "key_id=renewal-hook")]
    assert site.audit("certificate_api.revoke") == [
        ("admin", "certificate_api.revoke", "external certificate API token revoked")]
    # Revocation is a write: without the CSRF token the guard refuses it.
    rotate(site, {})
    refused = site.client.delete(site.server.admin("/api/certificate-api"),
                                 headers={"origin": f"http://127.0.0.1:{site.server.admin_port}",
                                          "x-zelgate-request": "1"})
    assert refused.status_code == 403
    assert site.get("/api/certificate-api").json()["configured"] is True


@pytest.mark.parametrize("body,error", [
    ({"token": "a" * 31}, "certificate_api.invalid_token_format"),
    ({"token": "a" * 129}, "certificate_api.invalid_token_format"),
    ({"token": "a" * 31 + "+"}, "certificate_api.invalid_token_format"),
    ({"token": "a" * 31 + "/"}, "certificate_api.invalid_token_format"),
    ({"token": "a" * 32}, None),
    ({"token": "a" * 124 + "-._~"}, None),
    ({"token": None, "key_id": None}, None),
    ({"key_id": "ab"}, "certificate_api.invalid_key_id"),
    ({"key_id": "a.b"}, "certificate_api.invalid_key_id"),
    ({"key_id": " abc "}, "certificate_api.invalid_key_id"),
    ({"key_id": "k" * 65}, "certificate_api.invalid_key_id"),
    ({"key_id": "abc"}, None),
    ({"key_id": "k" * 64}, None),
    ({"key_id": "ab", "token": "short"}, "certificate_api.invalid_token_format"),
], ids=["token 31", "token 129", "plus", "slash", "token 32", "token 128 marks", "nulls", "key 2", "key dot",
        "key blanks", "key 65", "key 3", "key 64", "both wrong"])
def test_rotation_rules(site, body, error):
    rotate(site, {"key_id": "before", "token": "b" * 40})
    answer = rotate(site, body)
    if error is None:
        assert answer.status_code == 200, answer.text
        return
    assert answer.status_code == 422
    assert answer.json() == {"error": error}
    assert site.get("/api/certificate-api").json()["key_id"] == "before"


def test_rotation_body_refusals(site):
    assert rotate(site, {"token": "a" * 40, "scope": "x"}).status_code == 422
    assert rotate(site, {"token": 7}).status_code == 422
    over = site.client.put(site.server.admin("/api/certificate-api"),
                           headers={"origin": f"http://127.0.0.1:{site.server.admin_port}", "x-zelgate-request": "1",
                                    "x-csrf-token": site.csrf, "content-type": "application/json"},
                           content=json.dumps({"key_id": "k" * 4100}))
    assert over.status_code == 413


def test_bearer_credential_deploys_and_reloads(site, tmp_path):
    token = "z" * 48
    rotate(site, {"key_id": "hook", "token": token})
    pair = make_pair(tmp_path, "bearer-leaf", ["site.test"])
    cert, key = tmp_path / "b.pem", tmp_path / "b.key"
    cert.write_text(pair.cert_pem)
    key.write_text(pair.key_pem)
    body = tmp_path / "deploy.json"
    body.write_text(json.dumps({"certificate_id": "web", "cert_pem": pair.cert_pem, "key_pem": pair.key_pem}))

    curl = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "-X", "POST",
                           "-H", "X-ZelGate-Certificate-Key: hook", "-H", f"Authorization: Bearer {token}",
                           "-H", "Content-Type: application/json", "--data-binary", f"@{body}",
                           site.server.admin("/api/certificates/deploy")], capture_output=True, text=True, timeout=60)
    text, status = curl.stdout.rsplit("\n", 1)
    assert status == "200", curl.stdout + curl.stderr
    assert json.loads(text)["operation"] == "updated"
    assert site.served() == "bearer-leaf"
    stamped = last_used(site)
    assert stamped is not None
    assert site.get("/api/certificate-api").json()["last_used_at"] == stamped

    reload = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "-X", "POST",
                             "-H", "X-ZelGate-Certificate-Key: hook", "-H", f"Authorization: Bearer {token}",
                             site.server.admin("/api/certificates/reload")], capture_output=True, text=True, timeout=60)
    assert reload.stdout.endswith("\n200"), reload.stdout + reload.stderr
    assert json.loads(reload.stdout.rsplit("\n", 1)[0])["reloaded"] is True

    actors = {(actor, action) for actor, action, _ in site.audit()}
    assert ("certificate-api:hook", "certificate.deploy") in actors
    assert ("certificate-api:hook", "certificate.reload") in actors
    # The configuration update of the deployment is recorded under the same actor.
    assert ("certificate-api:hook", "config.apply") in actors

    # Revoked: the same credential is refused.
    site.delete("/api/certificate-api")
    refused = bare_post(site, "/api/certificates/reload", bearer("hook", token))
    assert refused.status_code == 401
    assert refused.json() == {"error": "certificate_api.invalid_token"}

    site.server.stop()
    for actor, action, detail in site.audit():
        assert token not in detail
    assert token not in site.server.stderr
    assert pair.key_pem.splitlines()[1] not in site.server.stderr


def test_bearer_refusals(site):
    token = "q" * 40
    rotate(site, {"key_id": "hook", "token": token})
    cases = [
        ({"authorization": f"Bearer {token}"}, 401, "certificate_api.invalid_token"),
        ({"x-zelgate-certificate-key": "hook"}, 401, "certificate_api.invalid_token"),
        ({"authorization": "Basic dXNlcjpwYXNz"}, 401, "certificate_api.invalid_token"),
        (bearer("hook", token.replace("q", "r")), 401, "certificate_api.invalid_token"),
        (bearer("other", token), 401, "certificate_api.invalid_token"),
        (bearer("hook", "q" * 31), 401, "certificate_api.invalid_token"),
        (bearer("hook", "q" * 129), 401, "certificate_api.invalid_token"),
        (bearer("hook", "q" * 39 + "+"), 401, "certificate_api.invalid_token"),
        (bearer("ho", token), 401, "certificate_api.invalid_token"),
        (bearer("h" * 65, token), 401, "certificate_api.invalid_token"),
        ({"authorization": f"bearer {token}", "x-zelgate-certificate-key": "hook"}, 401,
         "certificate_api.invalid_token"),
        # A local proxy that forwards plain HTTP: the token crossed the network in clear.
        (dict(bearer("hook", token), **{"x-forwarded-proto": "http"}), 403, "certificate_api.https_required"),
        (dict(bearer("hook", "wrong" * 8), **{"x-forwarded-proto": "http"}), 403, "certificate_api.https_required"),
        # Neither header: an ordinary session request, without a session.
        ({}, 401, "auth.required"),
    ]
    for headers, status, error in cases:
        answer = bare_post(site, "/api/certificates/reload", headers)
        assert (answer.status_code, answer.json()) == (status, {"error": error}), headers
    assert last_used(site) is None

    forwarded_https = bare_post(site, "/api/certificates/reload", dict(bearer("hook", token),
                                                                       **{"x-forwarded-proto": "https"}))
    assert forwarded_https.status_code == 200, forwarded_https.text
    # Other routes ignore the credential.
    for method, path in [("POST", "/api/certificates/upload"), ("PUT", "/api/config"), ("GET", "/api/certificates"),
                         ("GET", "/api/certificate-api")]:
        with httpx.Client(timeout=30) as client:
            answer = client.request(method, site.server.admin(path), headers=bearer("hook", token))
        assert answer.status_code == 401, (method, path)
        assert answer.json() == {"error": "auth.required"}
    with httpx.Client(timeout=30) as client:
        get = client.get(site.server.admin("/api/certificates/deploy"), headers=bearer("hook", token))
    assert get.status_code == 401 and get.json() == {"error": "auth.required"}
