"""Resolutions run as one generated Python function (from CPython 3.13, after a
few runs; from the first run in the fault-injection build with its switch on):
what the callers see must be what the level walk gives them."""
import json
import sys
import sysconfig
import textwrap

import pytest

# Each script runs with the compiled form forced on and forced off (the test
# build's switches), and in the release module: the same checks must hold for
# all three, and the providers' callers show which form ran. The release
# module compiles from 3.13 on, after a few runs of the walk (at once where a
# key run by an earlier operation of the script already has its compiled form).
RELEASE_COMPILES = sys.version_info >= (3, 13)
SWITCHES = [
    pytest.param(("compile_at_once", {"compiled"}), id="compiled"),
    pytest.param(("compile_never", set()), id="walked"),
    pytest.param((None, {"compiled"} if RELEASE_COMPILES else set()), id="release"),
]


@pytest.fixture(params=SWITCHES)
def run_switched(request, run_faulty, run_python):
    switch, compiled = request.param

    def run(code):
        done = run_faulty(code, faults=switch) if switch else run_python(code)
        assert done.returncode == 0, done.stdout + done.stderr
        *_, forms, last = done.stdout.strip().splitlines()
        assert last == "ok", done.stdout
        # Every operation the script ran: called from the generated function
        # where that form is on, and only from the caller's own frame where it is off.
        for operation, seen in json.loads(forms).items():
            if compiled:
                assert compiled <= set(seen), (operation, seen)
            else:
                assert seen == ["walked"], (operation, seen)

    return run


PRELUDE = textwrap.dedent(
    """
    import gc, json, sys, traceback, weakref
    from _quorix_core import Container

    FORMS = {}
    operation = None

    def note_caller():
        # Called by a provider: its caller is the generated function's frame
        # (compiled from source named "<resolution>") or the script's own.
        code = sys._getframe(2).f_code
        form = "compiled" if (code.co_filename, code.co_name) == ("<resolution>", "resolve") else "walked"
        FORMS.setdefault(operation, set()).add(form)

    def report():
        print(json.dumps({name: sorted(forms) for name, forms in FORMS.items()}))
        print("ok")
    """
)


def test_a_provider_exception_shows_no_generated_frame(run_switched):
    # A provider deep in a graph raises inside an `except` block of the
    # caller's: the very exception arrives, with the frames it passed through
    # (the caller's and the provider's, none of the module's own) and the
    # handled exception as its context, from every resolution operation.
    run_switched(PRELUDE + textwrap.dedent(
        """
        class Boom(Exception):
            pass
        raised = []
        def failing(config):
            note_caller()
            raised.append(Boom("deep"))
            raise raised[-1]
        c = Container()
        c.register_provider("config", object, True, False, [])
        c.register_provider("leaf", failing, False, False, ["config"])
        c.register_provider("mid", lambda leaf: leaf, False, False, ["leaf"])
        c.register_provider("top", lambda mid, config: mid, False, False, ["mid", "config"])
        c.register_provider("bad", 42, False, False, [])
        c.register_provider("over", lambda bad, config: bad, False, False, ["bad", "config"])
        c.resolve("config")
        for method, argument in [("resolve", "top"), ("resolve_many", ["config", "top"]),
                                 ("resolve_many_plan", ["top", "config"])]:
            operation = method
            for attempt in range(6):
                try:
                    raise KeyError("handled")
                except KeyError as handled:
                    try:
                        getattr(c, method)(argument)
                    except Boom as error:
                        assert error is raised[-1]
                        assert error.__context__ is handled and error.__cause__ is None
                        names = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
                        assert names == ["<module>", "failing"], (method, names)
                    else:
                        raise AssertionError("no error")
            # A callable that cannot be called fails at the call, without a frame of its own.
            try:
                getattr(c, method)("over" if method == "resolve" else ["over"])
            except TypeError as error:
                assert "not callable" in str(error), error
                assert [f.name for f in traceback.extract_tb(error.__traceback__)] == ["<module>"]
        report()
        """
    ))


