"""A container in a reference cycle is freed by the cyclic collector, and can
be weakly referenced."""
import ctypes
import gc
import inspect
import sys
import weakref

import pytest

from _quorix_core import Container
from reliability_support import check_ok, script


def collector_clear(obj):
    """Does to `obj` what the collector does to break a cycle through it."""
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype = ctypes.c_void_p
    get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
    py_tp_clear = 51
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(obj), py_tp_clear))
    assert clear(obj) == 0


class Resource:
    """A kept value that reports its release."""

    def __init__(self, events, name="resource"):
        weakref.finalize(self, events.append, name)


def singleton_holds_container(c, events):
    # No class made here: free-threaded 3.13 never frees a class made once a
    # thread has started, and one that closed over the container would keep it.
    c.register_provider("app", lambda: Resource(events), True, False, [])
    c.resolve("app").container = c


def provider_closes_over_container(c, events):
    c.register_provider("resource", lambda: Resource(events), True, False, [])
    c.register_provider("later", lambda: c.resolve("resource"), False, False, [])
    c.resolve("resource")


def layer_closes_over_container(c, events):
    c.begin_override_layer()
    c.set_override("resource", lambda: Resource(events), True, False, [])
    c.set_override("handle", lambda r: (c, r), False, False, ["resource"])
    c.resolve("handle")


def compiled_requests_close_over_container(c, events):
    # Resolved again and again, the requests run as generated functions (from
    # CPython 3.13) that hold the closures: the collector must see those too.
    c.register_provider("resource", lambda: Resource(events), True, False, [])
    c.register_provider("leaf", lambda: c and [], False, False, [])
    c.register_provider("top", lambda r, leaf, leaf2: (r, leaf), False, False, ["resource", "leaf", "leaf"])
    for _ in range(8):
        c.resolve("top")
        c.resolve_many(["top", "leaf"])
        c.resolve_many_plan(["leaf", "top"])


@pytest.mark.parametrize("make_cycle", [
    singleton_holds_container,
    provider_closes_over_container,
    layer_closes_over_container,
    compiled_requests_close_over_container,
])
def test_cycles_through_a_container_are_collected(make_cycle):
    events = []
    gc.collect()
    gc.disable()
    try:
        c = Container()
        make_cycle(c, events)
        alive = weakref.ref(c)
        del c
        assert alive() is not None and events == [], "not a cycle: freed without the collector"
        gc.collect()
        assert alive() is None
        assert events == ["resource"]
    finally:
        gc.enable()


def test_weak_references_die_before_the_container_releases_its_values():
    events = []
    c = Container()
    c.register_provider("resource", lambda: Resource(events), True, False, [])
    c.resolve("resource")
    ref = weakref.ref(c, lambda _: events.append("weakref callback"))
    weakref.finalize(c, events.append, "container finalizer")
    table = weakref.WeakKeyDictionary({c: "state"})
    assert ref() is c and table[c] == "state"
    del c
    assert ref() is None and len(table) == 0
    assert events[-1] == "resource"
    assert sorted(events[:-1]) == ["container finalizer", "weakref callback"]


def test_a_cleared_container_is_an_empty_one_and_finalizers_reaching_it_get_errors():
    c = Container()
    seen = []

    class Reaching:
        """A kept value whose finalizer uses the container that released it."""

        def __del__(self):
            for call in (lambda: c.resolve("value"), lambda: c.get_provider_info("value")):
                try:
                    seen.append(call())
                except Exception as error:  # noqa: BLE001 - the error is the result
                    seen.append(error)
            seen.append(c.get_cached("value"))

    c.register_provider("value", Reaching, True, False, [])
    c.register_provider("leaf", list, False, False, [])
    c.register_provider("top", lambda v, leaf: (v, leaf), False, False, ["value", "leaf"])
    c.begin_override_layer()
    c.set_override("other", Reaching, True, False, [])
    for _ in range(8):
        c.resolve("top")
        c.resolve_many_plan(["top", "leaf"])
    c.resolve("other")
    collector_clear(c)
    assert len(seen) == 6
    for error in seen[0::3] + seen[1::3]:
        assert isinstance(error, KeyError) and error.args == ("No provider registered for key: value",)
    assert seen[2::3] == [None, None]
    # Empty and usable, without the layer it had.
    assert c.get_cached("top") is None
    c.end_override_layer()
    with pytest.raises(KeyError, match="No provider registered for key: top"):
        c.resolve("top")
    c.register_provider("top", list, True, False, [])
    assert c.resolve("top") is c.resolve("top") == []


RESOLVE = {
    "resolve": lambda c, key: c.resolve(key),
    "resolve_many": lambda c, key: c.resolve_many([key])[0],
    "resolve_many_plan": lambda c, key: c.resolve_many_plan([key])[0],
}


