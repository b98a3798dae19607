"""On a debug interpreter, the interpreter's total of references stays flat
over many repetitions of every operation, its error paths included.

`sys.getrefcount` sees only the objects a test holds; the total also shows a
reference leaked or released twice on an object the test never sees (an
exception's arguments, a converted key, a tuple of arguments, a type)."""
import gc
import itertools
import sys

import pytest

from _quorix_core import Container

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                                reason="needs a debug build of CPython (sys.gettotalrefcount)")

ROUNDS = 400
# Caches the interpreter fills on first use (method caches, interned names,
# specialisation) settle during the warm-up; what is left is noise far below
# one reference per round.
SLACK = ROUNDS // 8


def total():
    gc.collect()
    return sys.gettotalrefcount()


def drift(operation, rounds=ROUNDS):
    for _ in range(rounds // 4):
        operation()
    before = total()
    for _ in range(rounds):
        operation()
    return total() - before


@pytest.fixture(scope="module", autouse=True)
def counted_by_the_interpreter():
    # Below the 3.12 stable-ABI level, and in a build for one version (its full
    # API), the module counts references inline, as the release build's
    # headers do, and the debug interpreter's total never sees those: a cached
    # value handed out would show as -1 a round.
    c = Container()
    c.register_provider("v", object, True, False, [])
    c.resolve("v")
    if drift(lambda: c.resolve("v")) < -ROUNDS // 2:
        pytest.skip("this module counts references inline (a stable-ABI level below 3.12, or a build for one version)")


class Boom(Exception):
    pass


def boom(*args):
    raise Boom("provider failed", args)


class FailingSequence:
    """A sequence whose second item cannot be read."""

    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index:
            raise Boom("iteration failed")
        return "a"


class Made:
    def __init__(self, *deps):
        self.deps = deps


class Truthy:
    def __bool__(self):
        raise Boom("truth-tested")


def container(reentrant=True):
    c = Container()
    c.register_provider("a", lambda: object(), False, False, [])
    c.register_provider("single", object, True, False, [])
    c.register_provider("top", lambda a, s, a2: (a, s, a2), False, False, ["a", "single", "a"])
    c.register_provider("raises", boom, False, False, ["a", "single"])
    c.register_provider("missing_dep", lambda *a: a, False, False, ["a", "nope"])
    c.register_provider("cycle", lambda *a: a, False, False, ["a", "cycle2"])
    c.register_provider("cycle2", lambda *a: a, False, False, ["cycle"])
    c.register_provider("async", lambda: None, False, True, [])
    c.register_provider("cached_async", lambda: None, True, True, [])
    c.set_cached("cached_async", "value")
    if reentrant:
        # The provider holds its container: only the collector frees the two.
        c.register_provider("reenter", lambda: c.resolve("a"), False, False, [])
        c.register_provider("recycle", lambda: c.resolve("recycle"), False, False, [])
    c.register_provider("not_callable", 42, False, False, [])
    return c


def expect(error, operation):
    def run(c):
        with pytest.raises(error):
            operation(c)
    return run


def layered(c):
    c.begin_override_layer()
    c.set_override("a", lambda: [], False, False, [])
    c.set_override("single", Made, True, False, ["a"])
    c.resolve("top")
    c.end_override_layer()


def fresh_singleton(c):
    c.register_provider("fresh", Made, True, False, ["a"])
    c.resolve("fresh")


REQUESTS = itertools.cycle([["a"] * n + ["top"] for n in range(20)])

OPERATIONS = {
    "register_provider replaces a record": lambda c: c.register_provider("x", lambda: 1, True, False, ["a", "b"]),
    "register_provider by keyword": lambda c: c.register_provider(
        key="x", callable=len, singleton=False, is_async=False, dep_keys=("a",)),
    "a layer opened, used and ended": layered,
    "a singleton made and cached": fresh_singleton,
    "set_override without a layer": lambda c: c.set_override("x", len, False, False, []),
    "end_override_layer without a layer": lambda c: c.end_override_layer(),
    "resolve a graph": lambda c: c.resolve("top"),
    "resolve by keyword": lambda c: c.resolve(key="top"),
    "resolve a cached singleton": lambda c: c.resolve("single"),
    "resolve a cached async provider": lambda c: c.resolve("cached_async"),
    "resolve_many": lambda c: c.resolve_many(["top", "a", "single", "top"]),
    "resolve_many_plan": lambda c: c.resolve_many_plan(["top", "a", "single", "top"]),
    # More distinct requests than the plans kept, so plans are made and dropped.
    "resolve_many_plan of ever new requests": lambda c: c.resolve_many_plan(next(REQUESTS)),
    "get_provider_info": lambda c: c.get_provider_info("top"),
    "get_cached of a value": lambda c: c.get_cached("single"),
    "get_cached of an unknown key": lambda c: c.get_cached("nope"),
    "set_cached": lambda c: c.set_cached("single", object()),
    "resolve: missing key": expect(KeyError, lambda c: c.resolve("nope")),
    "resolve: missing dependency": expect(KeyError, lambda c: c.resolve("missing_dep")),
    "resolve: cycle": expect(RuntimeError, lambda c: c.resolve("cycle")),
    "resolve: async": expect(RuntimeError, lambda c: c.resolve("async")),
    "resolve: provider raises": expect(Boom, lambda c: c.resolve("raises")),
    "resolve: not callable": expect(TypeError, lambda c: c.resolve("not_callable")),
    "resolve: a re-entrant call": lambda c: c.resolve("reenter"),
    "resolve: a cycle through a re-entrant call": expect(RuntimeError, lambda c: c.resolve("recycle")),
    "resolve_many: fails midway": expect(Boom, lambda c: c.resolve_many(["top", "raises", "a"])),
    "resolve_many_plan: missing dependency": expect(KeyError, lambda c: c.resolve_many_plan(["top", "missing_dep"])),
    "resolve_many_plan: cycle": expect(RuntimeError, lambda c: c.resolve_many_plan(["cycle"])),
    "resolve_many_plan: provider raises": expect(Boom, lambda c: c.resolve_many_plan(["a", "raises"])),
    "get_provider_info: missing": expect(KeyError, lambda c: c.get_provider_info("nope")),
    "set_cached: refused": expect(RuntimeError, lambda c: c.set_cached("a", 1)),
    "key of the wrong type": expect(TypeError, lambda c: c.resolve(1)),
    "unknown keyword": expect(TypeError, lambda c: c.resolve(name="a")),
    "too many arguments": expect(TypeError, lambda c: c.get_cached("a", "b")),
    "argument given twice": expect(TypeError, lambda c: c.resolve("a", key="a")),
    "flag of the wrong type": expect(TypeError, lambda c: c.register_provider("x", len, 1, False, [])),
    "dep_keys a str": expect(TypeError, lambda c: c.register_provider("x", len, False, False, "ab")),
    "dep_keys holding a non-str": expect(TypeError, lambda c: c.register_provider("x", len, False, False, ["a", 2])),
    "keys whose iteration raises": expect(Boom, lambda c: c.resolve_many(FailingSequence())),
    "a flag whose __bool__ raises": expect(TypeError, lambda c: c.register_provider("x", len, Truthy(), False, [])),
}


@pytest.mark.parametrize("name", sorted(OPERATIONS))
def test_total_references_stay_flat(name):
    c = container()
    operation = OPERATIONS[name]
    assert abs(drift(lambda: operation(c))) <= SLACK


@pytest.mark.parametrize("in_a_cycle", [False, True], ids=["freed on release", "freed by the collector"])
def test_created_and_destroyed_containers_leave_nothing(in_a_cycle):
    def cycle_of_life():
        c = container(reentrant=in_a_cycle)
        c.resolve("top")
        c.begin_override_layer()
        c.set_override("single", object, True, False, [])
        c.resolve("single")
    assert abs(drift(cycle_of_life)) <= SLACK