def test_cached_values_and_registrations_between_calls_reach_the_compiled_form(run_switched):
    # Singleton values stored by hand, and records replaced or shadowed by a
    # layer, after the compiled form has run: each call sees the state it
    # finds. An empty singleton slot goes back to the walk, which fills it.
    run_switched(PRELUDE + textwrap.dedent(
        """
        calls = []
        def make(name):
            def provider(*args):
                note_caller()
                calls.append(name)
                return (name, args)
            return provider
        c = Container()
        c.register_provider("s", make("s"), True, False, [])
        c.register_provider("t", make("t"), False, False, [])
        c.register_provider("top", make("top"), False, False, ["t", "s", "t"])
        operation = "resolve"
        for _ in range(6):
            assert c.resolve("top") == ("top", (("t", ()), ("s", ()), ("t", ())))
        assert calls.count("s") == 1 and calls.count("t") == 12
        c.set_cached("s", "stored")
        for method, wrap in [("resolve", lambda v: v), ("resolve_many", lambda v: [v, v]),
                             ("resolve_many_plan", lambda v: [v])]:
            operation = method
            argument = "top" if method == "resolve" else ["top", "top"] if method == "resolve_many" else ["top"]
            for _ in range(6):
                assert getattr(c, method)(argument) == wrap(("top", (("t", ()), "stored", ("t", ()))))
        c.begin_override_layer()
        c.set_override("s", make("s2"), True, False, [])
        operation = "resolve under a layer"
        for _ in range(6):
            assert c.resolve("top")[1][1] == ("s2", ())
        c.end_override_layer()
        assert c.resolve("top")[1][1] == "stored"
        c.register_provider("s", make("s3"), True, False, ["t"])
        operation = "resolve after a registration"
        for _ in range(6):
            assert c.resolve("top")[1][1] == ("s3", (("t", ()),))
        assert calls.count("s3") == 1
        report()
        """
    ))


def test_a_replaced_callable_is_released_with_its_record(run_switched):
    # The compiled functions hold the callables they call; a registration drops
    # them first, so the replaced record's callable goes at once, as before.
    run_switched(PRELUDE + textwrap.dedent(
        """
        class Factory:
            def __call__(self, *args):
                note_caller()
                return args
        gc.disable()
        c = Container()
        leaf, middle = Factory(), Factory()
        gone = [weakref.ref(leaf), weakref.ref(middle)]
        c.register_provider("leaf", leaf, False, False, [])
        c.register_provider("middle", middle, False, False, ["leaf"])
        c.register_provider("top", Factory(), False, False, ["middle", "leaf"])
        for method, argument in [("resolve", "top"), ("resolve_many", ["top", "middle"]),
                                 ("resolve_many_plan", ["top"])]:
            operation = method
            for _ in range(6):
                getattr(c, method)(argument)
        del leaf, middle
        c.register_provider("leaf", Factory(), False, False, [])
        assert gone[0]() is None, "the replaced callable is still alive"
        c.begin_override_layer()
        c.set_override("middle", Factory(), False, False, ["leaf"])
        operation = "resolve under a layer"
        for _ in range(6):
            c.resolve("top")
        c.end_override_layer()
        c.register_provider("middle", Factory(), False, False, [])
        assert gone[1]() is None, "the replaced callable is still alive"
        report()
        """
    ))


@pytest.mark.skipif(bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
                    reason="without the GIL a thread counts allocations towards a collection 512 at a time: "
                           "no collection is sure to fall inside a definition")
def test_collections_while_a_resolution_is_compiled_may_use_the_container(run_switched):
    # The function is defined with the container free: code that a collection
    # runs meanwhile (here a callback; a finalizer alike) may read and change
    # the container, and a change made then only drops that definition.
    run_switched(PRELUDE + textwrap.dedent(
        """
        class Factory:
            def __call__(self, *args):
                note_caller()
                return args
        c = Container()
        c.register_provider("leaf", Factory(), False, False, [])
        c.register_provider("s", lambda: "s", True, False, [])
        c.register_provider("top", Factory(), False, False, ["leaf", "s"])
        seen, errors = [], []
        def collected(phase, info):
            try:
                seen.append(c.get_cached("s"))
                if len(seen) == 1:
                    c.register_provider("unrelated", Factory(), False, False, [])
            except BaseException as e:
                errors.append(e)
        gc.callbacks.append(collected)
        gc.set_threshold(1)
        for method, argument, expected in [("resolve", "top", ((), "s")),
                                           ("resolve_many", ["top", "leaf"], [((), "s"), ()]),
                                           ("resolve_many_plan", ["top"], [((), "s")])]:
            operation = method
            for _ in range(6):
                assert getattr(c, method)(argument) == expected
        gc.callbacks.remove(collected)
        gc.set_threshold(700)
        assert errors == [] and seen, (errors[:1], len(errors), len(seen))
        report()
        """
    ))