@pytest.mark.parametrize("method", RESOLVE)
def test_a_container_cleared_while_its_resolution_runs_a_provider(method):
    # A container whose method runs is reachable, so a real collection never
    # clears it then; a clear made directly empties it, and the resolution
    # under way finishes with the records it took: a singleton made before the
    # clear, and one made after it, once for both of its uses.
    events = []
    c = Container()
    c.register_provider("before", lambda: Resource(events, "before"), True, False, [])
    c.register_provider("clear", lambda: collector_clear(c), False, False, [])
    c.register_provider("after", lambda: Resource(events, "after"), True, False, [])
    c.register_provider("top", lambda *values: values, False, False, ["before", "clear", "after", "after"])
    before, cleared, after, again = RESOLVE[method](c, "top")
    assert type(before) is Resource and type(after) is Resource and after is again and cleared is None
    # Emptied: no record is left, nor the value made into a record it had let go.
    for key in ("top", "before", "after"):
        with pytest.raises(KeyError):
            c.get_provider_info(key)
        assert c.get_cached(key) is None
    assert events == []
    del before, after, again
    assert sorted(events) == ["after", "before"]  # the records left with the run, their values with them
    c.register_provider("after", list, True, False, [])
    assert c.resolve("after") == [] and c.get_cached("after") == []


STORM = """
import gc, random, weakref

THREADS, SECONDS = 6, 1.5
gc.set_threshold(1)  # every allocation may run the collector
c = Container()

class X:
    pass

def collecting():
    if random.random() < 0.05:
        gc.collect()
    return X()

c.register_provider("single", X, True, False, [])
c.register_provider("leaf", collecting, False, False, [])
c.register_provider("top", lambda s, l, l2: (s, l, l2), False, False, ["single", "leaf", "leaf"])
single = c.resolve("single")
failures, stop = [], time.monotonic() + SECONDS
freed = []

def check(value, per_use=True):
    s, l, l2 = value
    # A batch evaluated through its order builds each key once.
    if s is not single or type(l) is not X or type(l2) is not X or (l is l2) == per_use:
        failures.append(value)

def resolver():
    while time.monotonic() < stop:
        check(c.resolve("top"))
        top, leaf, again = c.resolve_many_plan(["top", "leaf", "top"])
        check(top, per_use=False)
        if top is not again or leaf is not top[1]:
            failures.append("batch")
        if c.get_cached("single") is not single:
            failures.append("cache")

# A provider whose release, under the container's lock, runs the collector.
def released_collecting():
    provide = lambda: collecting()
    weakref.finalize(provide, gc.collect)
    return provide

def writer():
    while time.monotonic() < stop:
        c.register_provider("leaf", released_collecting(), False, False, [])
        c.begin_override_layer()
        c.set_override("leaf", released_collecting(), False, False, [])
        c.resolve("top")
        c.end_override_layer()

def cycles():
    while time.monotonic() < stop:
        other = Container()
        other.register_provider("self", lambda: other, True, False, [])
        other.register_provider("x", collecting, True, False, [])
        other.resolve("self"), other.resolve("x")
        weakref.finalize(other, freed.append, 1)
        del other

threads = [threading.Thread(target=f) for f in [resolver] * 3 + [writer] * 2 + [cycles]]
for t in threads:
    t.start()
for t in threads:
    t.join(60)
    assert not t.is_alive(), "hangs"
gc.set_threshold(700)
gc.collect()
assert not failures, failures[:3]
assert freed, "no cyclic container was freed"
print("OK")
"""


def test_the_collector_running_anywhere_while_threads_share_a_container(run_python):
    check_ok(run_python(script(STORM), timeout=240))


LEAK_CHECK = """
import gc, sys, weakref

live = weakref.WeakSet()

def round_of(i):
    c = Container()
    live.add(c)
    c.register_provider("self", lambda: c, True, False, [])
    c.register_provider("leaf", list, False, False, [])
    c.register_provider("top", lambda s, l: (s, l), False, False, ["self", "leaf"])
    for _ in range(40):
        c.resolve("top"), c.resolve_many_plan(["leaf", "top"]), c.resolve_many(["top"]), c.get_cached("self")
    c.begin_override_layer()
    c.set_override("leaf", dict, True, False, [])
    c.resolve("top"), c.set_cached("leaf", {i: i})
    c.end_override_layer()
    c.register_provider("top", lambda s: [s], False, False, ["self"])
    c.resolve("top")
    return 40 * 4 + 8  # operations made

gc.set_threshold(100)
operations, blocks, i = 0, [], 0
while operations < 1_000_000:
    operations += round_of(i)
    i += 1
    if i % 500 == 0:
        gc.collect()
        assert len(live) == 0, "a container in a cycle outlived a collection"
        blocks.append(sys.getallocatedblocks())
# The first half warms the interpreter's caches (which may also grow once by
# a few hundred blocks); a leak of one object a round would add 500 a sample.
half = len(blocks) // 2
assert blocks[-1] - blocks[half] < 300, blocks
print("OK")
"""


@pytest.mark.skipif(sys.getallocatedblocks() == 0, reason="the interpreter's allocator counts no blocks here")
def test_a_million_operations_on_containers_in_cycles_leak_nothing(run_python):
    check_ok(run_python(script(LEAK_CHECK), timeout=600))
