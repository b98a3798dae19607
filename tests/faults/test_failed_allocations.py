"""Running out of memory at every allocation of a resolution.

An LD_PRELOAD shim fails the n-th malloc of the resolving thread, for every n
until the resolution no longer reaches it. Whatever fails, the call raises
(or succeeds) and the container stays usable: in particular a singleton never
stays "being made" by a resolution that has given up, which would leave every
other thread that needs it waiting for ever.
"""
import os
import platform
import shutil
import subprocess
import sys

import pytest

from reliability_support import check_ok, script

pytestmark = pytest.mark.skipif(
    not sys.platform.startswith("linux") or platform.libc_ver()[0] != "glibc" or shutil.which("cc") is None
    or "asan" in os.environ.get("LD_PRELOAD", "") or "valgrind" in os.environ.get("LD_PRELOAD", ""),
    reason="needs glibc, a C compiler, and no other allocator shim",
)

WAYS = {
    "resolve": "c.resolve('R')",
    "resolve_many": "c.resolve_many(['R', 'S'])",
    "resolve_many_plan": "c.resolve_many_plan(['R', 'S'])",
    # A walk whose first step is a value, laid out in a thread's first state.
    "resolve_many, a cached key first": "c.resolve_many(['C', 'R'])",
}
EXPECTED = {
    "resolve": "('R', ['S', 'l'])",
    "resolve_many": "[('R', ['S', 'l']), ['S', 'l']]",
    "resolve_many_plan": "[('R', ['S', 'l']), ['S', 'l']]",
    "resolve_many, a cached key first": "['c', ('R', ['S', 'l'])]",
}


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    built = tmp_path_factory.mktemp("shim") / "failing_malloc.so"
    source = os.path.join(os.path.dirname(__file__), "failing_malloc.c")
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(built), source], check=True)
    return built


@pytest.mark.parametrize("way", WAYS)
def test_a_failed_allocation_never_leaves_a_singleton_being_made(shim, way):
    code = script("""
        import ctypes
        arm = ctypes.CDLL(None).quorix_test_fail_malloc_after
        arm.argtypes, arm.restype = [ctypes.c_long], ctypes.c_long
        def containers():
            c = Container()
            c.register_provider("L", lambda: "l", False, False, [])
            c.register_provider("S", lambda l: ["S", l], True, False, ["L"])
            c.register_provider("R", lambda s: ("R", s), False, False, ["S"])
            c.register_provider("C", object, True, False, [])
            c.set_cached("C", "c")
            return c
        def attempt(n):
            # On a new thread, as a server's worker would be: the thread's
            # spare space is not grown yet. Its thread-local data is allocated
            # at its first call, and glibc aborts when that fails: not what is
            # tested here, so a first call comes before the armed one.
            containers().resolve("L")
            c = containers()
            arm(n)
            try:
                %s
                raised = None
            except BaseException as e:
                # Out of memory, or an internal failure of an interpreter call.
                assert type(e).__name__ in ("MemoryError", "PanicException"), repr(e)
                raised = e
            left = arm(-1)
            # The thread's next resolution, in the state the failed one left
            # for it, is whole (unless an internal failure poisoned the container).
            if type(raised).__name__ != "PanicException":
                assert %s == expected, n
            return c, raised, left
        expected = %s
        failures = 0
        for n in range(2000):
            outcome = finish(*start(lambda: attempt(n)), timeout=20)
            c, raised, left = outcome["ok"]
            if left >= 0:
                break  # the resolution made fewer than n allocations
            failures += raised is not None
            # Another thread needs the singleton: it gets it, or the error
            # of a container an internal failure poisoned; it never waits.
            outcome = finish(*start(lambda: c.resolve("S")), timeout=10)
            if type(raised).__name__ == "PanicException" and "error" in outcome:
                assert type(outcome["error"]).__name__ == "PanicException", (n, outcome)
            else:
                assert outcome.get("ok") == ["S", "l"], (n, raised, outcome)
        else:
            raise AssertionError("the resolution never ran out of allocations to fail")
        assert failures > 0
        print(n, "allocations,", failures, "failures raised")
        print("OK")
    """ % (WAYS[way], WAYS[way], EXPECTED[way]))
    env = {**os.environ, "LD_PRELOAD": str(shim)}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
    check_ok(done)