def test_requests_are_kept_by_their_keys_texts_and_kind(run_switched):
    # Keys built per call are equal strings, never the same objects: the kept
    # compiled form must still be found. A key, a batch and a plan that begin
    # with the same object must not answer for each other, and more requests
    # than are kept push each other out without a wrong value.
    run_switched(PRELUDE + textwrap.dedent(
        """
        def make(name):
            def provider(*args):
                note_caller()
                return (name, args)
            return provider
        c = Container()
        c.register_provider("leaf", make("leaf"), False, False, [])
        c.register_provider("top", make("top"), False, False, ["leaf", "leaf"])
        for i in range(150):
            c.register_provider(f"k{i}", make(f"k{i}"), False, False, ["leaf"])
        top = ("top", (("leaf", ()), ("leaf", ())))
        built = lambda: "".join(["t", "op"])
        for method, argument, expected in [("resolve", built, top),
                                           ("resolve_many", lambda: [built(), "leaf"], [top, ("leaf", ())]),
                                           ("resolve_many_plan", lambda: [built()], [top])]:
            operation = method + " of keys built per call"
            for _ in range(6):
                assert getattr(c, method)(argument()) == expected
        operation = "the same first object"
        for _ in range(6):
            assert c.resolve("top") == top
            assert c.resolve_many(["top", "top"]) == [top, top]
            assert c.resolve_many_plan(["top"]) == [top]
            assert c.resolve_many_plan(["top", "leaf"]) == [top, ("leaf", ())]
        operation = "more requests than are kept"
        for _ in range(3):
            for i in range(150):
                key = f"k{i}"
                value = (key, (("leaf", ()),))
                assert c.resolve(key) == value
                assert c.resolve_many([key, "top"]) == [value, top]
                assert c.resolve_many_plan([key, "leaf"]) == [value, ("leaf", ())]
        FORMS.pop(operation)  # pushed out before they are due: only their values count
        report()
        """
    ))


@pytest.mark.parametrize("method,argument", [("resolve", "'top'"), ("resolve_many", "['top', 'leaf']"),
                                             ("resolve_many_plan", "['top']")])
@pytest.mark.parametrize("drop", ["c.register_provider('other', leaf, False, False, [])",
                                  "[c.resolve_many_plan([f'k{i}']) for i in range(200)]"],
                         ids=["registration", "other requests"])
def test_dropped_compiled_functions_go_with_the_container_free(run_faulty, method, argument, drop):
    # Whatever their release runs (here a weak reference's callback) may use
    # the container; under its lock that would wait for ever. A registration
    # drops every one, other requests push one out.
    done = run_faulty(textwrap.dedent(f"""
        import gc, sys, weakref
        from _quorix_core import Container
        c = Container()
        callers = []
        def leaf():
            callers.append(sys._getframe(1).f_code)
            return 1
        c.register_provider("leaf", leaf, False, False, [])
        c.register_provider("top", lambda x: [x], False, False, ["leaf"])
        for i in range(200):
            c.register_provider(f"k{{i}}", lambda x: x, False, False, ["leaf"])
        c.{method}({argument})
        code = callers[0]
        assert code.co_filename == "<resolution>", code
        [function] = [o for o in gc.get_referrers(code) if type(o).__name__ == "function"]
        seen = []
        kept = weakref.ref(function, lambda _: seen.append(c.get_cached("leaf")))
        del function, code, callers[:]
        {drop}
        assert seen == [None] and kept() is None, seen
        print("ok")
    """), faults="compile_at_once", timeout=60)
    assert done.returncode == 0 and done.stdout.split() == ["ok"], done.stdout + done.stderr
