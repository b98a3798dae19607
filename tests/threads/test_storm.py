"""Many threads on a few containers at once, and a leak check over many mixed operations.

The storm mixes every kind of operation with providers that raise, sleep,
call back into their own container (in a cycle too), and call into another
container; what may go wrong there is a crash, a hang, an internal failure or
a singleton called twice. The leak check repeats
mixed operations, their error paths included, and checks that no object the
module handled stays alive and that memory does not grow.
"""
import platform

import pytest

from reliability_support import check_ok, script

STORM = """
    import random
    containers = [Container() for _ in range(3)]
    singleton_calls = [[] for _ in containers]
    shared = object()

    class Boom(Exception):
        pass

    def setup(index):
        c = containers[index]
        other = containers[(index + 1) % len(containers)]
        def single():
            singleton_calls[index].append(1)
            time.sleep(0.001)
            return [index]
        def reenter():
            assert c.resolve("fast") == "fast" and c.resolve_many_plan(["single"]) == [[index]]
            return "reentered"
        c.register_provider("fast", lambda: "fast", False, False, [])
        c.register_provider("single", single, True, False, [])
        c.register_provider("raises", lambda: (_ for _ in ()).throw(Boom("boom")), False, False, [])
        c.register_provider("sleeps", lambda: time.sleep(0.0005) or "slept", False, False, [])
        c.register_provider("reenter", reenter, False, False, [])
        c.register_provider("cross", lambda: other.resolve("dep"), False, False, [])
        c.register_provider("dep", lambda s, f: (s, f), False, False, ["single", "fast"])
        c.register_provider("cycle", lambda x: x, False, False, ["cycle"])
        c.register_provider("recycle", lambda: c.resolve("recycle"), False, False, [])
        c.register_provider("store", lambda: None, True, False, [])

    for index in range(len(containers)):
        setup(index)

    EXPECTED = (Boom, KeyError, RuntimeError)

    def one_operation(rng, c):
        choice = rng.randrange(12)
        if choice == 0:
            return c.resolve(rng.choice(["fast", "single", "raises", "sleeps", "reenter", "cross", "dep", "cycle",
                                            "recycle"]))
        if choice == 1:
            return c.resolve_many(rng.sample(["fast", "single", "sleeps", "dep", "cross"], 3))
        if choice == 2:
            return c.resolve_many_plan(rng.sample(["fast", "single", "dep", "cross", "missing"], 2))
        if choice == 3:
            c.begin_override_layer()
            c.set_override("layered", lambda: "layered", False, False, [])
            c.resolve("layered")
            return c.end_override_layer()
        if choice == 4:
            return c.set_cached("store", object())
        if choice == 5:
            return c.get_cached(rng.choice(["store", "single", "fast"]))
        if choice == 6:
            return c.get_provider_info(rng.choice(["dep", "single", "missing"]))
        if choice == 7:
            return c.register_provider("scratch", lambda: shared, rng.random() < 0.5, False, [])
        return c.resolve(rng.choice(["fast", "sleeps", "scratch", "dep"]))

    def storm(seed, count, failures):
        rng = random.Random(seed)
        for _ in range(count):
            c = rng.choice(containers)
            try:
                one_operation(rng, c)
            except EXPECTED as e:
                # Recorded, not asserted: an assertion here would only end this thread.
                if type(e) is RuntimeError and not e.args[0].startswith((DEADLOCK, "Dependency cycle")):
                    failures.append(repr(e))
            except BaseException as e:
                failures.append(repr(e))
"""


def test_a_storm_of_mixed_operations_from_many_threads(run_python):
    check_ok(run_python(script(STORM, """
        failures = []
        threads = [threading.Thread(target=storm, args=(seed, 600, failures), daemon=True) for seed in range(6)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 90
        for t in threads:
            t.join(max(0, deadline - time.monotonic()))
            assert not t.is_alive(), "a storm thread hangs"
        assert failures == [], failures[:5]
        # Each singleton ran once, and every thread saw its one value.
        assert [len(calls) for calls in singleton_calls] == [1, 1, 1], singleton_calls
        assert [c.resolve("single") for c in containers] == [[0], [1], [2]]
        assert all(c.resolve("single") is c.get_cached("single") for c in containers)
        # More storm threads are still busy when the interpreter exits (not on
        # 3.10, whose own exit crashes now and then beside busy daemon threads).
        if sys.version_info[:2] != (3, 10):
            for seed in range(6, 10):
                threading.Thread(target=storm, args=(seed, 10 ** 9, []), daemon=True).start()
            time.sleep(0.2)
        print("OK")
    """), timeout=180))


