"""The offline administrator commands (`admin ...`, `token`) on a data directory, alone and while
`zel-gate serve` runs on it; the no-echo prompts through a pseudo-terminal."""
import os
import pty
import select
import sqlite3
import stat
import signal
import subprocess
import time

import httpx
import pytest

from serve_fixture import seed

PASSWORD = "correct horse battery staple"
NEW_PASSWORD = "another long passphrase"
NO_STORE = "Error: database does not exist; start zel-gate serve or run zel-gate admin init first\n"


def generation(data_dir):
    db = sqlite3.connect(os.path.join(data_dir, "config.sqlite3"), timeout=10)
    try:
        return db.execute("SELECT generation FROM administrator WHERE id = 1").fetchone()[0]
    finally:
        db.close()


def init(run_cli, data_dir, username="admin", password=PASSWORD):
    return run_cli("--data-dir", str(data_dir), "admin", "init", "--username", username, "--password-stdin",
                   input=password + "\n")


def test_status_setup_token_init_and_logout_all(run_cli, tmp_path):
    data = tmp_path / "data"
    status = run_cli("--data-dir", str(data), "admin", "status")
    assert (status.returncode, status.stdout, status.stderr) == (1, "", NO_STORE)
    assert not data.exists()

    first = run_cli("--data-dir", str(data), "admin", "setup-token")
    assert first.returncode == 0, first.stderr
    token = first.stdout
    assert len(token) == 65 and token.endswith("\n") and all(c in "0123456789abcdef" for c in token[:-1])
    assert run_cli("--data-dir", str(data), "token").stdout == token
    assert stat.S_IMODE(os.stat(data / "setup-token").st_mode) == 0o600

    # Mixed-case name, a 12-byte password followed by CR LF.
    created = run_cli("--data-dir", str(data), "admin", "init", "--username", "  Admin.One ", "--password-stdin",
                      input="twelve bytes\r\n")
    assert (created.returncode, created.stdout) == (0, "Administrator 'admin.one' created. No default credentials exist.\n"), created.stderr
    assert not (data / "setup-token").exists()
    # The setup token still in this process's hands no longer works as a credential; the stored
    # password is the 12 bytes without CR LF.
    assert generation(data) == 1

    status = run_cli("--data-dir", str(data), "admin", "status")
    assert (status.returncode, status.stdout) == (0, "Administrator: admin.one\nSetup: complete\nSchema: 5\n")
    assert "argon2" not in status.stdout + status.stderr

    for command in (["admin", "setup-token"], ["token"]):
        refused = run_cli("--data-dir", str(data), *command)
        assert (refused.returncode, refused.stderr) == (
            1, "Error: setup is complete; setup tokens no longer authorize anything\n")
    again = run_cli("--data-dir", str(data), "admin", "init", "--username", "other")
    assert (again.returncode, again.stderr) == (1, "Error: administrator already exists; use admin reset-password\n")

    for _ in range(2):
        done = run_cli("--data-dir", str(data), "admin", "logout-all")
        assert (done.returncode, done.stdout) == (0, "All administrator sessions revoked.\n")
    assert generation(data) == 3


def test_commands_before_setup(run_cli, seed_bin, tmp_path):
    data = tmp_path / "data"
    assert run_cli("--data-dir", str(data), "admin", "setup-token").returncode == 0
    # init creates a complete store; the others need one.
    for command in (["admin", "reset-password", "--password-stdin"], ["admin", "logout-all"]):
        assert run_cli("--data-dir", str(data), *command).stderr == NO_STORE
    # An emptied store file is no new installation: it is refused, named, and left as it is.
    database = data / "config.sqlite3"
    database.touch(mode=0o600)
    emptied = run_cli("--data-dir", str(data), "admin", "status")
    assert emptied.returncode == 1 and emptied.stderr.startswith(f"Error: cannot open the store {database}\n")
    assert database.stat().st_size == 0
    database.unlink()
    seed(seed_bin, data, {})  # a store without an administrator
    status = run_cli("--data-dir", str(data), "admin", "status")
    assert (status.returncode, status.stdout) == (0, "Setup: required\nUse zel-gate admin init --username YOUR_NAME\n")
    reset = run_cli("--data-dir", str(data), "admin", "reset-password", "--password-stdin", input=PASSWORD)
    assert reset.stderr == "Error: administrator is not initialized; use admin init\n"
    logout = run_cli("--data-dir", str(data), "admin", "logout-all")
    assert logout.stderr == "Error: administrator is not initialized\n"


@pytest.mark.parametrize("password,accepted", [
    ("x" * 11, False),
    ("x" * 12, True),
    ("x" * 128, True),
    ("x" * 129, False),
    ("é" * 6, True),            # 12 bytes
    ("é" * 5 + "x", False),     # 11 bytes
    ("  spaces kept  ", True),
    ("twelve bytes\r", False),  # CR without LF stays and is refused
    ("x" * 200, False),          # only 131 bytes are read
])
def test_password_bounds_on_standard_input(run_cli, tmp_path, password, accepted):
    data = tmp_path / "data"
    done = run_cli("--data-dir", str(data), "admin", "init", "--username", "admin", "--password-stdin",
                   input=password)
    if accepted:
        assert done.returncode == 0, done.stderr
    else:
        assert (done.returncode, done.stderr) == (1, "Error: auth.password_policy\n")


