"""Greenlets switching inside providers: gevent's, and bare ones.

A provider that switches greenlets (a gevent socket read) lets another
greenlet of the same OS thread resolve meanwhile, in no nesting order. Each
resolution must keep its own steps and values, see only its own greenlet's
path as a cycle, and wait for a singleton another greenlet of its thread is
making by letting that greenlet run (gevent), or say why it cannot (bare
greenlets, nothing to switch to them). Every scenario runs in a subprocess:
monkey-patching is for the whole process, and a fault here is a crash.
"""
import importlib.util
import os

import pytest

from reliability_support import check_ok, script


def installed(name):
    # Looked up, not imported: the scenarios import them in their own
    # processes, and a release-built greenlet taking part in this one would
    # skew a debug interpreter's total reference count for the memory tests.
    return importlib.util.find_spec(name) is not None


pytestmark = [
    pytest.mark.skipif(not installed("greenlet"), reason="greenlet is not installed"),
    # greenlet switches C stacks without telling AddressSanitizer, which then
    # reports the other stacks' frames as bad accesses.
    pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                       reason="greenlet's stack switching is not annotated for AddressSanitizer"),
]
needs_gevent = pytest.mark.skipif(not installed("gevent"), reason="gevent is not installed")


@needs_gevent
def test_a_monkey_patched_gevent_service_serves_every_request(run_python):
    code = script("""
        from gevent import monkey
        monkey.patch_all()
        import socket
        import gevent.pool
    """, """
        made = {"settings": 0, "pool": 0}
        def settings():
            made["settings"] += 1
            time.sleep(0.01)  # read from a file or a server: switches
            return {"dsn": "db"}
        def pool(settings):
            made["pool"] += 1
            time.sleep(0.002)
            return ("pool", settings["dsn"])
        def session(pool):
            # A socket round trip: the greenlet switches while it waits.
            left, right = socket.socketpair()
            with left, right:
                left.sendall(b"x")
                assert right.recv(1) == b"x"
            return {"pool": pool}
        def handler(session, settings):
            return (session, settings)
        c = Container()
        c.register_provider("settings", settings, True, False, [])
        c.register_provider("pool", pool, True, False, ["settings"])
        c.register_provider("session", session, False, False, ["pool"])
        c.register_provider("handler", handler, False, False, ["session", "settings"])
        ways = [lambda: c.resolve("handler"), lambda: c.resolve_many(["handler", "session"])[0],
                lambda: c.resolve_many_plan(["handler"])[0]]
        def serve(i):
            session, settings = ways[i % 3]()
            assert settings == {"dsn": "db"}, settings
            assert session["pool"] == ("pool", "db"), session
            return i
        served = gevent.pool.Pool(50).map(serve, range(600))
        assert served == list(range(600))
        assert made == {"settings": 1, "pool": 1}, made
        print("OK")
    """)
    check_ok(run_python(code, timeout=120))


BARE = """
    if sys.modules.get("greenlet", 0) is None:
        del sys.modules["greenlet"]  # importable from now on
    import greenlet
    c = Container()
    main = greenlet.getcurrent()
"""
# Whether greenlet could be found when the module was imported, or only later
# (a path a plugin loader adds): its greenlets are told apart either way.
FOUND = {"at import": "", "after import": "import sys; sys.modules['greenlet'] = None\n"}


@pytest.mark.parametrize("found", FOUND)
@pytest.mark.parametrize("way", ["resolve", "resolve_many", "resolve_many_plan"])
def test_another_greenlets_resolution_keeps_its_own_values_and_path(run_python, way, found):
    # G resolves "top" (top <- mid <- io); io's provider switches to the main
    # greenlet, which resolves the same keys and more, then switches back.
    code = FOUND[found] + script(BARE, f"""
        def io():
            if greenlet.getcurrent() is not main:
                main.switch("paused")
            return "io"
        c.register_provider("io", io, False, False, [])
        c.register_provider("mid", lambda io: ("mid", io), False, False, ["io"])
        c.register_provider("top", lambda mid: ("top", mid), False, False, ["mid"])
        c.register_provider("other", lambda a, b: ("other", a, b), False, False, ["mid", "top"])
        def resolve(key):
            return {{"resolve": lambda: c.resolve(key), "resolve_many": lambda: c.resolve_many([key])[0],
                     "resolve_many_plan": lambda: c.resolve_many_plan([key])[0]}}["{way}"]()
        for round in range(6):  # walks first, then the compiled forms where they apply
            g = greenlet.greenlet(lambda: resolve("top"))
            assert g.switch() == "paused"
            # The paused resolution has "top" and "mid" on its path: not this one's.
            assert resolve("top") == ("top", ("mid", "io"))
            assert resolve("other") == ("other", ("mid", "io"), ("top", ("mid", "io")))
            assert g.switch() == ("top", ("mid", "io"))
            assert g.dead
        print("OK")
    """)
    check_ok(run_python(code, timeout=60))


def test_a_cycle_in_one_greenlet_is_found_while_another_is_paused(run_python):
    code = script(BARE, """
        def paused():
            main.switch("paused")
            return "p"
        def loops():
            return c.resolve("loop")  # reached again from its own provider
        c.register_provider("p", paused, False, False, [])
        c.register_provider("loop", loops, False, False, [])
        g = greenlet.greenlet(lambda: c.resolve("p"))
        assert g.switch() == "paused"
        try:
            c.resolve("loop")
        except RuntimeError as e:
            assert str(e) == "Dependency cycle detected at key: loop", e
        else:
            raise AssertionError("no cycle error")
        assert g.switch() == "p"
        print("OK")
    """)
    check_ok(run_python(code, timeout=60))


