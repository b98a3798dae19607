"""A failed resolution names where it failed: a note on the exception (its
`__notes__`) with the keys from the one asked for to the failing one, and a
cycle's own keys. Checked with resolutions compiled and walked (the test
build's switches) and as the release module runs them."""
import json
import sys

import pytest

SCRIPT = r"""
import json, sys, traceback
from _quorix_core import Container

class Boom(Exception):
    pass

class Refusing(Exception):
    def __setattr__(self, name, value):
        raise AttributeError("no notes here")

c = Container()
def reg(key, provider, deps=(), singleton=False, is_async=False):
    c.register_provider(key, provider, singleton, is_async, list(deps))

raised = {}
def raising(name, make):
    def provider(*args):
        raised[name] = make()
        raise raised[name]
    return provider

def boom_with_cause():
    try:
        raise KeyError("underneath")
    except KeyError as cause:
        error = Boom("deep")
        error.__cause__ = cause
        return error

STORED = Boom("the same each time")
def tuple_notes():
    error = Boom("tuple notes")
    error.__notes__ = ("theirs",)
    return error

reg("cfg", object, singleton=True)
reg("db", lambda gone: gone, ["gone"])
reg("svc", lambda db, cfg: db, ["db", "cfg"])
reg("app", lambda svc: svc, ["svc"])
reg("a", lambda b: b, ["b"])
reg("b", lambda a: a, ["a"])
reg("top", lambda cfg, a: a, ["cfg", "a"])
reg("as", object, is_async=True)
reg("uses_as", lambda x: x, ["as"])
reg("leaf", raising("leaf", boom_with_cause), ["cfg"])
reg("mid", lambda cfg, leaf: leaf, ["cfg", "leaf"])
reg("side", lambda cfg: cfg, ["cfg"])
reg("app2", lambda side, mid: mid, ["side", "mid"])
reg("inner", lambda: c.resolve("missing_inner"))
reg("outer", lambda cfg, inner: inner, ["cfg", "inner"])
reg("loop", lambda: c.resolve_many_plan(["outer2"]))
reg("outer2", lambda loop: loop, ["loop"])
reg("stored", raising("stored", lambda: STORED), ["cfg"])
reg("uses_stored", lambda s: s, ["stored"])
reg("also_uses_stored", lambda s: s, ["stored"])
reg("tuple", raising("tuple", tuple_notes), ["cfg"])
reg("uses_tuple", lambda t: t, ["tuple"])
reg("refusing", raising("refusing", lambda: Refusing("refuses")), ["cfg"])
reg("uses_refusing", lambda r: r, ["refusing"])
other = Container()
other.register_provider("remote", lambda gone: gone, False, False, ["gone"])
reg("bridge", lambda: other.resolve("remote"))
reg("uses_bridge", lambda bridge: bridge, ["bridge"])
c.resolve("cfg")

ASKED = {
    "missing": "app", "top missing": "gone", "cycle": "top", "async": "uses_as", "provider": "app2",
    "nested": "outer", "nested cycle": "outer2", "stored": "uses_stored", "tuple": "uses_tuple",
    "refusing": "uses_refusing", "other container": "uses_bridge", "stored again": "also_uses_stored",
}
RAISING = {"provider": "leaf", "stored": "stored", "stored again": "stored", "tuple": "tuple", "refusing": "refusing"}
results = {}
for case, key in ASKED.items():
    for method in ("resolve", "resolve_many", "resolve_many_plan"):
        argument = key if method == "resolve" else ["cfg", key]
        seen = set()
        for attempt in range(6):
            try:
                getattr(c, method)(argument)
            except Exception as error:
                same = raised.get(RAISING.get(case)) is error
                shown = "".join(traceback.format_exception(type(error), error, error.__traceback__))
                notes = getattr(error, "__notes__", None)
                seen.add(json.dumps({
                    "type": type(error).__name__, "message": str(error),
                    "notes": list(notes) if isinstance(notes, list) else repr(notes),
                    "same": same, "cause": repr(error.__cause__),
                    "shown": all(note in shown for note in notes) if isinstance(notes, list) else None,
                }))
            else:
                seen.add("no error")
        results[f"{case} {method}"] = [json.loads(each) for each in sorted(seen)]
print(json.dumps(results))
"""

SWITCHES = [
    pytest.param("compile_at_once", id="compiled"),
    pytest.param("compile_never", id="walked"),
    pytest.param(None, id="release"),
]

