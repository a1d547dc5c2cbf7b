"""The store's files damaged by another program while `zel-gate serve` runs: the process never
dies of it, the administration plane answers 503 while the proxy keeps serving, a write to a
truncated store fails instead of answering 200, and the next start names the damaged file; an
emptied or overwritten store stops the start instead of becoming a new installation; a store file
that is no private regular file stops it with the rule it breaks, the file named and what is wrong
with it; the commands that open the store themselves keep their own rule for a name without a file."""
import os

import httpx
import pytest

from test_admin_auth import create_admin, sign_in, write_headers

PREFERENCES = {"live_log_columns": ["time", "status"]}


def test_damaged_store_files_leave_the_proxy_serving(serve):
    server = serve()
    database = os.path.join(server.data_dir, "config.sqlite3")
    with httpx.Client(timeout=20) as client:
        create_admin(server, client)
        csrf = sign_in(server, client).json()["csrf_token"]

        # Another program truncates the store's companions (a mapped file would kill the process).
        for companion in ("-shm", "-wal"):
            if os.path.exists(database + companion):
                os.truncate(database + companion, 0)
        assert client.get(server.admin("/api/auth/session")).status_code == 200
        assert client.put(server.admin("/api/preferences"), headers=write_headers(server, csrf),
                          json=PREFERENCES).status_code == 200
        assert server.proc.poll() is None

        # Then the database itself: every store answer fails, the proxy goes on.
        os.truncate(database, 1500)
        write = client.put(server.admin("/api/preferences"), headers=write_headers(server, csrf), json=PREFERENCES)
        assert write.status_code == 503, write.text
        assert client.get(server.admin("/api/auth/session")).status_code == 503
        assert client.get(server.admin("/api/auth/status")).status_code == 503
        assert server.proc.poll() is None
    assert httpx.get(server.proxy("/"), headers={"host": "nothing.example"}, timeout=10).status_code == 404
    assert server.stop() == 0

    again = serve(data_dir=server.data_dir, wait=False)
    assert again.wait() != 0
    assert database in again.stderr, again.stderr


@pytest.mark.parametrize("damage", ["emptied", "overwritten"])
def test_a_store_that_is_no_store_stops_the_start_and_stays_as_it_is(serve, damage):
    server = serve()
    with httpx.Client(timeout=20) as client:
        create_admin(server, client)
    assert server.stop() == 0
    database = os.path.join(server.data_dir, "config.sqlite3")
    with open(database, "r+b") as f:
        f.truncate(0)
        if damage == "overwritten":
            f.write(b"not a database at all\n" * 512)
    before = open(database, "rb").read()

    again = serve(data_dir=server.data_dir, wait=False)
    assert again.wait() == 1
    report = again.stderr[again.stderr.index("Error: "):]
    assert report.startswith(f"Error: cannot open the store {database}\n"), again.stderr
    if damage == "emptied":
        assert "the file is empty; restore it from a backup, or move it away to set up a new installation" in report
    assert again.banner == "", "no new installation, no setup token"
    assert open(database, "rb").read() == before


def store_symlink(database):
    os.symlink(database + ".real", database)
    with open(database + ".real", "wb"):
        pass
    os.chmod(database + ".real", 0o600)


def store_open_to_all(database):
    with open(database, "wb"):
        pass
    os.chmod(database, 0o644)


STORE_REFUSALS = [
    # what stands at the store's name, the setup, what the refusal says of it, the rule it breaks
    ("symlink", store_symlink, "is a symbolic link", "database files must be regular files"),
    ("dangling symlink", lambda db: os.symlink(db + ".nowhere", db), "is a symbolic link to a missing file",
     "database files must be regular files"),
    ("FIFO", lambda db: os.mkfifo(db, 0o600), "is a FIFO", "database files must be regular files"),
    ("directory", lambda db: os.mkdir(db, 0o700), "is a directory", "database files must be regular files"),
    ("mode 644", store_open_to_all, "has mode 0644", "database files must be private (chmod 600)"),
]


@pytest.mark.parametrize("setup,what,rule", [r[1:] for r in STORE_REFUSALS], ids=[r[0] for r in STORE_REFUSALS])
def test_a_store_file_that_is_refused_is_named_with_the_reason(serve, tmp_path, setup, what, rule):
    data_dir = tmp_path / "data"
    os.mkdir(data_dir, 0o700)
    database = str(data_dir / "config.sqlite3")
    setup(database)

    server = serve(data_dir=data_dir, wait=False)
    assert server.wait() == 1
    report = server.stderr[server.stderr.index("Error: "):]
    assert report.startswith(f"Error: {rule}\n\nCaused by:\n    store file {database} {what}\n"), server.stderr
    assert server.banner == ""
    assert not os.path.exists(database + ".nowhere"), "nothing is created through the link"



ADMIN_NO_STORE = "Error: database does not exist; start zel-gate serve or run zel-gate admin init first\n"
SERVED_NO_STORE = "Error: database does not exist; start zel-gate serve first\n"
TOKEN = "a setup token"

# The commands that open the store themselves, and what each does when the store's name holds no
# regular file (None: it goes on to the store guard, which refuses the name as serve does).
COMMANDS = [
    (["admin", "init", "--username", "admin", "--password-stdin"], None),
    (["admin", "setup-token"], TOKEN),
    (["token"], TOKEN),
    (["admin", "status"], ADMIN_NO_STORE),
    (["admin", "reset-password", "--password-stdin"], ADMIN_NO_STORE),
    (["admin", "logout-all"], ADMIN_NO_STORE),
    (["config", "get"], SERVED_NO_STORE),
    (["--livelogs"], SERVED_NO_STORE),
]

REGULAR = "database files must be regular files"
PRIVATE = "database files must be private (chmod 600)"
STORE_NAMES = [
    # what stands at the store's name, whether it reaches a regular file, what the guard says of it
    ("FIFO", lambda db: os.mkfifo(db, 0o600), False, "is a FIFO", REGULAR),
    ("directory", lambda db: os.mkdir(db, 0o700), False, "is a directory", REGULAR),
    ("dangling symlink", lambda db: os.symlink(db + ".nowhere", db), False, "is a symbolic link to a missing file",
     REGULAR),
    ("symlink to a store file", store_symlink, True, "is a symbolic link", REGULAR),
    ("mode 644", store_open_to_all, True, "has mode 0644", PRIVATE),
]


@pytest.mark.parametrize("setup,reaches_file,what,rule", [r[1:] for r in STORE_NAMES], ids=[r[0] for r in STORE_NAMES])
def test_commands_that_open_the_store_keep_their_own_rule_for_a_refused_name(run_cli, tmp_path, setup, reaches_file,
                                                                            what, rule):
    data_dir = tmp_path / "data"
    os.mkdir(data_dir, 0o700)
    database = str(data_dir / "config.sqlite3")
    setup(database)
    refusal = f"Error: {rule}\n\nCaused by:\n    store file {database} {what}\n"

    for command, without_file in COMMANDS:
        done = run_cli("--data-dir", str(data_dir), *command, input="correct horse battery staple\n")
        expected = refusal if reaches_file or without_file is None else without_file
        if expected == TOKEN:
            assert (done.returncode, done.stderr) == (0, ""), command
            assert done.stdout == open(data_dir / "setup-token").read(), command
        else:
            assert (done.returncode, done.stdout, done.stderr) == (1, "", expected), command
    assert not os.path.exists(database + ".nowhere"), "nothing is created through the link"
