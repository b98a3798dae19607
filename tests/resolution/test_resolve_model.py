"""Resolution against a recursive reference model, on random graphs that may hold
cycles, missing keys and async providers, with paths long enough to exercise the
in-progress bookkeeping; and whole container lives (registrations, layers, cache
writes, every resolution operation) against a model of the container."""
import os
import sys

import pytest
from hypothesis import given, settings, strategies as st

import _quorix_core


class Fault(Exception):
    pass


def reference_resolve(graph, cache, key, path):
    """The recursive algorithm, effect for effect; values are nested tuples."""
    if key in path:
        raise Fault("cycle", key)
    path.add(key)
    if key not in graph:
        raise Fault("missing", key)
    deps, singleton, is_async = graph[key]
    if singleton and key in cache:
        path.discard(key)
        return cache[key]
    if is_async:
        raise Fault("async", key)
    value = (key, *(reference_resolve(graph, cache, d, path) for d in deps))
    if singleton:
        cache[key] = value
    path.discard(key)
    return value


ERRORS = {
    "cycle": (RuntimeError, "Dependency cycle detected at key: {}"),
    "missing": (KeyError, "No provider registered for key: {}"),
    "async": (RuntimeError, "Provider for key '{}' is async and requires async resolution"),
}

# Examples per model test: a share of the full count where a run repeats what
# others cover. The runs under a compile switch (at the end of this file)
# repeat both tests for one path each, and draw half; a debug interpreter runs
# them about five times slower and is there for CPython's own checks of each
# call into it, which a few dozen container lives make in every kind: a quarter.
SHARE = (0.5 if os.environ.get("QUORIX_FAULTS") else 1) * (0.25 if hasattr(sys, "gettotalrefcount") else 1)


def examples(full):
    return max(10, round(full * SHARE))


graphs = st.integers(min_value=2, max_value=60).flatmap(
    lambda n: st.tuples(
        st.just(n),
        st.lists(  # per key: dependency indices (n means a missing key), singleton, async
            st.tuples(
                st.lists(st.integers(0, n), max_size=3),
                st.booleans(),
                st.sampled_from([False] * 9 + [True]),
            ),
            min_size=n,
            max_size=n,
        ),
        st.lists(st.integers(0, n - 1), min_size=1, max_size=6),
    )
)


@settings(max_examples=examples(150), deadline=None, database=None)
@given(graphs)
def test_resolve_matches_the_recursive_model(case):
    n, specs, requests = case
    name = [f"k{i}" for i in range(n)] + ["absent"]
    # Mostly forward edges, so that long chains form; any edge may close a cycle.
    graph = {
        name[i]: ([name[d] if d == n else name[(i + 1 + d) % n] for d in deps], singleton, is_async)
        for i, (deps, singleton, is_async) in enumerate(specs)
    }
    c = _quorix_core.Container()
    for key, (deps, singleton, is_async) in graph.items():
        c.register_provider(key, lambda *args, key=key: (key, *args), singleton, is_async, deps)
    cache = {}
    for index in requests:
        key = name[index]
        try:
            expected = reference_resolve(graph, cache, key, set())
        except Fault as fault:
            kind, at = fault.args
            error_type, message = ERRORS[kind]
            try:
                c.resolve(key)
            except error_type as error:
                assert error.args == (message.format(at),)
            else:
                raise AssertionError(f"resolve({key!r}) did not fail")
        else:
            assert c.resolve(key) == expected
        for singleton_key, value in cache.items():
            assert c.get_cached(singleton_key) == value


# A whole container's life against a model of it: registrations, re-registrations,
# override layers opened and closed between operations, cached values stored by
# hand, and every resolution operation interleaved. Each step compares the
# values, the order in which providers ran, the error met (type and message),
# and what every key's cache holds. Resolutions made before a change must not
# leak into results after it.

KEYS = ["a", "b", "c", "d", "e", "f"]
ABSENT = "zz"  # never registered


class Boom(Exception):
    pass


class Record:
    def __init__(self, rid, deps, singleton, is_async, raises):
        self.rid, self.deps = rid, deps
        self.singleton, self.is_async, self.raises = singleton, is_async, raises
        self.cached = None
        self.has_cached = False


