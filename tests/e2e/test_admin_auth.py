"""The administration listener's guard and authentication endpoints against a running
`zel-gate serve`: first-administrator setup with the setup token, sign-in with the session
cookie, CSRF and origin checks, password change, logout, the login throttle and the body rules."""
import os
import re
import secrets
import socket
import sqlite3

import httpx
import pytest

from panel_scripts import panel_scripts

PASSWORD = "correct horse battery staple"
NEW_PASSWORD = "another long passphrase"


def origin(server):
    return f"http://127.0.0.1:{server.admin_port}"


def write_headers(server, csrf=None, **extra):
    headers = {"origin": origin(server), "x-zelgate-request": "1", "content-type": "application/json"}
    if csrf:
        headers["x-csrf-token"] = csrf
    headers.update(extra)
    return headers


def setup_token(server):
    with open(os.path.join(server.data_dir, "setup-token")) as f:
        return f.read().strip()


def audit_actions(server):
    db = sqlite3.connect(os.path.join(server.data_dir, "config.sqlite3"), timeout=10)
    try:
        return [row[0] for row in db.execute("SELECT action FROM admin_audit ORDER BY id")]
    finally:
        db.close()


def set_cookie_of(response):
    return response.headers.get_list("set-cookie")


def token_of(cookie_header):
    return cookie_header.split(";", 1)[0].split("=", 1)[1]


def create_admin(server, client, username="admin"):
    answer = client.post(server.admin("/api/auth/setup"), headers=write_headers(server),
                         json={"token": setup_token(server), "username": username, "password": PASSWORD})
    assert answer.status_code == 200, answer.text
    assert answer.json() == {"initialized": True}


def sign_in(server, client, password=PASSWORD):
    answer = client.post(server.admin("/api/auth/login"), headers=write_headers(server),
                         json={"username": "admin", "password": password})
    assert answer.status_code == 200, answer.text
    return answer


