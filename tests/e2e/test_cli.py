"""The command line as a user meets it: exit statuses, help, version and the error report."""
import pytest


def test_no_subcommand_is_an_error(run_cli):
    result = run_cli()
    assert result.returncode == 1
    assert result.stderr == "Error: a subcommand is required (or use --livelogs)\n"


def test_unparsable_logging_filter_falls_back_and_the_command_runs(run_cli):
    result = run_cli(env={"ZEL_GATE_LOG": "zel_gate=loud,,=="})
    assert result.returncode == 1
    assert result.stderr.endswith("Error: a subcommand is required (or use --livelogs)\n")


@pytest.mark.parametrize("args", [["--version"], ["-V"]])
def test_version(run_cli, args):
    result = run_cli(*args)
    assert result.returncode == 0
    assert result.stdout == "zel-gate 0.23.3\n"
    assert result.stderr == ""


def test_root_help(run_cli):
    result = run_cli("--help")
    assert result.returncode == 0
    assert result.stderr == ""
    out = result.stdout
    assert "0.23.3" in out.splitlines()[0]
    for text in [
        "Usage: zel-gate",
        "--data-dir", "ZEL_GATE_DATA_DIR", "./data",
        "--admin-listen", "ZEL_GATE_ADMIN_LISTEN", "127.0.0.1:9090",
        "--update-repository-url", "ZEL_GATE_UPDATE_REPOSITORY_URL",
        "--update-version-url", "ZEL_GATE_UPDATE_VERSION_URL",
        "--update-check-interval-secs", "ZEL_GATE_UPDATE_CHECK_INTERVAL_SECS",
        "Seconds between release checks. Set to 0 to disable automatic checks",
        "--livelogs",
        "Start proxy and local administration listener",
        "Compatibility alias for `admin setup-token`; never an API access token",
        "Local administrator setup, password recovery and session management",
        "Manage local certificate files and hot-reload certificate bindings",
        "Read or replace configuration through the running admin API",
    ]:
        assert text in out, text
    assert "accept-remote-admin-risk" not in out
    assert run_cli("help").stdout == out


def test_serve_help(run_cli):
    result = run_cli("serve", "--help")
    assert result.returncode == 0
    out = result.stdout
    for text in [
        "Start proxy and local administration listener",
        "Usage: zel-gate serve",
        "--tls-listen TLS_LISTEN", "Optional HTTPS listener.", "ZEL_GATE_TLS_LISTEN",
        "--proxy-listen PROXY_LISTEN", "ZEL_GATE_PROXY_LISTEN", "127.0.0.1:8080",
        "--demo-listen DEMO_LISTEN", "ZEL_GATE_DEMO_LISTEN", "127.0.0.1:9000",
        "--max-connections MAX_CONNECTIONS", "512",
        "--max-inflight MAX_INFLIGHT", "256",
        "Includes upload time until upstream response headers arrive; applies to vhosts whose proxy_timeouts set "
        "response_header_timeout_seconds to null (a vhost without proxy_timeouts waits 120 s)",
        "Inactivity in either direction; independent of ordinary HTTP bodies",
        "Permit an administration listener on an unspecified address such as 0.0.0.0",
        "SIGINT (Ctrl+C), SIGTERM and SIGHUP stop the server gracefully",
        "A stop signal during the start waits until the server runs, then stops it the same way.",
        "A further signal during the stop changes nothing: the stop runs to its end.",
    ]:
        assert text in out, text
    assert "SIGHUP" not in run_cli("--help").stdout, "the stop sentence is serve's own"
    # The order of the options is the order of the record.
    order = ["--tls-listen", "--proxy-listen", "--demo ", "--demo-listen", "--max-connections", "--max-inflight",
             "--upstream-timeout-secs", "--body-idle-timeout-secs", "--websocket-idle-timeout-secs",
             "--shutdown-timeout-secs", "--allow-remote-admin"]
    positions = [out.index(name) for name in order]
    assert positions == sorted(positions)
    assert run_cli("help", "serve").stdout == out


@pytest.mark.parametrize("args,help_line", [
    (["admin", "--help"], "Create the sole administrator. Requires ownership of the private data directory"),
    (["admin", "help"], "Revoke all browser/CLI sessions without changing the password"),
    (["tls", "--help"], "Stage an externally issued pair (for example Certbot)"),
    (["config", "help"], "Validate JSON, ACLs, headers and backend policy without changing the database"),
    (["help", "config", "apply"], "Atomically validate, save and apply a full configuration document"),
])
def test_subcommand_help(run_cli, args, help_line):
    result = run_cli(*args)
    assert result.returncode == 0
    assert help_line in result.stdout


