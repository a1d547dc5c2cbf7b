"""The cache through the administration API of a running `zel-gate serve`: the views, purges,
invalidations, BAN rules and cold cleanups with their statuses, texts and audit rows, and what
a purge or a configuration change does to requests that are on their way to the origin."""
import json
import os
import sqlite3
import threading
import time

import httpx
import pytest

from serve_fixture import free_port
from test_admin_auth import create_admin, sign_in, write_headers
from test_cache_road import (BODY, Origin, client as proxy_client, document, fetch_together, request_as_written,
                             status_of)


def audit_rows(server, action):
    db = sqlite3.connect(os.path.join(server.data_dir, "config.sqlite3"), timeout=10)
    try:
        return [row[0] for row in db.execute("SELECT detail FROM admin_audit WHERE action = ? ORDER BY id", (action,))]
    finally:
        db.close()


@pytest.fixture
def origin():
    o = Origin()
    yield o
    o.close()


@pytest.fixture
def site(serve, seed_data_dir, origin):
    """site(**document options) -> (server, admin client, csrf) with app.test proxied to the origin."""
    clients = []

    def start(**options):
        port = free_port()
        data_dir = seed_data_dir(document(port, origin, **options), name=f"data{len(clients)}")
        server = serve(data_dir=data_dir, proxy_port=port)
        admin = httpx.Client(timeout=20)
        clients.append(admin)
        create_admin(server, admin)
        csrf = sign_in(server, admin).json()["csrf_token"]
        return server, admin, csrf

    yield start
    for c in clients:
        c.close()


def post(server, admin, csrf, path, body=None, **headers):
    content = body if isinstance(body, (str, bytes)) or body is None else json.dumps(body)
    return admin.post(server.admin(path), headers=write_headers(server, csrf, **headers), content=content)


def warm(server, *paths):
    with proxy_client(server) as c:
        for path in paths:
            c.get(path)
            assert status_of(c.get(path))[0] == "HIT", path


def test_the_cache_view_lists_what_is_stored(site, origin):
    origin.set("/a")
    origin.set("/b")
    server, admin, _ = site()
    warm(server, "/a", "/b")
    view = admin.get(server.admin("/api/cache"))
    assert view.status_code == 200
    answer = view.json()
    assert list(answer) == ["bans", "dashboard", "metrics", "settings", "vhosts"]
    assert answer["metrics"]["hits"] >= 2 and answer["metrics"]["stored"] == 2
    assert [row["id"] for row in answer["vhosts"]] == ["app"]
    assert answer["vhosts"][0]["metrics"]["entries"] == 2
    dashboard = answer["dashboard"]
    assert (dashboard["matching_objects"], dashboard["offset"], dashboard["limit"]) == (2, 0, 50)
    assert sorted(o["target"] for o in dashboard["objects"]) == ["/a", "/b"]
    domain = dashboard["domains"][0]
    assert (domain["vhost"], domain["domain"]) == ("app", "app.test")
    assert list(domain).index("hit_ratio") < list(domain).index("hits")
    # The query's bounds and refusals.
    for query, status, check in [
        ("limit=0", 200, lambda a: a["dashboard"]["limit"] == 1 and len(a["dashboard"]["objects"]) == 1),
        ("limit=1000", 200, lambda a: a["dashboard"]["limit"] == 200),
        ("offset=20000", 200, lambda a: a["dashboard"]["offset"] == 16384 and a["dashboard"]["objects"] == []),
        ("vhost=app", 200, lambda a: a["dashboard"]["matching_objects"] == 2),
    ]:
        answer = admin.get(server.admin("/api/cache?" + query))
        assert answer.status_code == status and check(answer.json()), query
    for query, status in [("vhost=", 404), ("vhost=APP", 404), ("page=1", 400), ("limit=1&limit=2", 400),
                          ("offset=-1", 400)]:
        answer = admin.get(server.admin("/api/cache?" + query))
        assert answer.status_code == status, (query, answer.text)
        if status == 404:
            assert answer.json() == {"error": "unknown vhost cache scope"}
    # The status view and the metrics document read the same statistics.
    assert admin.get(server.admin("/api/status")).json()["cache"]["stored"] == 2
    assert "zel_gate_cache_domain_hits" in admin.get(server.admin("/metrics")).text


