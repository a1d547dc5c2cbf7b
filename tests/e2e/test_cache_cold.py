"""The cold cache tier through `zel-gate serve`: its start-up load clears what another run left
behind before any listener answers, its directory may not take an entry the data directory keeps,
and a graceful stop with the tier on (also before a managed update) ends cleanly."""
import json

import httpx
import pytest

OTHER_REVISION_KEY = "ab" + "0" * 62


def cold_document(cold_path="cache/cold", **cache):
    section = {"cold_enabled": True, "cold_path": cold_path}
    section.update(cache)
    return {"cache": section}


def metadata(key, revision, fmt=3):
    return json.dumps({
        "format": fmt, "key": key, "base_key": key, "vary": [], "revision": revision, "scope": "site",
        "domain": "example.com", "path": "/", "headers": [["content-type", "text/plain"]],
        "body_file": key + ".body", "body_bytes": 5, "body_sha256": "0" * 64, "stored_at_ms": 1,
        "age_at_store_seconds": 0, "ttl": 60, "hits": 0, "skip_compression": False,
        "requires_revalidation": False,
    }, indent=2)


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def test_the_start_up_load_clears_the_cold_root_before_serving(serve, seed_data_dir):
    data_dir = seed_data_dir(cold_document())
    root = data_dir / "cache" / "cold"
    # Leftovers directly in the root go by their extension; anything else stays.
    for name in ("crashed.tmp", "stray.json", "stray.body"):
        write(root / name, "x")
    write(root / "notes.txt", "kept")
    # A document of another cache revision goes with its body; an unreadable one stays.
    shard = root / OTHER_REVISION_KEY[:2]
    write(shard / (OTHER_REVISION_KEY + ".json"), metadata(OTHER_REVISION_KEY, revision=1))
    write(shard / (OTHER_REVISION_KEY + ".body"), "hello")
    unreadable = "cd" + "1" * 62
    write(root / "cd" / (unreadable + ".json"), "{ not json")
    # A temporary of an interrupted write inside a shard is left alone.
    write(shard / ("." + OTHER_REVISION_KEY + ".json.tmp"), "{")

    server = serve(data_dir=data_dir)
    # The banner comes after the load: the files are already gone.
    assert sorted(p.name for p in root.iterdir()) == ["ab", "cd", "notes.txt"]
    assert sorted(p.name for p in shard.iterdir()) == ["." + OTHER_REVISION_KEY + ".json.tmp"]
    assert (root / "cd" / (unreadable + ".json")).exists()
    with httpx.Client(timeout=10) as client:
        assert client.get(server.admin("/healthz")).status_code == 200
    assert server.stop() == 0, server.stderr
    assert "cold-cache" not in server.stderr and "hot cache objects" not in server.stderr, server.stderr


@pytest.mark.parametrize("managed_update", [False, True])
def test_a_graceful_stop_with_the_cold_tier_on_ends_cleanly(serve, seed_data_dir, managed_update):
    data_dir = seed_data_dir(cold_document(cold_on_shutdown=not managed_update))
    if managed_update:
        (data_dir / ".managed-update").write_text("")
    server = serve(data_dir=data_dir)
    assert server.stop() == 0, server.stderr
    # An empty hot tier moves nothing and says nothing; the stop stays within its budget.
    assert "hot cache objects" not in server.stderr, server.stderr
    assert "exceeded" not in server.stderr, server.stderr
    assert (data_dir / ".managed-update").exists() == managed_update, "the marker is only read"


@pytest.mark.parametrize("cold_path", ["certs", "certs/cold", "geoip", "config.sqlite3-wal", "process.lock",
                                       ".managed-update", "setup-token", "admin-token"])
def test_a_cold_directory_over_an_entry_of_the_data_directory_is_refused(serve, seed_data_dir, cold_path):
    data_dir = seed_data_dir(cold_document(cold_path=cold_path))
    server = serve(data_dir=data_dir, wait=False)
    assert server.wait() == 1
    assert "cache.cold_path must be a simple relative path inside the data directory" in server.stderr, server.stderr
    assert server.banner == ""