class Provider:
    """What a record's callable does; the model and the container share it, but
    each side has its own log and call counter."""

    def __init__(self, record, state):
        self.record, self.state = record, state

    def __call__(self, *args):
        self.state["seq"] += 1
        self.state["log"].append(self.record.rid)
        if self.record.raises:
            raise Boom(self.record.rid, self.state["seq"])
        return (self.record.rid, self.state["seq"], args)


class ContainerModel:
    def __init__(self):
        self.base, self.layers = {}, []
        self.state = {"seq": 0, "log": []}

    def effective(self, key):
        for layer in reversed(self.layers):
            if key in layer:
                return layer[key]
        return self.base.get(key)

    def records_of(self, key):
        return [layer[key] for layer in reversed(self.layers) if key in layer] + (
            [self.base[key]] if key in self.base else []
        )

    def call(self, record, args):
        return Provider(record, self.state)(*args)

    def resolve(self, key, path):
        if key in path:
            raise Fault("cycle", key)
        path.add(key)
        record = self.effective(key)
        if record is None:
            raise Fault("missing", key)
        if record.singleton and record.has_cached:
            path.discard(key)
            return record.cached
        if record.is_async:
            raise Fault("async", key)
        value = self.call(record, [self.resolve(d, path) for d in record.deps])
        if record.singleton:
            record.cached, record.has_cached = value, True
        path.discard(key)
        return value

    def resolve_many(self, keys):
        return [self.resolve(key, set()) for key in keys]

    def resolve_many_plan(self, keys):
        marks, order = {}, []

        def visit(key):
            if key in marks:
                if marks[key] == 1:
                    raise Fault("cycle", key)
                return
            marks[key] = 1
            record = self.effective(key)
            if record is None:
                raise Fault("missing", key)
            if record.is_async:
                raise Fault("async", key)
            for d in record.deps:
                visit(d)
            marks[key] = 2
            order.append(key)

        for key in keys:
            visit(key)
        values = {}
        for key in order:
            record = self.effective(key)
            if record.singleton and record.has_cached:
                values[key] = record.cached
                continue
            value = self.call(record, [values[d] for d in record.deps])
            if record.singleton:
                record.cached, record.has_cached = value, True
            values[key] = value
        return [values[key] for key in keys]

    def get_cached(self, key):
        for record in self.records_of(key):
            if record.has_cached:
                return record.cached
        return None

    def set_cached(self, key, value):
        for record in self.records_of(key):
            if record.singleton:
                record.cached, record.has_cached = value, True
                return None
        raise Fault("set_cached", key)


ERRORS["set_cached"] = (RuntimeError, "Cannot set cache for non-singleton or unknown key: {}")

keys = st.sampled_from(KEYS)
targets = st.sampled_from(KEYS + [ABSENT])
# Dependencies as steps forward from the key's place on the ring KEYS + [ABSENT]:
# mostly chains, with the odd missing key, the odd step that wraps around and may
# close a cycle, and the odd self-loop (a step of 7).
shapes = st.tuples(
    st.lists(st.sampled_from([1, 1, 1, 2, 2, 3, 4, 5, 6, 7]), max_size=3),
    st.sampled_from([False, False, True]),  # singleton
    st.sampled_from([False] * 11 + [True]),  # is_async
    st.sampled_from([False] * 14 + [True]),  # raises
)
def weighted(*choices):
    return st.one_of(*(strategy for weight, strategy in choices for _ in range(weight)))


# Overrides, layers and resolutions often enough that a resolution made before a
# change is usually followed by one that depends on the change.
# A change may be followed by a probe that resolves every key, one by one: a
# probe before a change warms whatever the container keeps, the next one shows
# whether the change reached it.
probes = st.sampled_from([None, "resolve", "resolve_many_plan"])
operations = weighted(
    (1, st.tuples(st.just("register"), keys, shapes, probes)),
    (3, st.tuples(st.just("override"), keys, shapes, probes)),
    (1, st.tuples(st.just("begin"), probes)),
    (1, st.tuples(st.just("end"), probes)),
    (1, st.tuples(st.sampled_from(["set_cached", "get_cached"]), targets)),
    (6, st.tuples(st.just("resolve"), keys)),
    (1, st.tuples(st.just("resolve"), targets)),
    (2, st.tuples(st.sampled_from(["resolve_many", "resolve_many_plan"]), st.lists(keys, max_size=3))),
    (2, st.tuples(st.just("resolve_many_plan"), st.lists(st.sampled_from(KEYS[:3]), min_size=1, max_size=2))),
)