def test_purges_are_audited_and_empty_the_cache(site, origin):
    origin.set("/a")
    server, admin, csrf = site()
    warm(server, "/a")
    assert post(server, admin, csrf, "/api/cache/purge?vhost=other").json() == {"error": "unknown vhost cache scope"}
    assert post(server, admin, csrf, "/api/cache/purge?reason=x").status_code == 400
    assert audit_rows(server, "cache.purge") == []

    scoped = post(server, admin, csrf, "/api/cache/purge?vhost=app")
    assert scoped.status_code == 200, scoped.text
    assert scoped.json()["purged_entries"] == 1 and scoped.json()["vhost"] == "app"
    with proxy_client(server) as c:
        assert status_of(c.get("/a")) == ("MISS", "cache_miss")
    whole = post(server, admin, csrf, "/api/cache/purge")
    assert whole.json()["vhost"] is None and whole.json()["purged_entries"] == 1
    assert whole.json()["metrics"]["entries"] == 0
    assert audit_rows(server, "cache.purge") == ["scope=app; in-flight fills invalidated",
                                                 "scope=all; in-flight fills invalidated"]


@pytest.mark.parametrize("body,status,error", [
    ({"operation": "purge", "selector": "exact", "value": ""}, 422, "invalidation value is required"),
    ({"operation": "ban", "selector": "regex", "value": "^/a"}, 422, "wide invalidation requires confirm_wide=true"),
    ({"operation": "purge", "selector": "prefix", "value": "/"}, 422, "wide invalidation requires confirm_wide=true"),
    ({"operation": "ban", "selector": "exact", "value": "/a", "ttl_seconds": 0}, 422,
     "BAN ttl_seconds must be 1..604800"),
    ({"operation": "purge", "selector": "exact", "value": "HTTP://app.test/a"}, 422,
     "exact/prefix invalidation must use an absolute URL or /path target"),
])
def test_refused_invalidations_are_audited_before_the_refusal(site, body, status, error):
    server, admin, csrf = site()
    answer = post(server, admin, csrf, "/api/cache/invalidate", body)
    assert (answer.status_code, answer.json()) == (status, {"error": error})
    assert len(audit_rows(server, "cache.invalidate")) == 1


@pytest.mark.parametrize("content,headers,status", [
    (json.dumps({"operation": "purge", "selector": "exact", "value": "/a", "extra": 1}), {}, 400),
    (json.dumps({"operation": "purge", "selector": "exact", "value": "/a"}), {"content-type": "text/plain"}, 415),
    ("{" + " " * 16385 + "}", {}, 413),
    (json.dumps({"operation": "purge", "selector": "exact", "value": "/a", "vhost": "v" * 65}), {}, 404),
])
def test_invalidation_bodies_the_route_refuses_change_nothing(site, content, headers, status):
    server, admin, csrf = site()
    answer = post(server, admin, csrf, "/api/cache/invalidate", content, **headers)
    assert answer.status_code == status, answer.text
    assert audit_rows(server, "cache.invalidate") == []


