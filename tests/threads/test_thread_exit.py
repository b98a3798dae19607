"""Threads that the interpreter ends while they are inside an operation.

At exit, CPython 3.9 to 3.13 ends a daemon thread that tries to take the
interpreter lock back by unwinding its stack (pthread_exit). That unwinding must
pass through the module untouched, whether the thread was running a provider or
waiting for a singleton another thread makes: the process then exits normally. The window is narrow, so each scenario runs several times.
"""
import platform
import subprocess
import sys

import pytest

from reliability_support import check_ok, script

RUNS = 12


def run_at_once(code, runs, timeout, at_once=4):
    """The code run that many times, a few processes at a time: their starts
    and pauses overlap, and their exits fall at different moments of their
    threads' work."""
    done = []
    for first in range(0, runs, at_once):
        processes = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
                     for _ in range(min(at_once, runs - first))]
        try:
            for process in processes:
                out, err = process.communicate(timeout=timeout)
                done.append(subprocess.CompletedProcess(process.args, process.returncode, out, err))
        finally:
            for process in processes:
                if process.poll() is None:
                    process.kill()
                    process.communicate()
    return done


# Daemon threads that are still busy with a container when the main thread ends.
AT_EXIT = {
    "inside providers": """
        c = Container()
        c.register_provider("k", lambda: time.sleep(0.001) or 1, False, False, [])
        def worker():
            while True:
                c.resolve("k")
        for _ in range(4):
            threading.Thread(target=worker, daemon=True).start()
    """,
    "taking turns on one lock": """
        c = Container()
        c.register_provider("slow", lambda: time.sleep(0.002) or 1, False, False, [])
        c.register_provider("s", lambda: object(), True, False, [])
        calls = [lambda: c.resolve("slow"), lambda: c.get_cached("s"), lambda: c.resolve_many_plan(["s", "slow"]),
                 lambda: c.set_cached("s", 2), lambda: c.resolve_many(["s"])]
        def worker(call):
            while True:
                call()
        for call in calls:
            threading.Thread(target=worker, args=(call,), daemon=True).start()
    """,
    "waiting for a singleton being made": """
        c = Container()
        held = threading.Event()
        def hold():
            held.set()
            time.sleep(3600)  # never returns before the process ends
        c.register_provider("hold", hold, True, False, [])
        c.register_provider("k", lambda: 1, False, False, [])
        threading.Thread(target=lambda: c.resolve("hold"), daemon=True).start()
        assert held.wait(30)
        for call in [lambda: c.resolve("hold"), lambda: c.resolve_many_plan(["k", "hold"]),
                     lambda: c.resolve("k"), lambda: c.get_cached("k"), lambda: c.begin_override_layer()]:
            threading.Thread(target=call, daemon=True).start()
    """,
    "holding two containers": """
        outer, inner = Container(), Container()
        inner.register_provider("v", lambda: time.sleep(0.001) or 1, False, False, [])
        outer.register_provider("u", lambda: inner.resolve("v"), False, False, [])
        def worker(call):
            while True:
                call()
        for call in [lambda: outer.resolve("u"), lambda: inner.resolve("v"), lambda: outer.resolve_many_plan(["u"])]:
            threading.Thread(target=worker, args=(call,), daemon=True).start()
    """,
}


# CPython 3.10 itself now and then crashes at exit while daemon threads switch
# the interpreter lock: a thread woken in take_gil reads the freed interpreter
# state. Plain Python threads calling time.sleep and dict reads crash there
# about once in a hundred exits, with no extension loaded.
@pytest.mark.skipif(sys.version_info[:2] == (3, 10), reason="CPython 3.10 itself crashes at exit with busy daemon threads")
@pytest.mark.parametrize("scenario", AT_EXIT)
def test_daemon_threads_busy_at_exit_let_the_process_exit_normally(scenario):
    code = script(AT_EXIT[scenario] + """
        time.sleep(0.1)
        print("OK")
    """)
    for done in run_at_once(code, RUNS, timeout=60):
        check_ok(done)
        assert done.stderr == "", done.stderr


glibc_only = pytest.mark.skipif(platform.system() != "Linux" or platform.libc_ver()[0] != "glibc",
                                reason="ends a thread with glibc's pthread_exit")

# A provider's callable ends its own thread in the middle of an operation; what
# the operation was, and the call that shows the container is sound afterwards.
ENDED_IN = {
    "resolve": ("c.resolve('end')", "c.resolve('k') == 'k'"),
    "resolve_many": ("c.resolve_many(['k', 'end'])", "c.resolve_many(['k']) == ['k']"),
    "resolve_many_plan": ("c.resolve_many_plan(['uses_end'])", "c.resolve_many_plan(['k']) == ['k']"),
    "nested container": ("outer.resolve('via_c')", "outer.resolve('k') == 'k' and c.resolve('k') == 'k'"),
    # Not a provider: the sequence of keys, iterated before the lock is taken.
    "iterating keys": ("c.resolve_many(EndingKeys())", "c.resolve_many(['k']) == ['k']"),
}


@glibc_only
@pytest.mark.parametrize("operation", ENDED_IN)
def test_a_thread_ended_inside_a_provider_leaves_the_container_sound(run_python, operation):
    call, sound = ENDED_IN[operation]
    check_ok(run_python(script(f"""
        import ctypes
        libc = ctypes.CDLL(None)
        c, outer = Container(), Container()
        entered, value = [], object()
        def end_thread(*args):
            entered.append(1)
            if len(entered) == 1:
                libc.pthread_exit(None)
            return value
        c.register_provider("k", lambda: "k", False, False, [])
        c.register_provider("end", end_thread, True, False, [])
        c.register_provider("uses_end", lambda e: e, False, False, ["end"])
        outer.register_provider("k", lambda: "k", False, False, [])
        outer.register_provider("via_c", lambda: c.resolve("end"), False, False, [])
        class EndingKeys(list):
            def __iter__(self):
                yield "k"
                end_thread()
        # A second thread needs the singleton that the ended thread was making:
        # it makes it itself, once the ended thread has unwound.
        def wait_for_it():
            wait_until(lambda: entered)
            return c.resolve("end")
        ended = threading.Thread(target=lambda: {call}, daemon=True)
        waiter = start(wait_for_it)
        ended.start()
        wait_until(lambda: entered)
        assert finish(*waiter) == {{"ok": value}}
        assert {sound}
        assert c.resolve("end") is value and len(entered) == 2
        print("OK")
    """), timeout=60))