# How time.sleep is left while a greenlet would wait, and the error that says
# why the wait cannot go on: one sleep blocks the thread, the other (a mock)
# returns at once without letting any greenlet run.
SLEEPS = {
    "unpatched": ("", "time.sleep is not patched"),
    "mocked": ("time.sleep = lambda seconds: None", "time.sleep returns at once"),
}


@pytest.mark.parametrize("found", FOUND)
@pytest.mark.parametrize("sleep", SLEEPS)
def test_a_singleton_another_bare_greenlet_makes_is_refused_not_waited_for(run_python, found, sleep):
    # Nothing switches back to the maker while the thread would wait: a clear
    # error instead of a thread blocked for good, and the making goes on.
    patch, reason = SLEEPS[sleep]
    code = FOUND[found] + script(BARE, patch, f"""
        def slow():
            main.switch("paused")
            return "made"
        c.register_provider("s", slow, True, False, [])
        maker = greenlet.greenlet(lambda: c.resolve("s"))
        assert maker.switch() == "paused"
        try:
            c.resolve("s")
        except RuntimeError as e:
            assert "is being made by another greenlet of this thread" in str(e), e
            assert "{reason}" in str(e), e
        else:
            raise AssertionError("no error")
        assert maker.switch() == "made"
        assert c.resolve("s") == "made"
        print("OK")
    """)
    check_ok(run_python(code, timeout=60))


def test_a_singleton_whose_maker_greenlet_outlived_its_thread_is_made_by_the_next_caller(run_python):
    # The thread ends while its greenlet is parked inside the provider: that
    # greenlet can never run again, so the making is over. New threads (glibc
    # gives them the ended thread's system id) make the singleton, neither
    # waiting for ever nor taken for a maker waiting for themselves.
    code = script(BARE, """
        kept, calls = [], []
        def parks_first():
            calls.append(1)
            if len(calls) == 1:
                kept.append(greenlet.getcurrent())
                kept[0].parent.switch("parked")
            return "made"
        c.register_provider("s", parks_first, True, False, [])
        c.register_provider("uses", lambda s: [s], False, False, ["s"])
        def park_in_a_greenlet():
            assert greenlet.greenlet(lambda: c.resolve("s")).switch() == "parked"
        assert finish(*start(park_in_a_greenlet)) == {"ok": None}
        assert finish(*start(lambda: c.resolve("s")), timeout=10) == {"ok": "made"}
        assert calls == [1, 1] and c.resolve_many_plan(["uses"]) == [["made"]]
        # Once more, with the parked greenlet freed by another thread.
        c.register_provider("s", parks_first, True, False, [])
        calls.clear(), kept.clear()
        assert finish(*start(park_in_a_greenlet)) == {"ok": None}
        kept.clear()
        assert finish(*start(lambda: c.resolve_many(["uses"])), timeout=10) == {"ok": [["made"]]}
        assert calls == [1, 1]
        print("OK")
    """)
    check_ok(run_python(code, timeout=60))


@needs_gevent
@pytest.mark.parametrize("found", FOUND)
def test_a_greenlet_waits_for_a_singleton_another_greenlet_makes_under_gevent(run_python, found):
    code = FOUND[found] + script("""
        if sys.modules.get("greenlet", 0) is None:
            del sys.modules["greenlet"]
        from gevent import monkey
        monkey.patch_all()
        import gevent
    """, """
        calls = []
        def slow():
            calls.append(1)
            time.sleep(0.05)
            return object()
        c = Container()
        c.register_provider("s", slow, True, False, [])
        c.register_provider("uses", lambda s: s, False, False, ["s"])
        jobs = [gevent.spawn(c.resolve, "s"), gevent.spawn(c.resolve_many_plan, ["uses"]),
                gevent.spawn(c.resolve_many, ["uses"])]
        gevent.joinall(jobs, timeout=30, raise_error=True)
        values = [jobs[0].value, jobs[1].value[0], jobs[2].value[0]]
        assert all(v is values[0] for v in values), values
        assert calls == [1], calls
        print("OK")
    """)
    check_ok(run_python(code, timeout=60))


@needs_gevent
def test_greenlets_that_each_make_what_the_other_needs_are_refused_not_left_asleep(run_python):
    # Each provider resolves the other singleton from inside its making, in
    # its own greenlet: the second to wait would wait for itself.
    code = script("""
        from gevent import monkey
        monkey.patch_all()
        import gevent
    """, """
        c = Container()
        def needs(other):
            def provider():
                time.sleep(0.02)  # both makings begin before either goes on
                return c.resolve(other)
            return provider
        c.register_provider("x", needs("y"), True, False, [])
        c.register_provider("y", needs("x"), True, False, [])
        jobs = [gevent.spawn(c.resolve, "x"), gevent.spawn(c.resolve, "y")]
        gevent.joinall(jobs, timeout=30)
        assert all(job.ready() for job in jobs), "left asleep"
        errors = sorted(str(job.exception) for job in jobs)
        assert any(e.startswith("Deadlock detected: the singleton for key ") and
                   e.endswith("is being made by another greenlet of this thread that is waiting for the calling "
                              "greenlet") for e in errors), errors
        # The refused making ended, so the other greenlet makes that singleton
        # itself and meets its own making: a cycle.
        assert any(e.startswith("Dependency cycle detected at key: ") for e in errors), errors
        assert c.get_cached("x") is None and c.get_cached("y") is None
        print("OK")
    """)
    check_ok(run_python(code, timeout=60))