def test_purge_and_ban_invalidations_and_their_rules(site, origin):
    origin.set("/a")
    origin.set("/b")
    server, admin, csrf = site()
    warm(server, "/a", "/b")
    purged = post(server, admin, csrf, "/api/cache/invalidate",
                  {"operation": "purge", "selector": "exact", "value": "http://app.test/a", "host": "App.Test"})
    assert purged.status_code == 200, purged.text
    result = purged.json()["result"]
    assert (result["status"], result["affected_entries"], "ban_id" in result) == ("completed", 1, False)
    banned = post(server, admin, csrf, "/api/cache/invalidate", {"operation": "ban", "selector": "exact", "value": "/b"})
    rule = banned.json()["result"]
    assert (rule["status"], rule["affected_entries"]) == ("active", 0)
    assert [b["id"] for b in banned.json()["bans"]] == [rule["ban_id"]]
    with proxy_client(server) as c:
        assert status_of(c.get("/a")) == ("MISS", "cache_miss")
        assert status_of(c.get("/b")) == ("MISS", "cache_miss")
    assert audit_rows(server, "cache.invalidate")[0] == \
        'operation=Purge; selector=Exact; vhost=all; host=App.Test; value="http://app.test/a"'

    assert admin.get(server.admin("/api/cache/bans")).json()["bans"][0]["id"] == rule["ban_id"]
    removed = admin.delete(server.admin(f"/api/cache/bans/{rule['ban_id']}"), headers=write_headers(server, csrf))
    assert removed.json() == {"bans": [], "removed": rule["ban_id"]}
    again = admin.delete(server.admin(f"/api/cache/bans/{rule['ban_id']}"), headers=write_headers(server, csrf))
    assert (again.status_code, again.json()) == (404, {"error": "unknown cache BAN rule"})
    assert admin.delete(server.admin("/api/cache/bans/abc"), headers=write_headers(server, csrf)).status_code == 400
    assert audit_rows(server, "cache.ban.remove") == [f"ban_id={rule['ban_id']}"]


SPELLINGS = ["/px/doc.txt", "/px/%64oc.txt", "//px/doc.txt", "/px/doc.txt?"]


@pytest.mark.parametrize("operation", ["purge", "ban"])
@pytest.mark.parametrize("selector,value,kept", [
    ("exact", "/px/doc.txt", ["/px/doc.txt?a=1", "/qx/doc.txt"]),
    ("exact", "http://app.test//px/%64oc.txt?", ["/px/doc.txt?a=1", "/qx/doc.txt"]),
    ("prefix", "/px/", ["/qx/doc.txt"]),
])
def test_an_invalidation_reaches_every_spelling_of_a_path(site, origin, operation, selector, value, kept):
    for target in SPELLINGS + kept:
        origin.set(target.split("?")[0])
    server, admin, csrf = site()

    def decision(target):
        return request_as_written(server, target)[1].get("x-cache")

    for target in SPELLINGS + kept:
        decision(target)
        assert decision(target) == "HIT", target
    answer = post(server, admin, csrf, "/api/cache/invalidate",
                  {"operation": operation, "selector": selector, "value": value})
    assert answer.status_code == 200, answer.text
    if operation == "purge":
        assert answer.json()["result"]["affected_entries"] == len(SPELLINGS)
    for target in SPELLINGS:
        assert decision(target) == "MISS", target
    for target in kept:
        assert decision(target) == "HIT", target


def test_cold_cleanups_start_jobs_only_with_the_cold_tier_on(site):
    server, admin, csrf = site()
    refused = post(server, admin, csrf, "/api/cache/cold/cleanup", {"hits_zero": True})
    assert (refused.status_code, refused.json()) == (422, {"error": "cold cache is disabled"})
    assert audit_rows(server, "cache.cold_cleanup") == []

    server, admin, csrf = site(cache={"cold_enabled": True})
    for body, status, error in [
        ({"oldest": None}, 422, "at least one cold-cache cleanup criterion is required"),
        ({"unused_for_seconds": 0}, 422, "unused_for_seconds must be 1..31536000"),
        ({"oldest": 10001}, 422, "oldest must be 1..10000"),
        ({"hits_zero": True, "other": 1}, 400, "auth.invalid_request"),
    ]:
        answer = post(server, admin, csrf, "/api/cache/cold/cleanup", body)
        assert (answer.status_code, answer.json()) == (status, {"error": error}), body
    started = post(server, admin, csrf, "/api/cache/cold/cleanup", {})
    assert started.status_code == 202, started.text
    job = started.json()["job"]
    # A job without an error has no `error` key at all.
    assert started.text == f'{{"job":{{"freed_bytes":0,"id":{job["id"]},"removed_entries":0,"status":"queued"}}}}'
    assert audit_rows(server, "cache.cold_cleanup") == ["unused_for_seconds=None; oldest=Some(100); hits_zero=false"]
    seen = admin.get(server.admin(f"/api/cache/cold/cleanup/{job['id']}"))
    assert seen.status_code == 200 and seen.json()["job"]["id"] == job["id"]
    assert "error" not in seen.json()["job"], seen.text
    missing = admin.get(server.admin("/api/cache/cold/cleanup/0"))
    assert (missing.status_code, missing.json()) == (404, {"error": "unknown cold-cache cleanup job"})
    assert admin.get(server.admin("/api/cache/cold/cleanup/abc")).status_code == 400


