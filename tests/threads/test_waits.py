"""What a thread that waits for a singleton another thread makes may run.

While the main thread resolves "hold", another thread's provider is making it.
The wait must let Python code that runs inside it (a signal handler, a
collection) use containers, must notice a fork made by such code, and must not
leave the container at exit to a daemon thread that will never run again.
"""
import pytest

from reliability_support import check_ok, script


@pytest.fixture
def run_waiting(run_python):
    """Runs code in which MADE says that "hold" and the other slow keys are
    singletons made by another thread."""
    return lambda code, timeout=120: run_python("MADE = True\n" + code, timeout=timeout)

HOLDER = """
c = Container()
for key in ("a", "b", "c", "d"):
    c.register_provider(key, (lambda key=key: key.upper()), False, False, [])
started = threading.Event()
holding = {"trigger": None, "delay": 0.3}
def hold():
    started.set()
    time.sleep(holding["delay"])
    trigger, holding["trigger"] = holding["trigger"], None  # for its first maker only
    if trigger:
        trigger()
    return "held"
# Registered once here, made once per test: a registration later would drop
# what the container keeps between calls.
c.register_provider("hold", hold, MADE, False, [])
def hold_until(trigger, delay):
    # Another thread's provider makes "hold" for `delay` seconds, then runs
    # `trigger`, while the main thread goes on to wait for it.
    holding.update(trigger=trigger, delay=delay)
    started.clear()
    holder = start(lambda: c.resolve("hold"))
    assert started.wait(30)
    return holder
"""


# A signal handler that runs inside the main thread's wait and uses the container.
SIGNAL_HANDLER = """
def handler(signum, frame):
    seen.append(c.resolve("a"))
signal.signal(signal.SIGUSR1, handler)
threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGUSR1)).start()
"""
def test_a_signal_handler_run_inside_a_wait_uses_the_container_as_any_caller(run_waiting):
    check_ok(run_waiting(script(HOLDER, """
        seen = []
        holder = hold_until(lambda: None, 0.4)
    """, SIGNAL_HANDLER, """
        assert c.resolve("hold") == "held"
        assert finish(*holder) == {"ok": "held"}
        assert seen == ["A"], seen
        print("OK")
    """)))


def test_handler_that_waits_for_the_holder_lets_it_go_on(run_waiting):
    # The handler waits until the holder's thread has used the container once
    # more; had the waiting thread kept anything the holder needs meanwhile (or
    # been handed the container), the holder's second call could never get through.
    check_ok(run_waiting(script(HOLDER, """
        second = threading.Event()
        def holder_then_again():
            c.resolve("hold")
            c.resolve("a")
            second.set()
        def hold():
            started.set()
            time.sleep(0.3)
            return "held"
        c.register_provider("hold", hold, MADE, False, [])
        handled = []
        def handler(signum, frame):
            handled.append(second.wait(20))
        signal.signal(signal.SIGUSR1, handler)
        holder = start(holder_then_again)
        assert started.wait(30)
        threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGUSR1)).start()
        assert c.resolve("hold") == "held"
        assert handled == [True], handled
        finish(*holder)
        print("OK")
    """)))


def test_a_fork_from_code_run_inside_a_wait_lets_the_child_make_what_a_lost_thread_was_making(run_waiting):
    check_ok(run_waiting(script(HOLDER, """
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        child = []
        def handler(signum, frame):
            pid = os.fork()
            if pid == 0:
                child.append(True)
            else:
                child.append(pid)
        signal.signal(signal.SIGUSR1, handler)
        holder = hold_until(lambda: None, 0.3)
        threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGUSR1)).start()
        try:
            value = c.resolve("hold")
        except RuntimeError as e:
            outcome = str(e)
        else:
            outcome = value
        if child == [True]:
            # The child's "hold" was being made by a thread that did not survive:
            # its waiter, the forking thread, makes it.
            os._exit(0 if outcome == "held" and c.get_cached("hold") == "held" else 3)
        assert outcome == "held", outcome
        deadline = time.monotonic() + 30
        while True:
            pid, status = os.waitpid(child[0], os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                os.kill(child[0], signal.SIGKILL)
                raise AssertionError("the child hangs in its wait")
            time.sleep(0.01)
        assert os.waitstatus_to_exitcode(status) == 0, status
        assert finish(*holder) == {"ok": "held"}
        print("OK")
    """), timeout=60))


def test_nested_waits_keep_one_record_each(run_waiting):
    # The main thread makes `through` and waits for "hold"; inside that wait a
    # signal handler waits for a singleton of a third container. Once the
    # handler is done, the main thread waits for "hold" again, and its maker
    # needing `through` closes a ring that must be refused, not waited out for
    # ever: whichever of the two is refused, the other then finishes.
    check_ok(run_waiting(script(HOLDER, """
        outer, third = Container(), Container()
        needs_hold = []
        def through():
            if not needs_hold:  # only its first call needs "hold"
                needs_hold.append(1)
                c.resolve("hold")
            return "A"
        outer.register_provider("through", through, MADE, False, [])
        third_held = threading.Event()
        def third_slow():
            third_held.set()
            time.sleep(0.2)
            return "slow"
        third.register_provider("slow", third_slow, MADE, False, [])
        def handler(signum, frame):
            third_holder = start(lambda: third.resolve("slow"))
            assert third_held.wait(30)
            assert third.resolve("slow") == "slow"
            finish(*third_holder)
        signal.signal(signal.SIGUSR1, handler)
        holder = hold_until(lambda: outer.resolve("through"), 0.8)
        threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGUSR1)).start()
        try:
            mine = {"ok": outer.resolve("through")}
        except RuntimeError as e:
            mine = {"error": e}
        outcomes = [mine, finish(*holder)]
        refused = [o["error"] for o in outcomes if "error" in o]
        assert len(refused) == 1 and str(refused[0]).startswith(DEADLOCK), outcomes
        assert [o["ok"] for o in outcomes if "ok" in o] in (["A"], ["held"]), outcomes
        print("OK")
    """), timeout=60))


def test_at_exit_the_container_is_not_left_to_a_parked_daemon_thread(run_waiting):
    # A daemon thread waits for the singleton that the main thread makes last,
    # and is woken once it is made; the main thread then keeps the
    # interpreter lock (no I/O, a long switch interval) until the interpreter
    # finalizes, so the daemon thread never runs again: newer interpreters park
    # it for good. A finalizer run by the last collection at exit must still be
    # able to use the container.
    done = run_waiting(script(HOLDER, """
        import gc
        sys.setswitchinterval(5.0)
        gc.disable()
        class AtExit:
            def __init__(self):
                self.c, self.write, self.me = c, os.write, self
            def __del__(self):
                self.write(1, b"finalizer " + self.c.resolve("b").encode() + b"\\n")
        AtExit()
        queued = threading.Event()
        def hold():
            queued.set()
            time.sleep(0.3)
        c.register_provider("hold", hold, MADE, False, [])
        daemon = threading.Thread(target=lambda: (queued.wait(), c.resolve("hold")), daemon=True)
        daemon.start()
        c.resolve("hold")
    """), timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["finalizer", "B"], done.stdout + done.stderr
