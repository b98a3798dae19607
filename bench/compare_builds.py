"""Builds of the module side by side in one process: is one slower?

Loads each module file given (say, one built from `main` and one from a
change, or the wheels pip gives different interpreters) under its own path,
builds the same containers with each, and times them interleaved, keeping each
contender's best sample; prints each build's time over the first one's per
row (1.00: the same). The `d.get(k)` row times the interpreter alone, the
floor a cached read is held to; each build's cached reads are also given over
it. Thread rows time the aggregate throughput of threads sharing one
container.

    python bench/compare_builds.py [LABEL=]MODULE_FILE [LABEL=]MODULE_FILE... [--rounds N]

The files must be distinct files (copies, not links), so that each is loaded
on its own.
"""
import argparse
import importlib.machinery
import importlib.util
import os
import platform
import threading
import time
import timeit


def load(path):
    loader = importlib.machinery.ExtensionFileLoader("_quorix_core", path)
    spec = importlib.util.spec_from_file_location("_quorix_core", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class Node:
    __slots__ = ("deps",)

    def __init__(self, *deps):
        self.deps = deps


def six_class(c):
    for key, deps in {"F": [], "E": ["F"], "D": [], "C": ["D", "E"], "B": ["D"], "A": ["B", "C"]}.items():
        c.register_provider(key, Node, False, False, deps)


def services(c):
    c.register_provider("session", Node, True, False, [])
    for i in range(8):
        c.register_provider(f"s{i}", Node, False, False, ["session"])


SERVICES = [f"s{i}" for i in range(8)]


def more_services(c):
    services(c)
    for i in range(8, 24):
        c.register_provider(f"s{i}", Node, False, False, ["session"])


# Three distinct requests made in turn: each is found among several kept ones.
REQUESTS = [[f"s{i}" for i in range(first, first + 8)] for first in (0, 8, 16)]


def three_keys(c):
    c.register_provider("b", Node, False, False, [])
    c.register_provider("c", Node, False, False, [])
    c.register_provider("a", Node, False, False, ["b", "c"])


def cached(c):
    c.register_provider("k", Node, True, False, [])
    c.resolve("k")


def set_by_hand(c):
    c.register_provider("k", Node, True, False, [])
    c.set_cached("k", Node())


# name: (setup(container), statement run with `c`, `keys`, `requests`, `graph` and `d` bound)
ROWS = {
    "d.get(k) (the interpreter alone)": (lambda c: None, "d.get('k')"),
    "cached singleton resolve": (cached, "c.resolve('k')"),
    "get_cached": (cached, "c.get_cached('k')"),
    "get_cached of a value set by hand": (set_by_hand, "c.get_cached('k')"),
    "transient leaf resolve": (lambda c: c.register_provider("k", Node, False, False, []), "c.resolve('k')"),
    "3-key graph resolve": (three_keys, "c.resolve('a')"),
    "3-key graph, a key built per call": (three_keys, "c.resolve(''.join(['', 'a']))"),
    "3-key graph, resolve_many_plan": (three_keys, "c.resolve_many_plan(graph)"),
    "6-class transient graph": (six_class, "c.resolve('A')"),
    "resolve_many_plan, 8 services": (services, "c.resolve_many_plan(keys)"),
    "resolve_many, 8 services": (services, "c.resolve_many(keys)"),
    "resolve_many, 3 requests by turns": (more_services, "for r in requests: c.resolve_many(r)"),
    "resolve_many_plan, 3 by turns": (more_services, "for r in requests: c.resolve_many_plan(r)"),
    "Container() made and dropped": (lambda c: None, "type(c)()"),
}
FLOOR = "d.get(k) (the interpreter alone)"
CACHED_READS = ("cached singleton resolve", "get_cached", "get_cached of a value set by hand")


def timer(module, setup, statement, number):
    c = module.Container()
    setup(c)
    scope = {"c": c, "keys": SERVICES, "requests": REQUESTS, "graph": ["a"], "d": {"k": Node()}}
    return timeit.Timer(statement, globals=scope), number


def threads_rate(module, setup, statement, threads, seconds):
    """Operations per second of `threads` threads sharing one container."""
    c = module.Container()
    setup(c)
    code = compile(f"for _ in range(200):\n    {statement}\n", "<bench>", "exec")
    stop = time.perf_counter() + seconds
    done = [0] * threads

    def work(i):
        scope = {"c": c, "keys": SERVICES}
        while time.perf_counter() < stop:
            exec(code, scope)
            done[i] += 200

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return sum(done) / seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("modules", nargs="+", metavar="[LABEL=]MODULE_FILE")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--number", type=int, default=20000)
    parser.add_argument("--no-threads", action="store_true", help="skip the thread rows")
    args = parser.parse_args()
    if len(args.modules) < 2:
        parser.error("give at least two module files")
    builds = {}
    for i, given in enumerate(args.modules):
        label, _, path = given.rpartition("=")
        builds[label or ("old" if i == 0 else "new" if len(args.modules) == 2 else f"build{i}")] = load(path)
    if len(builds) != len(args.modules):
        parser.error("labels must differ")
    types = {id(m.Container) for m in builds.values()}
    assert len(types) == len(builds), "one module loaded twice"
    first = next(iter(builds))
    others = [b for b in builds if b != first]
    print(f"CPython {platform.python_version()}, best of {args.rounds} interleaved rounds; "
          f"time per call, and over {first}'s")
    for b, m in builds.items():
        print(f"  {b}: {os.path.basename(m.__file__)}")
    floor = {}
    for name, (setup, statement) in ROWS.items():
        timers = {b: timer(m, setup, statement, args.number) for b, m in builds.items()}
        best = {b: float("inf") for b in builds}
        for _ in range(args.rounds):
            for b, (t, n) in timers.items():
                best[b] = min(best[b], t.timeit(n) / n)
        if name == FLOOR:
            floor = best
        cells = [f"{first} {best[first] * 1e9:7.1f} ns"]
        cells += [f"{b} {best[b] * 1e9:7.1f} ns ({best[b] / best[first]:.3f})" for b in others]
        print(f"  {name:34s} " + "  ".join(cells))
        if name in CACHED_READS and floor:
            print(f"  {'':34s} over d.get(k): " + "  ".join(f"{b} {best[b] / floor[b]:.2f}" for b in builds))
    if args.no_threads:
        return
    for name in ("cached singleton resolve", "6-class transient graph"):
        setup, statement = ROWS[name]
        for threads in (2, 4):
            rates = {b: 0.0 for b in builds}
            for _ in range(max(3, args.rounds // 3)):
                for b, m in builds.items():
                    rates[b] = max(rates[b], threads_rate(m, setup, statement, threads, 0.2))
            cells = [f"{first} {rates[first] / 1e3:,.0f}k/s"]
            cells += [f"{b} {rates[b] / 1e3:,.0f}k/s ({rates[b] / rates[first]:.3f})" for b in others]
            print(f"  {name}, {threads} threads (throughput): " + "  ".join(cells))


if __name__ == "__main__":
    main()
