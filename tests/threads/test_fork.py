"""A fork of the process while containers are in use.

The child has only the forking thread: a singleton that another thread was
making at the fork is never finished there, so the child's first caller makes
it, and everything else (the same container included) goes on working in the
child; a container whose lock another thread held (which only the
fault-injection build's switch makes a holder do across a fork) can never be
released there, so every operation on it must fail at once. The parent is not
affected. Each scenario runs in a subprocess with a timeout, the child's exit
awaited with one too.
"""
import os

import pytest

from all_methods import ALL_TEN_SOURCE
from reliability_support import check_ok, script

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="the platform has no fork")

PRELUDE = """
import warnings
# Forking a process with threads is what is tested here.
warnings.simplefilter("ignore", DeprecationWarning)
def f(*args):
    return "f"
""" + ALL_TEN_SOURCE + """
def in_child(child_body):
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            child_body()
            status = 0
        except BaseException:
            import traceback
            traceback.print_exc()
        finally:
            os._exit(status)
    return wait_child(pid)

def wait_child(pid):
    deadline = time.monotonic() + 30
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise AssertionError("the child hangs")
        time.sleep(0.01)
"""


def test_a_singleton_another_thread_was_making_is_made_in_the_child(run_python):
    code = script(PRELUDE, """
        held, go = threading.Event(), threading.Event()
        parent, made_in_child = os.getpid(), []
        def hold():
            if os.getpid() != parent:
                made_in_child.append(1)
                return "made in the child"
            held.set()
            go.wait(30)
            return "held"
        c = Container()
        c.register_provider("a", f, True, False, [])
        c.register_provider("hold", hold, True, False, [])
        c.register_provider("uses_hold", lambda h: [h], False, False, ["hold"])
        c.register_provider("s", f, True, False, [])
        c.resolve("s")  # a cached value, remembered by its key object
        reads = {"resolve of a cached singleton": lambda c: c.resolve("s"),
                 "get_cached of a cached singleton": lambda c: c.get_cached("s")}
        other = Container()
        other.register_provider("a", f, True, False, [])
        holder = start(lambda: c.resolve("hold"))
        assert held.wait(30)
        # Another thread waits for it too: its wait is lost in the fork.
        waiter = start(lambda: c.resolve_many(["hold"]))
        time.sleep(0.05)
        def child():
            needs = {"resolve": lambda: c.resolve("hold"), "resolve_many": lambda: c.resolve_many(["a", "hold"]),
                     "resolve_many_plan": lambda: c.resolve_many_plan(["uses_hold"]),
                     "a dependent": lambda: c.resolve("uses_hold")}
            # Made once, by the first of them; a new thread of the child is
            # not taken for the maker lost in the fork (glibc may give it its id).
            values = [finish(*start(need)) for need in needs.values()]
            assert values == [{"ok": v} for v in ("made in the child", ["f", "made in the child"],
                                                   [["made in the child"]], ["made in the child"])], values
            assert made_in_child == [1] and c.get_cached("hold") == "made in the child"
            # Everything else works, in this container and in others.
            for name, call in [*ALL_TEN.items(), *reads.items()]:
                call(c)
            assert c.get_cached("a") == 1 and c.resolve("z") == "f"
            assert other.resolve("a") == "f" and other.resolve_many_plan(["a"]) == ["f"]
            fresh = Container()
            fresh.register_provider("n", lambda: 7, False, False, [])
            assert fresh.resolve("n") == 7
        assert in_child(child) == 0
        go.set()
        assert finish(*holder) == {"ok": "held"}
        assert finish(*waiter) == {"ok": ["held"]}
        assert c.resolve("a") == "f"
        print("OK")
    """)
    check_ok(run_python(code, timeout=120))


def test_a_container_another_thread_held_fails_every_operation_in_the_child(run_faulty):
    # The switch makes the first operation once it is armed keep the lock,
    # detached from the interpreter, until told through a pipe.
    check_ok(run_faulty(script(PRELUDE, """
        FORKED = ("Container was in use by another thread when the process forked; it cannot be used in "
                  "this process")
        c = Container()
        c.register_provider("a", f, False, False, [])
        c.register_provider("s", f, True, False, [])
        c.resolve("s")  # a cached value, remembered by its key object
        reads = {"resolve of a cached singleton": lambda c: c.resolve("s"),
                 "get_cached of a cached singleton": lambda c: c.get_cached("s")}
        other = Container()
        other.register_provider("a", f, True, False, [])
        ready, held = os.pipe()
        release, go = os.pipe()
        os.environ["QUORIX_HOLD_FDS"] = "%d,%d" % (held, release)
        os.environ["QUORIX_FAULTS"] = "hold_detached"
        holder = start(lambda: c.resolve("a"))
        assert os.read(ready, 1) == b"h"
        # Another thread waits for the lock: its wait is lost in the fork.
        waiter = start(lambda: c.resolve_many(["a", "s"]))
        time.sleep(0.05)
        def child():
            for name, call in [*ALL_TEN.items(), *reads.items()]:
                for attempt in range(2):  # it stays unusable
                    try:
                        call(c)
                    except RuntimeError as e:
                        assert str(e) == FORKED, (name, str(e))
                    else:
                        raise AssertionError(name + " did not fail")
            # Containers no lost thread held work normally, new ones too.
            assert other.resolve("a") == "f" and other.resolve_many_plan(["a"]) == ["f"]
            fresh = Container()
            fresh.register_provider("n", lambda: 7, False, False, [])
            assert fresh.resolve("n") == 7
        assert in_child(child) == 0
        assert waiter[0].is_alive() and not waiter[1], waiter[1]
        os.write(go, b"x")
        assert finish(*holder) == {"ok": "f"}
        assert finish(*waiter) == {"ok": ["f", "f"]}
        assert c.resolve("a") == "f"
        print("OK")
    """), timeout=120))


@pytest.mark.parametrize("waiting", [0, 3], ids=["alone", "with waiters"])
def test_a_fork_from_inside_a_provider_lets_the_forking_thread_finish(run_python, waiting):
    # The waiters wait for the singleton "fork".
    code = script(PRELUDE, f"""
        c = Container()
        c.register_provider("a", f, False, False, [])
        waiters = []
        forked = []
        def forking():
            for _ in range({waiting}):
                waiters.append(start(lambda: c.resolve("fork")))
            time.sleep(0.1)  # the waiters are asleep, waiting for this singleton, at the fork
            forked.append(os.fork())
            return "forking"
        c.register_provider("fork", forking, True, False, [])
        value = c.resolve("fork")
        if forked[0] == 0:
            status = 1
            try:
                # The resolution ended normally, and the container works on.
                assert value == "forking" and c.resolve("fork") == "forking"
                assert c.resolve("a") == "f" and c.resolve_many_plan(["a"]) == ["f"]
                worker = start(lambda: c.resolve_many(["a", "a"]))
                assert finish(*worker) == {{"ok": ["f", "f"]}}
                status = 0
            finally:
                os._exit(status)
        assert wait_child(forked[0]) == 0
        for waiter in waiters:
            assert finish(*waiter) == {{"ok": "forking"}}
        assert value == "forking"
        print("OK")
    """)
    check_ok(run_python(code, timeout=120))