MISSING = "No provider registered for key: "
EXPECTED = {
    "missing": ("KeyError", repr(MISSING + "gone"), ["app -> svc -> db -> gone"]),
    "top missing": ("KeyError", repr(MISSING + "gone"), ["gone"]),
    "cycle": ("RuntimeError", "Dependency cycle detected at key: a", ["top -> a -> b -> a (cycle: a -> b -> a)"]),
    "async": ("RuntimeError", "Provider for key 'as' is async and requires async resolution", ["uses_as -> as"]),
    "provider": ("Boom", "deep", ["app2 -> mid -> leaf"]),
    # A provider's re-entrant call failed first and named the whole chain: one note.
    "nested": ("KeyError", repr(MISSING + "missing_inner"), ["outer -> inner -> missing_inner"]),
    # A provider's call into another container: the path runs on into it.
    "other container": ("KeyError", repr(MISSING + "gone"), ["uses_bridge -> bridge -> [another container] remote -> gone"]),
    # The same exception object raised again carries one note, of the last
    # call it failed: first through one path, then through another.
    "stored": ("Boom", "the same each time", ["uses_stored -> stored"]),
    "stored again": ("Boom", "the same each time", ["also_uses_stored -> stored"]),
}


@pytest.mark.parametrize("switch", SWITCHES)
def test_each_failed_resolution_names_its_path_once(switch, run_faulty, run_python):
    done = run_faulty(SCRIPT, faults=switch) if switch else run_python(SCRIPT)
    assert done.returncode == 0, done.stdout + done.stderr
    results = json.loads(done.stdout)
    for name, outcomes in results.items():
        case = name.rsplit(" ", 1)[0]
        # Every attempt, whichever form ran it, failed the same way, but for
        # where a nested call meets a cycle.
        assert len(outcomes) == 1 or case == "nested cycle", (name, outcomes)
        for outcome in outcomes:
            check(name, case, outcome)
    assert len(results) == 3 * (len(EXPECTED) + 3)


def check(name, case, outcome):
    if case in EXPECTED:
        kind, message, paths = EXPECTED[case]
        assert (outcome["type"], outcome["message"]) == (kind, message), name
        assert outcome["notes"] == ["Resolution path: " + path for path in paths], name
        # Tracebacks show notes from 3.11.
        assert outcome["shown"] is (sys.version_info >= (3, 11)), name
    if case == "nested cycle":
        # Where a nested call meets the cycle depends on the way in; the
        # note's cycle is the path's end, from the key the message names.
        key = outcome["message"].rpartition(": ")[2]
        (note,) = outcome["notes"]
        path, _, cycle = note[: -1].partition(" (cycle: ")
        assert path.startswith("Resolution path: outer2 -> loop -> ") and path.endswith(cycle), name
        assert cycle.startswith(key + " -> ") and cycle.endswith(" -> " + key), name
    if case == "provider":
        assert outcome["same"] is True and outcome["cause"] == "KeyError('underneath')", name
    if case == "tuple":
        # Notes that are not a list refuse another: the exception passes on as raised.
        assert outcome["same"] is True and outcome["notes"] == "('theirs',)", name
    if case == "refusing":
        assert outcome["same"] is True and outcome["notes"] == "None", name


def shortened(keys):
    """A path as a note shows it: whole up to 20 keys, else its ends."""
    if len(keys) <= 20:
        return " -> ".join(keys)
    return " -> ".join(keys[:10]) + f" -> ... ({len(keys) - 20} more keys) ... -> " + " -> ".join(keys[-10:])


@pytest.mark.parametrize("method", ["resolve", "resolve_many_plan"])
@pytest.mark.parametrize("depth", [20, 21, 100_000])
def test_long_paths_and_cycles_give_notes_of_bounded_size(container, method, depth):
    keys = [f"k{i}" for i in range(depth)]
    for key, dependency in zip(keys, keys[1:]):
        container.register_provider(key, lambda value: value, False, False, [dependency])
    run = container.resolve if method == "resolve" else lambda key: container.resolve_many_plan([key])
    with pytest.raises(KeyError) as missing:
        run("k0")
    assert missing.value.__notes__ == ["Resolution path: " + shortened(keys)]
    # The same chain closed into a cycle, entered from one more key: the
    # cycle is the path but for its first key, shortened alike.
    container.register_provider(keys[-1], lambda value: value, False, False, ["k0"])
    container.register_provider("entry", lambda value: value, False, False, ["k0"])
    with pytest.raises(RuntimeError) as cycle:
        run("entry")
    (note,) = cycle.value.__notes__
    assert note == f"Resolution path: {shortened(['entry', *keys, 'k0'])} (cycle: {shortened([*keys, 'k0'])})"
    assert len(note) < 400
