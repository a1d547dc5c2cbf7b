"""`zel-gate config validate FILE`: offline validation of a configuration file. It reads the file,
checks the document as a server would and touches neither a data directory nor a server."""
import json

import pytest

VALID = "Configuration valid. No database or runtime changes made.\n"

KEYS = ("`administration`, `logging`, `prometheus`, `listeners`, `docker_agents`, `streams`, `redirects`, "
        "`not_found_hosts`, `cache`, `transform`, `pages`, `compression`, `server_header`, `diagnostic_headers`, "
        "`forwarding`, `tls`, `vhosts`, `host_policies`, `acl_profiles`, `headers`")


def site(**vhost_changes):
    vhost = {
        "id": "app",
        "frontend": {"hosts": ["app.example.test"], "listener_ids": ["web"]},
        "backends": [{"id": "a", "url": "http://127.0.0.1:3000", "allow_private": True}],
        "load_balancing": {"health_check": {"mode": "off"}},
    }
    vhost.update(vhost_changes)
    return {
        "listeners": {"endpoints": [{"id": "web", "name": "Web", "binding": {"address": "127.0.0.1:8080"}}]},
        "vhosts": [vhost],
    }


def validate(run_cli, tmp_path, content, env=None):
    path = tmp_path / "site.json"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    return run_cli("config", "validate", str(path), env=env)


def expect_error(result, message):
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.endswith("Error: " + message), result.stderr


@pytest.mark.parametrize("document", ["{}", "[]", "{}\n", json.dumps(site()), json.dumps(site(), indent=2)])
def test_valid_documents(run_cli, tmp_path, document):
    result = validate(run_cli, tmp_path, document)
    assert result.returncode == 0, result.stderr
    assert result.stdout == VALID
    assert result.stderr == ""
    # Offline: no data directory is created or prepared.
    assert not (tmp_path / "data").exists()


@pytest.mark.parametrize("content,message", [
    ('{"cache": {},\n"vhost": []}', "unknown field `vhost`, expected one of " + KEYS + " at line 2 column 7\n"),
    ('{"Vhosts": []}', "unknown field `Vhosts`, expected one of " + KEYS + " at line 1 column 9\n"),
    ('{"cache": {}\n  "tls": {}\n}', "expected `,` or `}` at line 2 column 3\n"),
    ('{"tls": {}, "tls": {}}', "duplicate field `tls` at line 1 column 17\n"),
    ('{"vhosts": null}', "invalid type: null, expected a sequence at line 1 column 15\n"),
    ("{} trailing", "trailing characters at line 1 column 4\n"),
    ("", "EOF while parsing a value at line 1 column 0\n"),
    (b"\xef\xbb\xbf{}", "expected value at line 1 column 1\n"),
    (b'{"pages": {"direct_ip": {"html": "\xff"}}}', "invalid unicode code point at line 1 column 36\n"),
])
def test_reading_errors_name_line_and_column(run_cli, tmp_path, content, message):
    expect_error(validate(run_cli, tmp_path, content), message)


@pytest.mark.parametrize("document,message", [
    (site(backends=[{"id": "a", "url": "http://127.0.0.1:3000", "weight": 0}]),
     "vhost app\n\nCaused by:\n    backend weight must be 1..256\n"),
    (site(id="bad id"), "vhost bad id\n\nCaused by:\n    invalid vhost id\n"),
    (site(frontend={"hosts": ["app.example.test"], "listener_ids": ["nowhere"]}), "unknown named listener: nowhere\n"),
    ({**site(), "vhosts": [site()["vhosts"][0], site()["vhosts"][0]]}, "duplicate vhost id\n"),
    ({"compression": {"min_bytes": 1}}, "compression.min_bytes must be 32..1048576\n"),
    ({"listeners": {"endpoints": [{"id": "x", "binding": {"address": "127.0.0.1:9090"}}]}},
     "listener cannot share administration port\n"),
    (site(backends=[{"id": "a", "url": "http://127.0.0.1:8080", "allow_private": True}]),
     "vhost app backend a\n\nCaused by:\n    backend resolves to a local ZelGate listener (127.0.0.1:8080 via "
     "127.0.0.1:8080); set allow_private=true and accept_local_listener_risk=true only after accepting "
     "proxy-loop/control-plane exposure risk\n"),
    (site(backends=[{"id": "a", "url": "http://10.0.0.5:3000", "allow_private": True,
                     "address_allowlist": ["192.168.0.0/16"]}]),
     "vhost app backend a\n\nCaused by:\n    backend address is outside its CIDR allowlist\n"),
])
def test_validation_failures(run_cli, tmp_path, document, message):
    expect_error(validate(run_cli, tmp_path, json.dumps(document)), message)


