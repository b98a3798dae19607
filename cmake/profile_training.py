"""The training run of the profile-guided build (CMake option QUORIX_PGO).

Loads the module file given (the instrumented build) and makes the calls
applications make most, in the proportions of a steady state, so that the
compiler learns which paths are hot: cached reads, transient leaves, a
6-class graph with and without singletons, batches (resolve_many and
resolve_many_plan, one request again and again and several by turns), a
50-deep chain, a missing key, containers made and dropped, and a few threads
sharing a container. Every result is checked: a module that misbehaves exits non-zero,
and the build then goes without the profile.

    python cmake/profile_training.py MODULE_FILE [--seconds S]

It runs whole rounds for about S seconds (default 2), at least one; the
instrumented module runs slower than the final one.
"""
import argparse
import importlib.machinery
import importlib.util
import threading
import time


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


GRAPH = {"F": [], "E": ["F"], "D": [], "C": ["D", "E"], "B": ["D"], "A": ["B", "C"]}
SERVICES = [f"s{i}" for i in range(8)]
# Requests made by turns: each is found among several kept ones.
REQUESTS = [[f"s{i}" for i in range(first, first + 8)] for first in (0, 8, 16)]
CHAIN = 50


def container(Container):
    c = Container()
    c.register_provider("config", Node, True, False, [])
    c.register_provider("leaf", Node, False, False, [])
    for key, deps in GRAPH.items():
        c.register_provider(key, Node, False, False, deps)
        c.register_provider(f"{key}1", Node, key in ("D", "F"), False, [f"{d}1" for d in deps])
    c.register_provider("session", Node, False, False, ["config"])
    for key in sorted({key for request in REQUESTS for key in request}):
        c.register_provider(key, Node, False, False, ["session", "config"])
    c.register_provider("link0", Node, False, False, [])
    for i in range(1, CHAIN):
        c.register_provider(f"link{i}", Node, False, False, [f"link{i - 1}"])
    return c


def check(condition, what):
    if not condition:
        raise SystemExit(f"training: {what}")


def round_of_calls(c, calls):
    """One round: each shape `calls` times, its results checked."""
    config = c.resolve("config")
    for _ in range(calls * 4):
        check(c.resolve("config") is config and c.get_cached("config") is config, "cached read")
    for _ in range(calls):
        check(c.resolve(key="config") is config, "keyword read")
    for _ in range(calls * 2):
        first, second = c.resolve("leaf"), c.resolve("leaf")
        check(type(first) is Node and first is not second, "transient leaf")
    for _ in range(calls):
        a = c.resolve("A")
        check(a.deps[0].deps[0] is not a.deps[1].deps[0], "transient graph")
        a = c.resolve("A1")
        check(a.deps[0].deps[0] is a.deps[1].deps[0], "graph with singletons")
        many = c.resolve_many(SERVICES)
        check(len(many) == 8 and many[0].deps[0] is not many[1].deps[0], "resolve_many")
        plan = c.resolve_many_plan(SERVICES)
        check(len(plan) == 8 and plan[0].deps[0] is plan[7].deps[0], "resolve_many_plan")
        c.resolve_many_plan(("A", "leaf"))
        for request in REQUESTS:
            check(len(c.resolve_many(request)) == len(c.resolve_many_plan(request)) == 8, "requests by turns")
        type(c)()  # a container made and dropped
    for _ in range(max(1, calls // 10)):
        node, depth = c.resolve(f"link{CHAIN - 1}"), 1
        while node.deps:
            node, depth = node.deps[0], depth + 1
        check(depth == CHAIN, "50-deep chain")
        try:
            c.resolve("missing")
        except KeyError:
            pass
        else:
            check(False, "a missing key resolved")


def threads_sharing(c, calls):
    failures = []

    def work():
        try:
            round_of_calls(c, calls)
        except BaseException as error:  # reported by the main thread
            failures.append(error)

    workers = [threading.Thread(target=work) for _ in range(3)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    check(not failures, f"in a thread: {failures[:1]}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("module")
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args()
    module = load(args.module)
    stop = time.perf_counter() + args.seconds
    rounds = 0
    while rounds == 0 or time.perf_counter() < stop:
        c = container(module.Container)
        round_of_calls(c, 200)
        threads_sharing(c, 50)
        rounds += 1
    print(f"training: {rounds} rounds of {module.__file__}")


if __name__ == "__main__":
    main()
