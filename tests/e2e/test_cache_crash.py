"""A killed `zel-gate serve` with the cold tier on: the objects the cold tier listed before the kill
are served from the cache after a restart, and no answer, before or after, differs from the
origin's."""
import signal
import threading
import time

import httpx

from serve_fixture import free_port
from test_admin_auth import create_admin, sign_in
from test_cache_road import Origin, document, status_of

OBJECTS = 40


def body_of(i):
    return f"object-{i}-".encode() * 60


def test_cold_objects_listed_before_a_kill_are_served_after_the_restart(serve, seed_data_dir):
    origin = Origin()
    try:
        for i in range(OBJECTS):
            origin.set(f"/o{i}", body=body_of(i), headers=[("Cache-Control", "max-age=3600")])
        port = free_port()
        data_dir = seed_data_dir(document(port, origin, cache={"cold_enabled": True, "max_entries": 4}))
        server = serve(data_dir=data_dir, proxy_port=port)
        wrong = []
        with httpx.Client(base_url=server.proxy(), headers={"host": "app.test"}, timeout=5) as c:
            for i in range(OBJECTS):
                assert c.get(f"/o{i}").content == body_of(i)
        stop = threading.Event()

        def traffic():
            # Hits on the newest objects and new objects whose fills push older ones to the cold
            # tier: cold writes are under way when the process is killed.
            with httpx.Client(base_url=server.proxy(), headers={"host": "app.test"}, timeout=5) as c:
                i = 0
                while not stop.is_set():
                    origin.set(f"/n{i}", body=body_of(1000 + i), headers=[("Cache-Control", "max-age=3600")])
                    for target, expected in ((f"/n{i}", body_of(1000 + i)), (f"/n{i}", body_of(1000 + i))):
                        try:
                            r = c.get(target)
                        except httpx.HTTPError:
                            continue  # the kill
                        if r.status_code != 200 or r.content != expected:
                            wrong.append((target, r.status_code))
                    i += 1

        with httpx.Client(timeout=20) as admin:
            create_admin(server, admin)
            sign_in(server, admin)
            cold = []
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and len(cold) < 20:
                view = admin.get(server.admin("/api/cache?limit=200")).json()
                cold = [o["target"] for o in view["dashboard"]["objects"]
                        if o["tier"] == "cold" and o["target"].startswith("/o")]
                time.sleep(0.2)
        assert len(cold) >= 20, "the small hot store demotes objects to the cold tier"
        runner = threading.Thread(target=traffic)
        runner.start()
        time.sleep(1.5)
        server.stop(sig=signal.SIGKILL)
        stop.set()
        runner.join(20)
        assert wrong == []

        before = dict(origin.count)
        restarted = serve(data_dir=data_dir, proxy_port=port)
        with httpx.Client(base_url=restarted.proxy(), headers={"host": "app.test"}, timeout=10) as c:
            for target in cold:
                r = c.get(target)
                i = int(target[2:])
                assert r.status_code == 200 and r.content == body_of(i), target
                assert status_of(r)[0] == "HIT", (target, status_of(r))
            # Objects whose cold write the kill cut short are fetched again, never served torn.
            for target in [t for t in origin.seen if t.startswith("/n")]:
                r = c.get(target)
                assert r.status_code == 200 and r.content == body_of(1000 + int(target[2:])), target
        assert {t: origin.count[t] for t in cold} == {t: before[t] for t in cold}
    finally:
        origin.close()