def slow_revalidation(origin, path, etag):
    """The origin answers the first GET with a stored answer, then every conditional one with a
    slow 304."""
    origin.set(path, headers=[("Cache-Control", "max-age=60"), ("ETag", etag)], not_modified_for=etag)


def test_a_304_after_a_purge_answers_the_client_and_stores_nothing(site, origin):
    slow_revalidation(origin, "/v", '"v1"')
    server, admin, csrf = site()
    warm(server, "/v")
    origin.set("/v", headers=[("Cache-Control", "max-age=60"), ("ETag", '"v1"')], delay=1.0, not_modified_for='"v1"')
    answers = []

    def revalidate():
        with proxy_client(server) as c:
            answers.append(c.get("/v", headers={"cache-control": "no-cache"}))

    thread = threading.Thread(target=revalidate)
    thread.start()
    time.sleep(0.4)
    assert post(server, admin, csrf, "/api/cache/purge").status_code == 200
    thread.join(20)
    answer = answers[0]
    assert answer.status_code == 200 and answer.content == BODY
    assert answer.headers["x-cache-reason"] == "cache_revalidated_uncached"
    origin.set("/v", headers=[("Cache-Control", "max-age=60"), ("ETag", '"v1"')])
    with proxy_client(server) as c:
        assert status_of(c.get("/v")) == ("MISS", "cache_miss")


@pytest.mark.parametrize("ask", ["conditional", "range"])
def test_a_clients_own_304_or_range_after_a_purge_leaves_the_next_misses_collapsed(site, origin, ask):
    headers = [("Cache-Control", "max-age=60"), ("ETag", '"c1"')]
    origin.set("/c", headers=headers, not_modified_for='"c1"')
    server, admin, csrf = site(cache={"collapse_wait_timeout_ms": 60000})
    warm(server, "/c")
    assert post(server, admin, csrf, "/api/cache/purge").status_code == 200
    with proxy_client(server) as c:
        if ask == "conditional":
            answer = c.get("/c", headers={"if-none-match": '"c1"'})
            assert answer.status_code == 304 and status_of(answer)[0] == "MISS"
        else:
            origin.set("/c", status=206, body=BODY[:5], headers=headers + [("Content-Range", f"bytes 0-4/{len(BODY)}")])
            answer = c.get("/c", headers={"range": "bytes=0-4"})
            assert answer.status_code == 206 and answer.content == BODY[:5]
    origin.set("/c", headers=headers, delay=0.5)
    fetched = origin.count["/c"]
    results = fetch_together(server, "/c", 8)
    assert origin.count["/c"] == fetched + 1
    assert all(status == 200 and body == BODY for status, body, _ in results)
    assert sorted(cached for _, _, cached in results) == [("HIT", "cache_collapsed_hit")] * 7 + [("MISS", "cache_miss")]


def test_a_response_on_its_way_during_a_configuration_change_is_not_stored(site, origin):
    origin.set("/slow", delay=1.0)
    server, admin, csrf = site()
    answers = []

    def fetch():
        with proxy_client(server) as c:
            answers.append(c.get("/slow"))

    thread = threading.Thread(target=fetch)
    thread.start()
    time.sleep(0.4)
    current = admin.get(server.admin("/api/config")).json()
    section = dict(current["config"]["cache"], default_ttl_seconds=5)
    changed = admin.put(server.admin("/api/config/cache"), headers=write_headers(server, csrf),
                        content=json.dumps({"expected_revision": current["revision"], "value": section}))
    assert changed.status_code == 200, changed.text
    thread.join(20)
    assert answers[0].content == BODY
    origin.set("/slow")
    with proxy_client(server) as c:
        assert status_of(c.get("/slow")) == ("MISS", "cache_miss")
        assert status_of(c.get("/slow")) == ("HIT", "cache_hit")