def test_password_cut_inside_a_character_is_not_utf8(run_cli, tmp_path, zel_gate_bin):
    done = subprocess.run([zel_gate_bin, "--data-dir", str(tmp_path / "data"), "admin", "init", "--username",
                           "admin", "--password-stdin"], input=b"x" * 130 + "é".encode(), capture_output=True,
                          timeout=30, cwd=tmp_path, env={"NO_COLOR": "1", "PATH": os.environ.get("PATH", "")})
    assert done.returncode == 1
    assert done.stderr.decode() == ("Error: cannot read password from stdin\n\nCaused by:\n"
                                    "    stream did not contain valid UTF-8\n")


def test_refusals_without_a_terminal(run_cli, tmp_path):
    data = tmp_path / "data"
    no_name = run_cli("--data-dir", str(data), "admin", "init", input="admin\n")
    assert no_name.stderr == "Error: --username is required for non-interactive setup\n"
    no_password = run_cli("--data-dir", str(data), "admin", "init", "--username", "admin", input=PASSWORD + "\n")
    assert no_password.stderr == "Error: use --password-stdin for non-interactive password input\n"
    assert init(run_cli, data).returncode == 0
    reset = run_cli("--data-dir", str(data), "admin", "reset-password", input=NEW_PASSWORD + "\n")
    assert reset.stderr == "Error: use --password-stdin for non-interactive password input\n"


def login(server, password):
    with httpx.Client(timeout=20) as client:
        answer = client.post(server.admin("/api/auth/login"),
                             headers={"origin": f"http://127.0.0.1:{server.admin_port}", "x-zelgate-request": "1"},
                             json={"username": "admin", "password": password})
        return answer.status_code, answer.cookies.get("zelgate_session")


def test_reset_password_and_logout_all_while_serving(run_cli, serve, tmp_path):
    data = tmp_path / "data"
    assert init(run_cli, data).returncode == 0
    server = serve(data_dir=data)
    status, session = login(server, PASSWORD)
    assert status == 200 and session

    def session_status(cookie):
        with httpx.Client(timeout=20, cookies={"zelgate_session": cookie}) as client:
            return client.get(server.admin("/api/auth/session")).status_code

    assert session_status(session) == 200
    logout = run_cli("--data-dir", str(data), "admin", "logout-all")
    assert logout.returncode == 0, logout.stderr
    assert session_status(session) == 401

    reset = run_cli("--data-dir", str(data), "admin", "reset-password", "--password-stdin", input=NEW_PASSWORD + "\n")
    assert (reset.returncode, reset.stdout) == (0, "Password reset for 'admin'. All sessions have been revoked.\n")
    assert login(server, PASSWORD)[0] == 401
    assert login(server, NEW_PASSWORD)[0] == 200
    assert server.stop() == 0


def run_in_pty(binary, args, replies, cwd, timeout=30):
    """Runs the command on a pseudo-terminal; writes each reply when its prompt appears; returns
    (exit status, everything the terminal showed)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execve(binary, [binary, *args], {"NO_COLOR": "1", "PATH": os.environ.get("PATH", "")})
    shown = b""
    pending = list(replies)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        if pending and shown.endswith(pending[0][0].encode()):
            os.write(fd, pending.pop(0)[1].encode() + b"\n")
    finished, status = os.waitpid(pid, os.WNOHANG)
    reap_by = time.monotonic() + 30
    while finished == 0 and time.monotonic() < reap_by:
        time.sleep(0.05)
        finished, status = os.waitpid(pid, os.WNOHANG)
    if finished == 0:
        os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), shown.decode(errors="replace")


def test_prompts_on_a_terminal(zel_gate_bin, tmp_path):
    data = tmp_path / "data"
    code, shown = run_in_pty(zel_gate_bin, ["--data-dir", str(data), "admin", "init"], [
        ("Administrator username: ", "Term.User"),
        ("New password (12-128 UTF-8 bytes): ", PASSWORD),
        ("Confirm new password: ", PASSWORD),
    ], tmp_path)
    assert code == 0, shown
    assert PASSWORD not in shown
    assert "Administrator 'term.user' created. No default credentials exist." in shown

    code, shown = run_in_pty(zel_gate_bin, ["--data-dir", str(data), "admin", "reset-password"], [
        ("New password (12-128 UTF-8 bytes): ", NEW_PASSWORD),
        ("Confirm new password: ", NEW_PASSWORD + "x"),
    ], tmp_path)
    assert code == 1
    assert NEW_PASSWORD not in shown
    assert "Error: passwords do not match" in shown
    assert generation(data) == 1