def raw(port, request_bytes):
    """Sends raw bytes and answers (status, body text)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(request_bytes)
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            if _ and b"content-length:" in head.lower():
                length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
                if len(body) >= length:
                    break
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body.decode()


@pytest.fixture
def admin(serve):
    """A running server with an administrator and a signed-in client: (server, client, csrf)."""
    server = serve()
    client = httpx.Client(timeout=20)
    create_admin(server, client)
    login = sign_in(server, client)
    yield server, client, login.json()["csrf_token"]
    client.close()


def test_setup_login_password_change_and_logout_all(serve):
    server = serve()
    assert "Setup:" in server.banner
    with httpx.Client(timeout=20) as client:
        assert client.get(server.admin("/api/auth/status")).json() == {"setup_required": True}
        token = setup_token(server)
        assert len(token) == 64

        wrong = token[:-1] + ("0" if token[-1] != "0" else "1")
        denied = client.post(server.admin("/api/auth/setup"), headers=write_headers(server),
                             json={"token": wrong, "username": "admin", "password": PASSWORD})
        assert (denied.status_code, denied.json()) == (403, {"error": "auth.invalid_setup_token"})
        short_name = client.post(server.admin("/api/auth/setup"), headers=write_headers(server),
                                 json={"token": token, "username": "ab", "password": PASSWORD})
        assert (short_name.status_code, short_name.json()) == (422, {"error": "auth.invalid_username"})
        weak = client.post(server.admin("/api/auth/setup"), headers=write_headers(server),
                           json={"token": token, "username": "admin", "password": "short"})
        assert (weak.status_code, weak.json()) == (422, {"error": "auth.password_policy"})

        create_admin(server, client, username="  Admin ")
        assert client.get(server.admin("/api/auth/status")).json() == {"setup_required": False}
        assert not os.path.exists(os.path.join(server.data_dir, "setup-token"))
        again = client.post(server.admin("/api/auth/setup"), headers=write_headers(server),
                            json={"token": token, "username": "other", "password": PASSWORD})
        assert (again.status_code, again.json()) == (409, {"error": "auth.already_initialized"})

        bad = client.post(server.admin("/api/auth/login"), headers=write_headers(server),
                          json={"username": "admin", "password": "wrong password!"})
        assert (bad.status_code, bad.json()) == (401, {"error": "auth.invalid_credentials"})
        unknown = client.post(server.admin("/api/auth/login"), headers=write_headers(server),
                              json={"username": "nobody", "password": PASSWORD})
        assert (unknown.status_code, unknown.json()) == (401, {"error": "auth.invalid_credentials"})

        login = sign_in(server, client)
        payload = login.json()
        assert sorted(payload) == ["csrf_token", "expires_at", "idle_timeout_seconds", "session_lifetime_seconds",
                                   "username"]
        assert payload["username"] == "admin"
        assert payload["idle_timeout_seconds"] == payload["session_lifetime_seconds"] == 30 * 86400
        cookies = set_cookie_of(login)
        assert len(cookies) == 1
        token_value = token_of(cookies[0])
        assert cookies[0] == (f"zelgate_session={token_value}; Path=/; HttpOnly; SameSite=Strict; "
                              f"Max-Age={30 * 86400}")
        csrf = payload["csrf_token"]

        session = client.get(server.admin("/api/auth/session"))
        assert session.status_code == 200
        assert session.json()["csrf_token"] == csrf
        refreshed = set_cookie_of(session)
        assert len(refreshed) == 1 and refreshed[0].startswith(f"zelgate_session={token_value}; Path=/;")

        wrong_current = client.post(server.admin("/api/auth/password"), headers=write_headers(server, csrf),
                                    json={"current_password": "not the password", "new_password": NEW_PASSWORD})
        assert (wrong_current.status_code, wrong_current.json()) == (401, {"error": "auth.invalid_credentials"})
        changed = client.post(server.admin("/api/auth/password"), headers=write_headers(server, csrf),
                              json={"current_password": PASSWORD, "new_password": NEW_PASSWORD})
        assert (changed.status_code, changed.json()) == (200, {"logged_out": True})
        assert set_cookie_of(changed) == ["zelgate_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"]
        stale = httpx.get(server.admin("/api/auth/session"), cookies={"zelgate_session": token_value}, timeout=10)
        assert (stale.status_code, stale.json()) == (401, {"error": "auth.required"})

        client.cookies.clear()
        old = client.post(server.admin("/api/auth/login"), headers=write_headers(server),
                          json={"username": "admin", "password": PASSWORD})
        assert old.status_code == 401
        fresh = sign_in(server, client, NEW_PASSWORD)
        out = client.post(server.admin("/api/auth/logout-all"),
                          headers=write_headers(server, fresh.json()["csrf_token"]))
        assert (out.status_code, out.json()) == (200, {"logged_out": True})
        assert client.get(server.admin("/api/auth/session")).status_code == 401

    actions = audit_actions(server)
    for action in ["setup.denied", "admin.initialize", "login.denied", "session.create", "admin.password_reset",
                   "session.revoke_all"]:
        assert action in actions, actions
    assert actions.index("setup.denied") < actions.index("admin.initialize") < actions.index("admin.password_reset")
    assert server.stop() == 0


def test_logout_ends_only_this_session(admin):
    server, client, csrf = admin
    other = httpx.Client(timeout=20)
    try:
        sign_in(server, other)
        out = client.post(server.admin("/api/auth/logout"), headers=write_headers(server, csrf))
        assert (out.status_code, out.json()) == (200, {"logged_out": True})
        assert set_cookie_of(out) == ["zelgate_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"]
        assert client.get(server.admin("/api/auth/session")).status_code == 401
        assert other.get(server.admin("/api/auth/session")).status_code == 200
    finally:
        other.close()
    assert "session.logout" in audit_actions(server)


def test_login_replaces_the_presented_session_and_never_adopts_a_chosen_one(admin):
    server, client, csrf = admin
    previous = client.cookies.get("zelgate_session")
    again = sign_in(server, client)
    new_token = token_of(set_cookie_of(again)[0])
    assert new_token != previous
    assert again.json()["csrf_token"] != csrf
    dropped = httpx.get(server.admin("/api/auth/session"), cookies={"zelgate_session": previous}, timeout=10)
    assert dropped.status_code == 401

    chosen = secrets.token_hex(32)
    with httpx.Client(timeout=20, cookies={"zelgate_session": chosen}) as attacker:
        login = sign_in(server, attacker)
        assert token_of(set_cookie_of(login)[0]) != chosen
    assert httpx.get(server.admin("/api/auth/session"), cookies={"zelgate_session": chosen},
                     timeout=10).status_code == 401


def test_secure_cookie_only_when_the_scheme_is_https(admin):
    server, _, _ = admin
    https_origin = f"https://127.0.0.1:{server.admin_port}"
    with httpx.Client(timeout=20) as client:
        login = client.post(server.admin("/api/auth/login"),
                            headers={"origin": https_origin, "x-zelgate-request": "1",
                                     "x-forwarded-proto": "https"},
                            json={"username": "admin", "password": PASSWORD})
        assert login.status_code == 200, login.text
        assert set_cookie_of(login)[0].endswith("; Max-Age=2592000; Secure")
        # The plain-http origin does not match a forwarded https scheme.
        mismatch = client.post(server.admin("/api/auth/login"),
                               headers={"origin": origin(server), "x-zelgate-request": "1",
                                        "x-forwarded-proto": "https"},
                               json={"username": "admin", "password": PASSWORD})
        assert (mismatch.status_code, mismatch.json()) == (403, {"error": "auth.invalid_origin"})
        capitals = client.get(server.admin("/healthz"), headers={"x-forwarded-proto": "HTTPS"})
        assert (capitals.status_code, capitals.json()) == (403, {"error": "auth.invalid_origin"})


def test_every_write_check_refuses_with_its_code(admin):
    server, client, csrf = admin
    good = write_headers(server, csrf)
    body = {"live_log_columns": ["time", "status"]}

    def put(headers):
        return client.put(server.admin("/api/preferences"), headers=headers, json=body)

    assert put(good).status_code == 200
    cases = [
        ("no origin", {k: v for k, v in good.items() if k != "origin"}, 403, "auth.csrf"),
        ("foreign origin", {**good, "origin": "http://evil.example"}, 403, "auth.invalid_origin"),
        ("origin of another port", {**good, "origin": "http://127.0.0.1:1"}, 403, "auth.invalid_origin"),
        ("no marker", {k: v for k, v in good.items() if k != "x-zelgate-request"}, 403, "auth.csrf"),
        ("marker 2", {**good, "x-zelgate-request": "2"}, 403, "auth.csrf"),
        ("no csrf token", {k: v for k, v in good.items() if k != "x-csrf-token"}, 403, "auth.csrf"),
        ("csrf one short", {**good, "x-csrf-token": csrf[:-1]}, 403, "auth.csrf"),
        ("cross-site fetch", {**good, "sec-fetch-site": "cross-site"}, 403, "auth.invalid_origin"),
        ("foreign host", {**good, "host": "evil.example"}, 403, "auth.invalid_host"),
    ]
    for name, headers, status, code in cases:
        answer = put(headers)
        assert (answer.status_code, answer.json()) == (status, {"error": code}), name
    for site in ["same-site", "Cross-Site", "same-origin"]:
        assert put({**good, "sec-fetch-site": site}).status_code == 200, site

    two_origins = httpx.Headers(list(good.items()) + [("origin", origin(server))])
    answer = put(two_origins)
    assert (answer.status_code, answer.json()) == (403, {"error": "auth.invalid_origin"})

    cookie = f"zelgate_session={client.cookies.get('zelgate_session')}"
    two_hosts = (f"GET /api/auth/session HTTP/1.1\r\nHost: 127.0.0.1:{server.admin_port}\r\n"
                 f"Host: 127.0.0.1:{server.admin_port}\r\nCookie: {cookie}\r\nConnection: close\r\n\r\n")
    assert raw(server.admin_port, two_hosts.encode()) == (403, '{"error":"auth.invalid_host"}')
    absolute = (f"GET http://127.0.0.1:{server.admin_port}/api/auth/session HTTP/1.1\r\n"
                f"Host: 127.0.0.1:{server.admin_port}\r\nCookie: {cookie}\r\nConnection: close\r\n\r\n")
    assert raw(server.admin_port, absolute.encode()) == (403, '{"error":"auth.invalid_host"}')

    # Reads need no write checks; OPTIONS with a session neither.
    assert client.get(server.admin("/api/preferences")).json() == {"live_log_columns": ["time", "status"],
                                                                   "theme": "dark"}
    assert client.request("OPTIONS", server.admin("/api/preferences")).status_code == 405
    assert httpx.request("OPTIONS", server.admin("/api/preferences"), timeout=10).status_code == 401


def test_login_throttle_per_client_address(admin):
    server, _, _ = admin
    with httpx.Client(timeout=30) as client:
        for i in range(10):
            answer = client.post(server.admin("/api/auth/login"), headers=write_headers(server),
                                 json={"username": "admin", "password": f"wrong password {i}"})
            if answer.status_code == 429:
                break
        # The fixture's setup and login used two attempts of 127.0.0.1's window.
        limited = client.post(server.admin("/api/auth/login"), headers=write_headers(server),
                              json={"username": "admin", "password": PASSWORD})
        assert (limited.status_code, limited.json()) == (429, {"error": "auth.rate_limited"})
        assert limited.headers["retry-after"] == "60"
    transport = httpx.HTTPTransport(local_address="127.0.0.2")
    with httpx.Client(timeout=30, transport=transport) as elsewhere:
        allowed = elsewhere.post(server.admin("/api/auth/login"), headers=write_headers(server),
                                 json={"username": "admin", "password": PASSWORD})
        assert allowed.status_code == 200, allowed.text


@pytest.mark.parametrize("content, content_type, status", [
    ('{"username":"admin","password":"x"}', None, 415),
    ('{"username":"admin",', "application/json", 400),
    ('{"username":"admin","password":"x","remember":true}', "application/json", 400),
    ('{"username":"admin","password":1}', "application/json", 400),
    ('{"username":"admin","username":"admin","password":"x"}', "application/json", 400),
])
def test_login_bodies_refused_as_invalid_request(admin, content, content_type, status):
    server, _, _ = admin
    headers = {"origin": origin(server), "x-zelgate-request": "1"}
    if content_type:
        headers["content-type"] = content_type
    answer = httpx.post(server.admin("/api/auth/login"), headers=headers, content=content, timeout=10)
    assert (answer.status_code, answer.json()) == (status, {"error": "auth.invalid_request"})


def test_login_accepts_the_array_form(admin):
    server, _, _ = admin
    answer = httpx.post(server.admin("/api/auth/login"), headers=write_headers(server),
                        content=f'["admin", "{PASSWORD}"]', timeout=10)
    assert answer.status_code == 200


@pytest.mark.parametrize("content, content_type, status, text", [
    ('{}', "text/plain", 415, "Expected request with `Content-Type: application/json`"),
    ('{"current_password":', "application/json", 400, "Failed to parse the request body as JSON: "),
    ('{"current_password":"a","password":"b"}', "application/json", 422,
     "Failed to deserialize the JSON body into the target type: "),
    ('{"current_password":"a","new_password":5}', "application/json", 422,
     "Failed to deserialize the JSON body into the target type: "),
])
def test_password_change_bodies_refused_in_plain_text(admin, content, content_type, status, text):
    server, client, csrf = admin
    answer = client.post(server.admin("/api/auth/password"),
                         headers={**write_headers(server, csrf), "content-type": content_type}, content=content)
    assert answer.status_code == status
    assert answer.headers["content-type"] == "text/plain; charset=utf-8"
    assert answer.text.startswith(text)


def test_body_limits(admin):
    server, client, csrf = admin
    big_login = '{"username":"admin","password":"' + "x" * (4097 - 34) + '"}'
    assert len(big_login) == 4097
    answer = httpx.post(server.admin("/api/auth/login"), headers=write_headers(server), content=big_login,
                        timeout=10)
    assert (answer.status_code, answer.json()) == (413, {"error": "auth.invalid_request"})

    def chunks():
        yield big_login[:2000].encode()
        yield big_login[2000:].encode()

    chunked = httpx.post(server.admin("/api/auth/login"), headers=write_headers(server), content=chunks(),
                         timeout=10)
    assert (chunked.status_code, chunked.json()) == (413, {"error": "auth.invalid_request"})

    password = client.post(server.admin("/api/auth/password"), headers=write_headers(server, csrf),
                           content='{"current_password":"' + "x" * 4100 + '"}')
    assert password.status_code == 413
    assert password.text == "Failed to buffer the request body: length limit exceeded"

    padded = '{"live_log_columns":["time"]' + " " * (5000 - 29) + "}"
    assert len(padded) == 5000
    saved = client.put(server.admin("/api/preferences"), headers=write_headers(server, csrf), content=padded)
    assert saved.status_code == 200, saved.text


def test_routing_answers_and_security_headers(admin):
    server, client, csrf = admin
    anonymous = httpx.Client(timeout=10)
    try:
        head = anonymous.head(server.admin("/healthz"))
        assert head.status_code == 200 and head.content == b""
        assert head.headers["content-type"] == "application/json"
        for path in ["/assets/login.js", "/assets/style.css", "/assets/login-langs.json", "/favicon.svg"]:
            assert anonymous.get(server.admin(path)).status_code == 200, path
        for script in panel_scripts():
            answer = anonymous.get(server.admin(script.address))
            assert (answer.status_code, answer.json()) == (401, {"error": "auth.required"}), script.file
        assert anonymous.get(server.admin("/api/status/")).status_code == 401
        docs = anonymous.get(server.admin("/docs/?x=1"))
        assert docs.status_code == 303 and docs.headers["location"] == "/?next=docs"
        assert "default-src 'self'" in docs.headers["content-security-policy"]
        sign_in_page = anonymous.get(server.admin("/vhosts"))
        assert sign_in_page.status_code == 200 and 'src="/assets/login.js"' in sign_in_page.text
        assert sign_in_page.headers["cache-control"] == "private, no-store, no-cache"
        assert sign_in_page.headers["x-frame-options"] == "DENY"
        assert "set-cookie" not in sign_in_page.headers
    finally:
        anonymous.close()

    assert client.get(server.admin("/api/status/")).json() == {"error": "not_found"}
    not_allowed = client.post(server.admin("/healthz"), headers=write_headers(server, csrf))
    assert not_allowed.status_code == 405 and not_allowed.headers["allow"] == "GET, HEAD"
    panel = client.get(server.admin("/vhosts"))
    assert panel.status_code == 200 and 'href="/docs"' in panel.text
    tags = re.findall(r'<script src="(/assets/[a-z0-9/-]+\.js)"></script>', panel.text)
    assert tags == [script.address for script in panel_scripts()]
    for path in tags:
        script = client.get(server.admin(path))
        assert (script.status_code, script.headers["content-type"]) == (200, "text/javascript; charset=utf-8"), path
    docs = client.get(server.admin("/docs"))
    assert docs.status_code == 200
    assert docs.headers["content-security-policy"].startswith("default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'")
    init = client.get(server.admin("/docs/init.js"))
    assert init.headers["content-security-policy"].startswith("default-src 'self'")
    for path in ["/docs/swagger-ui-bundle.js", "/docs/swagger-ui.css", "/docs/licenses.txt", "/docs/style.css",
                 "/assets/langs.json"]:
        assert client.get(server.admin(path)).status_code == 200, path
    schema = client.get(server.admin("/docs/openapi.json")).json()
    assert schema["openapi"] == "3.0.3"
    assert schema["info"]["version"] == "0.23.3"


def test_openapi_document_validates(admin, tmp_path):
    server, client, _ = admin
    source = os.environ.get("ZEL_GATE_SOURCE_DIR", "")
    modules = os.path.join(source, "third_party", "npm", "node_modules")
    if not os.path.isdir(os.path.join(modules, "@apidevtools", "swagger-parser")):
        pytest.skip("@apidevtools/swagger-parser is not installed (scripts/install-deps)")
    document = tmp_path / "openapi.json"
    document.write_text(client.get(server.admin("/docs/openapi.json")).text)
    script = ("const p=require('@apidevtools/swagger-parser');"
              "p.validate(process.argv[1]).then(()=>console.log('valid'),e=>{console.error(e.message);process.exit(1)})")
    import subprocess
    done = subprocess.run(["node", "-e", script, str(document)], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "NODE_PATH": modules})
    assert done.returncode == 0, done.stderr


def test_tls_listener_with_cleartext_redirect(serve, seed_data_dir):
    from serve_fixture import free_port
    port = free_port()
    data_dir = seed_data_dir({"administration": {"listen": f"127.0.0.1:{port}", "tls": True}})
    server = serve(data_dir=data_dir, admin_port=port, admin_flag=False)
    assert f"  Panel:  https://127.0.0.1:{port}\n" in server.banner

    redirect = raw(port, f"GET /overview?tab=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
    assert redirect[0] == 308
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(f"GET /overview?tab=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                break
            head += chunk
    lines = head.decode().lower().split("\r\n")
    assert f"location: https://127.0.0.1:{port}/overview?tab=1" in lines
    assert "cache-control: no-store" in lines
    assert not any(line.startswith("content-security-policy") for line in lines)
    two_hosts = raw(port, f"GET / HTTP/1.1\r\nHost: a:{port}\r\nHost: a:{port}\r\nConnection: close\r\n\r\n".encode())
    assert two_hosts == (400, '{"error":"auth.invalid_host"}')
    no_host = raw(port, b"GET / HTTP/1.0\r\n\r\n")
    assert no_host == (400, '{"error":"auth.invalid_host"}')

    import ssl
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2", "http/1.1"])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as plain:
        with context.wrap_socket(plain, server_hostname="localhost") as tls:
            assert tls.selected_alpn_protocol() == "http/1.1"

    base = f"https://127.0.0.1:{port}"
    headers = {"origin": base, "x-zelgate-request": "1"}
    with httpx.Client(timeout=20, verify=False) as client:
        assert client.get(base + "/healthz").json() == {"status": "ok"}
        token = setup_token(server)
        setup = client.post(base + "/api/auth/setup", headers=headers,
                            json={"token": token, "username": "admin", "password": PASSWORD})
        assert setup.status_code == 200, setup.text
        login = client.post(base + "/api/auth/login", headers=headers, json={"username": "admin", "password": PASSWORD})
        assert login.status_code == 200, login.text
        assert set_cookie_of(login)[0].endswith("; Max-Age=2592000; Secure")
        assert client.get(base + "/api/auth/session").status_code == 200
    assert server.stop() == 0


def login_from(server, address, password):
    transport = httpx.HTTPTransport(local_address=address)
    with httpx.Client(timeout=30, transport=transport) as client:
        return client.post(server.admin("/api/auth/login"), headers=write_headers(server),
                           json={"username": "admin", "password": password})


def fill_process_window(server):
    """What ten addresses with ten wrong passwords each leave behind within a minute: the store's
    process-wide window full (sending them takes longer than a minute on a loaded machine)."""
    db = sqlite3.connect(os.path.join(server.data_dir, "config.sqlite3"), timeout=10)
    try:
        db.execute("UPDATE auth_throttle SET window_start = CAST(strftime('%s', 'now') AS INTEGER), attempts = 100")
        db.commit()
    finally:
        db.close()


def test_wrong_passwords_from_many_addresses_never_lock_the_administrator_out(admin):
    server, _, _ = admin
    # One address fails before the window fills: it has a failure in its own window afterwards.
    assert login_from(server, "127.0.0.60", "wrong password").status_code == 401
    for host in range(10, 13):
        assert login_from(server, f"127.0.0.{host}", "wrong password").status_code == 401
    fill_process_window(server)
    # An address with a failure in its window waits for the process-wide window ...
    for host in (60, 10):
        refused = login_from(server, f"127.0.0.{host}", PASSWORD)
        assert (refused.status_code, refused.json()) == (429, {"error": "auth.rate_limited"})
    # ... one without is let through, as often as its own window allows, and fails like any other.
    assert login_from(server, "127.0.0.50", PASSWORD).status_code == 200
    assert login_from(server, "127.0.0.51", "wrong password").status_code == 401
    assert login_from(server, "127.0.0.51", PASSWORD).status_code == 429


def test_failing_clients_never_hold_both_hashing_permits(admin):
    import threading
    server, _, _ = admin
    suspects = [f"127.0.1.{host}" for host in range(1, 9)]
    for address in suspects:
        assert login_from(server, address, "wrong password").status_code == 401
    stop = threading.Event()

    def hammer(address):
        # Eight more wrong passwords at most: the address's own window holds ten.
        for i in range(8):
            if stop.is_set():
                return
            login_from(server, address, f"wrong password {i}")

    threads = [threading.Thread(target=hammer, args=(address,)) for address in suspects]
    for thread in threads:
        thread.start()
    try:
        answers = [login_from(server, f"127.0.2.{host}", PASSWORD) for host in range(1, 7)]
    finally:
        stop.set()
        for thread in threads:
            thread.join(timeout=60)
    assert [a.status_code for a in answers] == [200] * 6, [a.text for a in answers]


def process_memory_holds(pid, needle):
    """Whether a writable mapping of the process holds `needle` (mappings of at most 256 MiB: the
    heap, the allocator's regions and the thread stacks, not a sanitizer's shadow)."""
    found = False
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if not fields[1].startswith("rw") or end - start > 256 << 20:
                continue
            if len(fields) > 5 and fields[5] in ("[vvar]", "[vsyscall]"):
                continue
            try:
                mem.seek(start)
                if needle in mem.read(end - start):
                    found = True
            except (OSError, ValueError, OverflowError):
                continue
    return found


def test_a_password_sent_with_escapes_leaves_no_decoded_copy(admin):
    server, _, _ = admin
    marker = "Wipe-" + secrets.token_hex(12)
    # The body holds the password escaped; only decoding it makes the marker's bytes. The marker
    # comes after 16 other bytes: an allocator may reuse the first bytes of a freed block.
    escaped = "".join(f"\\u{ord(c):04x}" for c in "0123456789abcdef" + marker)
    body = '{"username":"admin","password":"' + escaped + '"}'
    for attempt in range(2):
        answer = httpx.post(server.admin("/api/auth/login"), headers=write_headers(server), content=body, timeout=20)
        assert answer.status_code == 401, answer.text
    assert not process_memory_holds(server.proc.pid, marker.encode())
