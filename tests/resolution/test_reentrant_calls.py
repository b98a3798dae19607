"""Calls that a provider's callable, or a finalizer, makes to its own container.

Such a call is an ordinary call; only a key met again on the same thread's
path (a cycle through re-entrant calls) is refused, never waited for. A wrong
answer can be a hang, so every case runs in a subprocess with a timeout.
"""
import pytest

from all_methods import ALL_TEN_SOURCE
from reliability_support import check_ok, script

PRELUDE = """
def f(*args):
    return "f"
""" + ALL_TEN_SOURCE

OUTERS = {
    "resolve": "c.resolve('{}')",
    "resolve_many": "c.resolve_many(['{}'])[0]",
    "resolve_many_plan": "c.resolve_many_plan(['{}'])[0]",
}


@pytest.mark.parametrize("outer", OUTERS)
def test_a_provider_calls_every_operation_of_its_own_container(run_python, outer):
    call = OUTERS[outer].format("k")
    check_ok(run_python(script(PRELUDE, f"""
        c = Container()
        c.register_provider("a", f, True, False, [])
        c.register_provider("s", f, True, False, [])
        c.resolve("s")
        def reenter():
            got = {{name: call(c) for name, call in ALL_TEN.items()}}
            got["resolve of a cached singleton"] = c.resolve("s")
            got["get_cached of a cached singleton"] = c.get_cached("s")
            return got
        c.register_provider("k", reenter, False, False, [])
        outcome = finish(*start(lambda: {call}))
        assert outcome == {{"ok": {{
            "register_provider": None, "resolve": "f", "resolve_many": ["f"], "resolve_many_plan": ["f"],
            "begin_override_layer": None, "set_override": None, "get_provider_info": (f, True, False, []),
            "get_cached": "f", "set_cached": None, "end_override_layer": None,
            "resolve of a cached singleton": "f", "get_cached of a cached singleton": "f"}}}}, outcome
        # What the calls did stays: the value set, the record made, the layer ended.
        assert c.get_cached("a") == 1 and c.resolve("z") == "f"
        c.set_override("z", lambda: "dropped", False, False, [])
        assert c.resolve("z") == "f"

        # An error of a re-entrant call reaches the outer caller as the same object.
        raised = []
        def propagate():
            try:
                return c.resolve("missing")
            except KeyError as e:
                raised.append(e)
                raise
        c.register_provider("k", propagate, False, False, [])
        outcome = finish(*start(lambda: {call}))
        assert raised and outcome == {{"error": raised[0]}}, outcome
        print("OK")
    """), timeout=60))


# Registrations whose resolution of the requested key meets a key again on
# the same thread through a re-entrant call; the key the error names.
CYCLES = {
    "a provider resolving its own key": ("""
        provide("A", lambda: c.resolve("A"))
    """, "A", "A"),
    "a dependent of the provider's own key": ("""
        provide("A", lambda: c.resolve("B"))
        provide("B", lambda a: a, deps=["A"])
    """, "A", "A"),
    "two providers resolving each other": ("""
        provide("A", lambda: c.resolve_many(["x", "B"]))
        provide("B", lambda: c.resolve("A"))
        provide("x", lambda: "x")
    """, "A", "A"),
    "a singleton resolving itself": ("""
        provide("S", lambda: c.resolve("S"), singleton=True)
    """, "S", "S"),
    "a singleton reached through a plan": ("""
        provide("S", lambda: c.resolve_many_plan(["x", "B"]), singleton=True)
        provide("B", lambda s: s, deps=["S"])
        provide("x", lambda: "x")
    """, "S", "S"),
}


@pytest.mark.parametrize("cycle", CYCLES)
def test_a_cycle_through_reentrant_calls_is_refused(run_python, cycle):
    registrations, key, named = CYCLES[cycle]
    outers = {name: outer.format(key) for name, outer in OUTERS.items()}
    check_ok(run_python(script(f"""
        c = Container()
        calls = []
        def provide(key, make, singleton=False, deps=()):
            def logged(*args):
                calls.append(key)
                return make(*args)
            c.register_provider(key, logged, singleton, False, list(deps))
    """, registrations, f"""
        message = "Dependency cycle detected at key: {named}"
        for name, outer in {outers!r}.items():
            for attempt in range(2):  # nothing of the refused resolution is left over
                del calls[:]
                outcome = finish(*start(lambda: eval(outer)))
                error = outcome.get("error")
                assert type(error) is RuntimeError and error.args == (message,), (name, outcome)
                # Refused when first met again: no provider ran twice.
                assert len(calls) == len(set(calls)), (name, calls)
            assert c.get_cached("{key}") is None, name
        c.register_provider("{key}", lambda: "{key}", False, False, [])
        assert c.resolve("{key}") == "{key}"
        print("OK")
    """), timeout=60))