LEAK_ROUND = """
    import gc, tracemalloc, weakref

    class Value:
        pass

    class Boom(Exception):
        pass

    def round_of_operations(alive):
        # Everything the module sees in one round is reachable only from here,
        # so after the round every one of these objects must be gone.
        c, other = Container(), Container()
        made = []
        def make(*deps):
            value = Value()
            made.append(weakref.ref(value))
            return value
        def raises():
            raise Boom(Value())
        c.register_provider("a", make, True, False, [])
        c.register_provider("b", make, False, False, ["a", "a"])
        c.register_provider("raises", raises, False, False, [])
        c.register_provider("cycle", make, False, False, ["cycle"])
        c.register_provider("async", make, False, True, [])
        c.register_provider("reenter", lambda: c.resolve("a"), False, False, [])
        c.register_provider("recycle", lambda: c.resolve("recycle"), False, False, [])
        c.register_provider("cross", lambda: other.resolve("x"), False, False, [])
        other.register_provider("x", make, True, False, [])
        c.resolve("b")
        c.resolve_many(["a", "b", "cross", "reenter"])
        c.resolve_many_plan(["b", "a", "cross"])
        for failing in (lambda: c.resolve("raises"), lambda: c.resolve("cycle"), lambda: c.resolve("async"),
                        lambda: c.resolve("missing"), lambda: c.resolve("recycle"),
                        lambda: c.resolve_many_plan(["b", "raises"]), lambda: c.set_cached("b", Value()),
                        lambda: c.resolve_many(["a", "cycle"]), lambda: c.get_provider_info(3)):
            try:
                failing()
            except (Boom, KeyError, RuntimeError, TypeError):
                pass
            else:
                raise AssertionError("no error")
        c.begin_override_layer()
        c.set_override("a", make, True, False, [])
        c.resolve("b")
        c.set_cached("a", Value())
        c.get_provider_info("b")
        c.end_override_layer()
        c.set_cached("a", Value())
        c.get_cached("a")
        c.register_provider("a", make, True, False, [])
        # Containers are not tracked by the cyclic collector: break the cycles
        # through the providers that call back into their own container.
        c.register_provider("reenter", make, False, False, [])
        c.register_provider("recycle", make, False, False, [])
        alive.extend(made)

    def interrupted_waits(alive):
        # A wait refused as a deadlock, and one failed by a signal handler.
        a, b = Container(), Container()
        barrier, go, started = threading.Barrier(2), threading.Event(), threading.Event()
        def tracked():
            value = Value()
            alive.append(weakref.ref(value))
            return value
        for this, that in ((a, b), (b, a)):
            this.register_provider("leaf", tracked, False, False, [])
            # The first maker of each singleton needs the other one; the
            # thread that makes it after a refused maker does not.
            first = []
            this.register_provider("cross", lambda that=that, first=first: tracked() if first else (
                first.append(1), barrier.wait(30), that.resolve("cross"))[2], True, False, [])
        threads = [start(lambda: a.resolve("cross")), start(lambda: b.resolve("cross"))]
        assert sorted(list(finish(*t)) for t in threads) == [["error"], ["ok"]]
        a.register_provider("slow", lambda: (started.set(), go.wait(30)), True, False, [])
        holder = start(lambda: a.resolve("slow"))
        assert started.wait(30)
        def handler(signum, frame):
            raise Boom(tracked())
        signal.signal(signal.SIGUSR1, handler)
        try:
            # Started inside: on a loaded machine the handler may run before
            # the call begins, while the timer's thread is being started.
            threading.Timer(0.01, os.kill, (os.getpid(), signal.SIGUSR1)).start()
            a.resolve_many_plan(["leaf", "slow"])
        except Boom:
            pass
        else:
            raise AssertionError("the handler's exception was lost")
        go.set()
        finish(*holder)
        for c in (a, b):  # the providers refer to the containers
            c.register_provider("cross", Value, False, False, [])

    def check_round(run, rounds):
        alive = []
        for _ in range(rounds):
            run(alive)
        gc.collect()
        survivors = [ref for ref in alive if ref() is not None]
        assert survivors == [], f"{len(survivors)} of {len(alive)} objects outlive their round"

    def rss():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
"""


@pytest.mark.skipif(platform.system() != "Linux", reason="reads /proc")
def test_mixed_operations_release_every_object_and_memory_stays_flat(run_python):
    check_ok(run_python(script(LEAK_ROUND, """
        check_round(round_of_operations, 50)  # warm up: caches, free lists, arenas
        check_round(interrupted_waits, 3)
        tracemalloc.start()
        before, rss_before = tracemalloc.get_traced_memory()[0], rss()
        check_round(round_of_operations, 1500)
        check_round(interrupted_waits, 20)
        gc.collect()
        grown, rss_grown = tracemalloc.get_traced_memory()[0] - before, rss() - rss_before
        tracemalloc.stop()
        # Fifty bytes a round would already show here.
        assert grown < 75_000, f"traced memory grew by {grown} bytes"
        # AddressSanitizer keeps freed memory in quarantine: resident memory
        # means nothing under it, while traced memory still does.
        if "libasan" not in os.environ.get("LD_PRELOAD", ""):
            assert rss_grown < 8 << 20, f"resident memory grew by {rss_grown} bytes"
        print("OK")
    """), timeout=180))