def test_listener_conflict_is_reported_in_full(run_cli, tmp_path):
    document = {"listeners": {"endpoints": [
        {"id": "t", "name": "TLS", "binding": {"address": "0.0.0.0:8443", "tls": True, "http3": None}},
        {"id": "p", "name": "Plain", "binding": {"address": "127.0.0.1:8443"}},
    ]}}
    expect_error(validate(run_cli, tmp_path, json.dumps(document)),
                 "Listener conflict: 0.0.0.0:8443 [listener 't' (TLS)] overlaps 127.0.0.1:8443 [listener 'p' (Plain)]. "
                 "Existing: TLS=true, HTTP/2=true, h2c=false, HTTP/3=None; requested: TLS=false, HTTP/2=false, "
                 "h2c=false, HTTP/3=None. A shared IP/port (including wildcard bindings) must use the same protocols "
                 "AND H3 limits. Select the same named listener in the vhost, align these settings, or use another "
                 "IP/port.\n")


def test_file_size_limit(run_cli, tmp_path):
    exactly = "{}" + " " * (262144 - 2)
    result = validate(run_cli, tmp_path, exactly)
    assert result.returncode == 0, result.stderr
    assert result.stdout == VALID
    expect_error(validate(run_cli, tmp_path, exactly + " "), "config file exceeds 256 KiB\n")


def test_missing_file(run_cli, tmp_path):
    result = run_cli("config", "validate", str(tmp_path / "absent.json"))
    expect_error(result, "No such file or directory\n")


@pytest.mark.parametrize("env,message", [
    ({"ZEL_GATE_TLS_LISTEN": ""}, None),
    ({"ZEL_GATE_TLS_LISTEN": "bad"}, "invalid socket address syntax\n"),
    ({"ZEL_GATE_PROXY_LISTEN": "127.0.0.1"}, "invalid socket address syntax\n"),
    ({"ZEL_GATE_PROXY_LISTEN": "127.0.0.1:8081", "ZEL_GATE_TLS_LISTEN": "127.0.0.1:8443"}, None),
])
def test_listen_addresses_from_the_environment(run_cli, tmp_path, env, message):
    result = validate(run_cli, tmp_path, json.dumps(site()), env=env)
    if message is None:
        assert result.returncode == 0, result.stderr
        assert result.stdout == VALID
    else:
        expect_error(result, message)


def test_administration_address_is_the_one_in_force(run_cli, tmp_path):
    document = {"listeners": {"endpoints": [{"id": "x", "binding": {"address": "127.0.0.1:9191"}}]}}
    result = validate(run_cli, tmp_path, json.dumps(document))
    assert result.returncode == 0, result.stderr
    result = run_cli("--admin-listen", "127.0.0.1:9191", "config", "validate", str(tmp_path / "site.json"))
    expect_error(result, "listener cannot share administration port\n")


def test_document_wide_rules_of_compilation(run_cli, tmp_path):
    expect_error(validate(run_cli, tmp_path, json.dumps({"administration": {"listen": "0.0.0.0:9443"}})),
                 "a persisted remote administration listener requires administration TLS\n")
    vhosts = [dict(site()["vhosts"][0], id=f"v{i}", frontend={"hosts": [f"v{i}.example.test"], "listener_ids": ["web"]})
              for i in range(65)]
    expect_error(validate(run_cli, tmp_path, json.dumps({**site(), "vhosts": vhosts})), "too many vhosts (max 64)\n")
    result = validate(run_cli, tmp_path, json.dumps({**site(), "vhosts": vhosts[:64]}))
    assert result.returncode == 0, result.stderr


def test_certificate_directory_of_the_data_directory(run_cli, tmp_path):
    """HTTP/3 needs certificates: the data directory's "certs" folder is used when it exists."""
    document = json.dumps({"listeners": {"endpoints": [
        {"id": "s", "binding": {"address": "127.0.0.1:8443", "tls": True}}]}})
    data = tmp_path / "state"
    result = validate(run_cli, tmp_path, document, env={"ZEL_GATE_DATA_DIR": str(data)})
    expect_error(result, "HTTP/3 requires available TLS certificates\n")
    assert not data.exists()
    (data / "certs").mkdir(parents=True)
    result = validate(run_cli, tmp_path, document, env={"ZEL_GATE_DATA_DIR": str(data)})
    assert result.returncode == 0, result.stderr
    assert result.stdout == VALID
    assert sorted(p.name for p in data.iterdir()) == ["certs"]