def dep_keys(key, steps):
    """A step past ABSENT wraps around to the start of KEYS."""
    ring = (KEYS + [ABSENT]) * 2
    return [ring[KEYS.index(key) + step] for step in steps]


def outcome(run):
    try:
        return ("value", run())
    except Fault as fault:
        kind, at = fault.args
        error_type, message = ERRORS[kind]
        return (error_type.__name__, (message.format(at),))
    except Exception as error:
        return (type(error).__name__, error.args)


@settings(max_examples=examples(400), deadline=None, database=None)
@given(st.lists(shapes, min_size=len(KEYS), max_size=len(KEYS)), st.lists(operations, min_size=20, max_size=60))
def test_container_life_matches_the_model(initial, steps):
    c = _quorix_core.Container()
    model = ContainerModel()
    real_state = {"seq": 0, "log": []}
    rids = iter(range(10**6))
    stored = iter(range(10**6))

    def make(key, shape):
        steps, singleton, is_async, raises = shape
        record = Record(next(rids), dep_keys(key, steps), singleton, is_async, raises)
        return record, Provider(record, real_state)

    def compare(name, *args):
        model_run = (lambda key: model.resolve(key, set())) if name == "resolve" else getattr(model, name)
        expected = outcome(lambda: model_run(*args))
        assert outcome(lambda: getattr(c, name)(*args)) == expected, (name, args)

    def put(register, model_put, key, shape, probe=None):
        record, callable_ = make(key, shape)
        register(key, callable_, record.singleton, record.is_async, list(record.deps))
        model_put(key, record)

    def model_override(key, record):
        if model.layers:
            model.layers[-1][key] = record

    def model_end():
        if model.layers:
            model.layers.pop()

    def model_register(key, record):
        model.base[key] = record

    steps = [("register", key, shape, None) for key, shape in zip(KEYS, initial)] + steps
    for step in steps:
        name, args = step[0], step[1:]
        probe = args[-1] if name in ("register", "override", "begin", "end") else None
        if name == "register":
            put(c.register_provider, model_register, *args)
        elif name == "override":
            put(c.set_override, model_override, *args)
        elif name == "begin":
            c.begin_override_layer()
            model.layers.append({})
        elif name == "end":
            c.end_override_layer()
            model_end()
        elif name == "set_cached":
            value = ("stored", next(stored))
            expected = outcome(lambda: model.set_cached(args[0], value))
            assert outcome(lambda: c.set_cached(args[0], value)) == expected, step
        elif name == "get_cached":
            assert c.get_cached(args[0]) == model.get_cached(args[0]), step
        else:  # a resolution operation
            compare(name, *args)
        if probe is not None:
            for key in KEYS:
                compare(probe, key if probe == "resolve" else [key])
        assert real_state == model.state, step
        for key in KEYS:
            assert c.get_cached(key) == model.get_cached(key), (step, key)


# The same comparisons with resolutions compiled into Python functions wherever
# they apply (from the first run), and with that form switched off, in the
# fault-injection build, whose switch does this. The compiled form replaces the
# level walk for everything that has run before, so these catch a form that
# misses a change made between two calls.
MODEL_TESTS = ["test_resolve_matches_the_recursive_model", "test_container_life_matches_the_model"]


@pytest.mark.skipif(bool(os.environ.get("QUORIX_FAULTS")), reason="already running under a compile switch")
@pytest.mark.parametrize("switch, caller", [("compile_at_once", "resolve"), ("compile_never", "<module>")])
def test_the_model_holds_with_the_compiled_form_forced(run_faulty, switch, caller):
    result = run_faulty(
        f"""
        import sys, pytest, _quorix_core
        # The switch is in force: a provider's caller is the compiled function or not.
        c = _quorix_core.Container()
        c.register_provider("who", lambda: sys._getframe(1).f_code.co_name, False, False, [])
        c.register_provider("top", lambda who: who, False, False, ["who"])
        assert c.resolve("top") == {caller!r}, c.resolve("top")
        sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", {__file__!r}, "-k", {" or ".join(MODEL_TESTS)!r}]))
        """,
        faults=switch,
        timeout=900,
    )
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-4000:]
    assert "2 passed" in result.stdout, result.stdout[-2000:]
