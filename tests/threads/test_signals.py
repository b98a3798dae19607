"""Signals reach a thread that waits for a singleton another thread is making.

The main thread waits for a singleton whose maker runs a slow provider; a
signal (Ctrl-C) must be handled while it waits, not when the maker finishes. A handler that raises makes the waiting call fail
with that exception, having changed nothing; one that returns lets the wait go
on.
"""
import pytest

from reliability_support import check_ok, script

SETUP = """
# Ctrl-C raises KeyboardInterrupt even if the parent ignored SIGINT (as a shell
# without job control does for its background jobs).
signal.signal(signal.SIGINT, signal.default_int_handler)

def f(*args):
    return "f"

c = Container()
started, go = threading.Event(), threading.Event()
value = object()
def waiting():
    started.set()
    go.wait(10)  # bounded, so a wait that cannot be interrupted fails instead of hanging
    return value
def computing():
    started.set()
    deadline = time.monotonic() + 10
    while not go.is_set() and time.monotonic() < deadline:
        sum(range(100))
    return value
def original_a():
    return "a"
c.register_provider("a", original_a, True, False, [])
c.register_provider("uses_slow", lambda s: [s], False, False, ["slow"])
c.begin_override_layer()
c.set_override("o", f, False, False, [])

def unchanged():
    # The record of "a" is the original one and holds no value, "z" has no
    # provider, and exactly one layer is open.
    assert c.get_provider_info("a")[0] is original_a
    assert c.get_cached("a") is None
    try:
        c.get_provider_info("z")
    except KeyError:
        pass
    else:
        raise AssertionError("an interrupted call added a record")
    c.end_override_layer()
    try:
        c.resolve("o")
    except KeyError:
        pass
    else:
        raise AssertionError("an interrupted call opened or closed a layer")
"""


def holding(provider):
    return f"""
        c.register_provider("slow", {provider}, True, False, [])
        holder = start(lambda: c.resolve("slow"))
        assert started.wait(30)
    """


# The calls that wait for "slow": "a" comes after it, so it is never made.
WAITING = {
    "resolve": "c.resolve('slow')",
    "resolve_many": "c.resolve_many(['slow', 'a'])",
    "resolve_many_plan": "c.resolve_many_plan(['slow', 'a'])",
    "a dependent": "c.resolve('uses_slow')",
}


@pytest.mark.parametrize("provider", ["waiting", "computing"])
@pytest.mark.parametrize("method", WAITING)
def test_ctrl_c_interrupts_a_waiting_call_which_changes_nothing(run_python, provider, method):
    check_ok(run_python(script(SETUP, holding(provider), f"""
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            {WAITING[method]}
        except KeyboardInterrupt:
            holder_busy = holder[0].is_alive() and not holder[1]
        else:
            raise AssertionError("no KeyboardInterrupt")
        assert holder_busy, "interrupted only after the maker finished"
        go.set()
        assert finish(*holder) == {{"ok": value}}
        unchanged()
        {WAITING[method]}  # usable afterwards: the made value answers
        assert c.resolve("slow") is value
        print("OK")
    """), timeout=60))


HANDLERS = {
    # The handler's exception is what the call raises: the very object.
    "raises": ("""
        raised = LookupError("from the handler")
        def handler(signum, frame):
            handled.append(holder[0].is_alive())
            raise raised
    """, """
        try:
            c.resolve_many(["slow", "a"])
        except LookupError as e:
            assert e is raised
        else:
            raise AssertionError("the handler's exception was lost")
        go.set()
        unchanged()
    """),
    # A handler that returns lets the wait go on; the call then completes.
    "returns": ("""
        def handler(signum, frame):
            handled.append(holder[0].is_alive())
    """, """
        result = c.resolve_many(["slow", "a"])
        assert result == [value, "a"] and c.get_cached("a") == "a"
    """),
}


@pytest.mark.parametrize("handler", HANDLERS)
def test_signal_handlers_run_while_a_call_waits(run_python, handler):
    define, waiting = HANDLERS[handler]
    code = script(SETUP, holding("waiting"), "handled = []", define, """
        signal.signal(signal.SIGUSR1, handler)
        def release_later():
            wait_until(lambda: handled)
            go.set()
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1)).start()
        releaser = start(release_later)
    """, waiting, """
        assert handled == [True], handled  # ran once, while the maker still ran "slow"
        assert finish(*holder) == {"ok": value}
        finish(*releaser)
        print("OK")
    """)
    check_ok(run_python(code, timeout=60))


def test_a_waiting_thread_other_than_the_main_one_is_not_disturbed_by_signals(run_python):
    # Only the main thread runs handlers: a waiter elsewhere keeps waiting and
    # gets its result, while the main thread takes the KeyboardInterrupt.
    check_ok(run_python(script(SETUP, holding("waiting"), """
        waiter = start(lambda: c.resolve_many(["a", "slow"]))
        time.sleep(0.05)
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
        except KeyboardInterrupt:
            pass
        else:
            raise AssertionError("no KeyboardInterrupt")
        assert waiter[0].is_alive() and not waiter[1]
        go.set()
        assert finish(*holder) == {"ok": value}
        assert finish(*waiter) == {"ok": ["a", value]}
        print("OK")
    """), timeout=60))



def test_a_change_never_loses_what_a_handler_raises(run_python):
    # Another thread keeps taking the container (without the GIL, changes then
    # wait for it now and then) while handlers raise: each exception raised
    # must reach the caller, whether or not the change was made. The handler
    # raises only inside `change`, so that no exception can escape the loop
    # between calls.
    check_ok(run_python(script("""
        c = Container()
        c.register_provider("held", object, False, False, [])
        c.register_provider("s", object, True, False, [])
        value = object()
        def change():
            c.set_cached("s", value)
        raised = caught = 0
        def handler(signum, frame):
            global raised
            if frame is not None and frame.f_code is change.__code__:
                raised += 1
                raise KeyboardInterrupt
        signal.signal(signal.SIGINT, handler)
        done = threading.Event()
        def hold():
            while not done.is_set():
                c.resolve("held")
        def send():
            for _ in range(150):
                time.sleep(0.004)
                os.kill(os.getpid(), signal.SIGINT)
        holder, sender = start(hold), start(send)
        while sender[0].is_alive():
            try:
                change()
            except KeyboardInterrupt:
                caught += 1
        done.set()
        assert finish(*holder) == {"ok": None} and finish(*sender) == {"ok": None}
        assert raised > 0 and caught == raised, (raised, caught)
        print("OK")
    """), timeout=60))