# What releases the object, what the finalizer's call then sees, and the state afterwards.
TRIGGERS = {
    "register_provider": ("c.register_provider('k', Finalized(), False, False, [])",
                          "c.register_provider('k', f, False, False, [])", "c.resolve('k') == 'f'"),
    "set_override": ("c.begin_override_layer(); c.set_override('k', Finalized(), False, False, [])",
                     "c.set_override('k', f, False, False, [])", "c.resolve('k') == 'f'"),
    "end_override_layer": ("c.begin_override_layer(); c.set_override('k', Finalized(), False, False, [])",
                           "c.end_override_layer()", "c.resolve_many(['a']) == ['f']"),
    "set_cached": ("c.register_provider('k', f, True, False, []); c.set_cached('k', Finalized())",
                   "c.set_cached('k', 'new')", "c.get_cached('k') == 'new'"),
}


@pytest.mark.parametrize("trigger", TRIGGERS)
def test_a_finalizer_calls_its_own_container(run_python, trigger):
    setup, release, after = TRIGGERS[trigger]
    check_ok(run_python(script(PRELUDE, f"""
        c = Container()
        c.register_provider("a", f, False, False, [])
        seen = []
        class Finalized:
            def __call__(self):
                return "old"
            def __del__(self):
                seen.append((c.resolve("a"), c.resolve_many_plan(["a"])))
        unraisable = []
        sys.unraisablehook = unraisable.append
        # One thread makes and releases the object: a free-threaded CPython
        # finalizes an object that another thread made on that thread, later.
        def set_up_and_release():
            {setup}
            assert seen == []
            return {release}
        assert finish(*start(set_up_and_release)) == {{"ok": None}}
        assert unraisable == [] and seen == [("f", ["f"])], (unraisable, seen)
        assert {after}
        print("OK")
    """), timeout=60))


@pytest.mark.parametrize("outer", OUTERS)
def test_a_singleton_whose_first_making_was_skipped_is_made_where_it_is_next_needed(run_python, outer):
    # R <- D, A, C; A <- B; C <- B; A and B singletons. D's provider stores
    # A's value, so the walk no longer needs A's subtree, where B was to be
    # made first: C still needs B.
    call = OUTERS[outer].format("R")
    check_ok(run_python(script(f"""
        c = Container()
        made = []
        def d():
            c.set_cached("A", "stored A")
            return "d"
        def b():
            made.append("B")
            return ["B"]
        c.register_provider("D", d, False, False, [])
        c.register_provider("A", lambda b: ("A", b), True, False, ["B"])
        c.register_provider("B", b, True, False, [])
        c.register_provider("C", lambda b: ("C", b), False, False, ["B"])
        c.register_provider("R", lambda *args: args, False, False, ["D", "A", "C"])
        value = {call}
        assert value == ("d", "stored A", ("C", ["B"])), value
        assert made == ["B"], made
        assert value[2][1] is c.get_cached("B")
        print("OK")
    """), timeout=60))


@pytest.mark.parametrize("form", ["walked", "compiled"])
@pytest.mark.parametrize("kept", [False, True], ids=["new request", "request seen before"])
@pytest.mark.parametrize("inner", OUTERS)
def test_a_nested_batch_that_meets_the_path_is_a_cycle(run_python, run_faulty, inner, kept, form):
    # T's provider resolves X, which depends on T, through another way in;
    # a request seen before may have its order and compiled form kept. Every
    # plan (a walk, an order, a compiled function's line) has X on its path
    # while T runs, so the nested request meets the cycle at X at once.
    nested = OUTERS[inner].format("X")
    code = script(f"""
        c = Container()
        reenter = [False]
        calls = []
        def t():
            calls.append("T")
            return {nested} if reenter[0] else "t"
        c.register_provider("T", t, False, False, [])
        c.register_provider("X", lambda t: ("X", t), False, False, ["T"])
        outers = {{name: outer.format("X") for name, outer in {OUTERS!r}.items()}}
        if {kept}:
            for attempt in range(6):
                for outer in outers.values():
                    assert eval(outer) == ("X", "t")
        reenter[0] = True
        for name, outer in outers.items():
            del calls[:]
            outcome = finish(*start(lambda: eval(outer)))
            error = outcome.get("error")
            assert type(error) is RuntimeError and error.args == ("Dependency cycle detected at key: X",), (
                name, outcome)
            assert len(calls) == 1, (name, len(calls))
        print("OK")
    """)
    check_ok(run_faulty(code, faults="compile_at_once") if form == "compiled" else run_python(code))