@pytest.mark.parametrize("command", ["admin", "tls", "config"])
def test_group_without_subcommand_prints_its_help_as_usage_error(run_cli, command):
    result = run_cli(command)
    assert result.returncode == 2
    assert result.stdout == ""
    assert f"Usage: zel-gate {command}" in result.stderr


@pytest.mark.parametrize("args,env,expected", [
    (["--admin-listen", "localhost:9090", "admin", "status"], {},
     "invalid value 'localhost:9090' for '--admin-listen <ADMIN_LISTEN>': invalid socket address syntax"),
    (["config", "get", "--admin-listen", "127.0.0.1:65536"], {}, "'--admin-listen <ADMIN_LISTEN>'"),
    (["config", "get"], {"ZEL_GATE_ADMIN_LISTEN": "admin.example:9090"}, "'--admin-listen <ADMIN_LISTEN>'"),
    (["serve"], {"ZEL_GATE_PROXY_LISTEN": "127.0.0.1"}, "'--proxy-listen <PROXY_LISTEN>'"),
    (["--update-check-interval-secs", "soon", "serve"], {}, "invalid digit found in string"),
    (["serve", "--max-connections", "-1"], {}, "--max-connections"),
    (["serve", "--demo=yes"], {}, "demo"),
    (["serve", "--unknown"], {}, "--unknown"),
    (["tls", "generate", "--name", "dev"], {}, "--hosts"),
    (["config", "apply"], {}, "FILE"),
    (["config", "apply", "--file", "site.json"], {}, "--file"),
    (["admin", "--data-dir", "x"], {}, "requires a subcommand"),
    (["frobnicate"], {}, "frobnicate"),
])
def test_usage_errors_exit_2(run_cli, tmp_path, args, env, expected):
    result = run_cli(*args, env=env)
    assert result.returncode == 2
    assert result.stdout == ""
    assert expected in result.stderr
    assert "Usage: zel-gate" in result.stderr
    assert not (tmp_path / "data").exists()


@pytest.mark.parametrize("args,env,message", [
    (["serve", "--proxy-listen", "0.0.0.0:0"], {}, "listener ports must be nonzero"),
    (["--admin-listen", "127.0.0.1:0", "serve"], {}, "listener ports must be nonzero"),
    (["serve", "--max-connections", "4097"], {}, "limits must be 1..4096"),
    (["serve", "--max-inflight", "0"], {}, "limits must be 1..4096"),
    (["serve", "--shutdown-timeout-secs", "0"], {}, "timeouts must be positive"),
    (["serve", "--upstream-timeout-secs", "0"], {}, "timeouts must be positive"),
    (["serve", "--proxy-listen", "127.0.0.2:9090"], {}, "admin and proxy ports must differ"),
    (["serve", "--tls-listen", "127.0.0.1:8080"], {}, "TLS listener port must be nonzero and differ from HTTP/admin"),
    (["serve"], {"ZEL_GATE_TLS_LISTEN": "[::1]:9090"}, "TLS listener port must be nonzero and differ from HTTP/admin"),
    (["serve", "--demo", "--demo-listen", "0.0.0.0:9000"], {}, "demo must bind to a nonzero loopback port"),
    (["serve", "--demo", "--demo-listen", "[::2]:9000"], {}, "demo must bind to a nonzero loopback port"),
    (["serve", "--demo", "--demo-listen", "127.0.0.1:8080"], {}, "demo port must differ from proxy/admin"),
    (["serve", "--update-check-interval-secs", "2678401"], {},
     "update check interval must be at most 31 days (2678400 seconds)"),
    (["serve"], {"ZEL_GATE_UPDATE_VERSION_URL": "ftp://example.com/release.toml"},
     "update version URL must use http:// or https://"),
    (["serve", "--update-repository-url", "https://user:pw@example.com/"], {},
     "update repository URL must not contain credentials"),
    # The compatibility flag is accepted anywhere and changes nothing.
    (["--accept-remote-admin-risk", "serve", "--max-connections", "0"], {}, "limits must be 1..4096"),
    (["serve", "--max-connections", "0", "--accept-remote-admin-risk"], {}, "limits must be 1..4096"),
    (["--livelogs", "serve"], {}, "--livelogs cannot be combined with a subcommand"),
    (["admin", "status", "--livelogs"], {}, "--livelogs cannot be combined with a subcommand"),
])
def test_command_errors_exit_1_before_the_data_directory_is_touched(run_cli, tmp_path, args, env, message):
    result = run_cli(*args, env=env)
    assert result.returncode == 1
    assert result.stderr == f"Error: {message}\n"
    assert result.stdout == ""
    assert not (tmp_path / "data").exists()