# How a provider puts another record under its own key while it runs.
REREGISTRATIONS = {
    "register_provider": "c.register_provider('K', lambda: 'new', {singleton}, False, [])",
    "set_override": "c.begin_override_layer(); c.set_override('K', lambda: 'new', {singleton}, False, [])",
}
# What it then resolves: its own key, or a key that depends on it.
NESTED = {
    "resolve": "c.resolve(key)",
    "resolve_many": "c.resolve_many([key])",
    "resolve_many_plan": "c.resolve_many_plan([key])",
    "a dependent": "c.resolve('J')",
}


@pytest.mark.parametrize("form", ["walked", "compiled"])
@pytest.mark.parametrize("nested", NESTED)
@pytest.mark.parametrize("reregister", REREGISTRATIONS)
def test_the_cycle_is_met_by_key_after_the_key_is_registered_again(run_python, run_faulty, reregister, nested, form):
    # The path holds keys, not records: the new record of a key whose
    # provider runs closes a cycle too, also from a compiled function's line,
    # and also where the new record is a singleton holding a value (which a
    # read without the lock finds once the locked way has remembered the key
    # object, and not for an equal new `str`).
    code = script(PRELUDE, f"""
        cycle = ("Dependency cycle detected at key: K",)
        for outer in {list(OUTERS.values())!r}:
            c = Container()
            def k(s):
                key = "K"
                {REREGISTRATIONS[reregister].format(singleton=True)}
                c.set_cached("K", "stored")
                got = []
                for key in (key, key, "".join(["K"])):
                    try:
                        got.append({NESTED[nested]})
                    except RuntimeError as e:
                        got.append(e.args)
                return got
            c.register_provider("S", lambda: "s", True, False, [])
            c.register_provider("K", lambda s: s, False, False, ["S"])
            c.register_provider("J", lambda k: k, False, False, ["K"])
            c.register_provider("top", lambda k: k, False, False, ["K"])
            for attempt in range(5):  # its order and compiled form kept, then stale
                assert eval(outer.format("top")) in ("s", ["s"])
            c.register_provider("K", k, False, False, ["S"])
            got = eval(outer.format("top"))
            assert got in ([cycle] * 3, [[cycle] * 3]), (outer, got)
        print("OK")
    """)
    check_ok(run_faulty(code, faults="compile_at_once") if form == "compiled" else run_python(code))


@pytest.mark.parametrize("held", [True, False], ids=["singleton holds a value", "singleton being made"])
@pytest.mark.parametrize("key_object", ["the object read before", "an equal new str"])
def test_a_plan_step_for_a_singleton_resolves_it_as_the_cycle_rule_says(run_python, key_object, held):
    # A plan runs the dependencies of a singleton that already holds a value,
    # though the singleton takes nothing from them: it is on no path, and a
    # dependency's provider that resolves it gets its value, however the key
    # object came. A singleton that the plan is making waits for that very
    # provider: a cycle.
    check_ok(run_python(script(f"""
        c = Container()
        key = "single"
        def d():
            return c.resolve(key if "{key_object}" == "the object read before" else "".join(["sin", "gle"]))
        c.register_provider("single", lambda d: "made", True, False, ["D"])
        c.register_provider("D", d, False, False, [])
        c.register_provider("top", lambda s: s, False, False, ["single"])
        if {held}:
            c.set_cached("single", "held")
            assert c.resolve(key) == "held"  # the object now read without the lock
        for attempt in range(3):  # a kept order too
            try:
                got = c.resolve_many_plan(["top"])
            except RuntimeError as e:
                got = e.args
            assert got == (["held"] if {held} else ("Dependency cycle detected at key: single",)), got
        print("OK")
    """)))
