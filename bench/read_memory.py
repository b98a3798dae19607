"""Resident memory over many cached reads: does reading grow it?

Reads cached singletons (1) round-robin over many keys, with `resolve` and
with `get_cached`, and (2) through one key whose `str` object is built anew
for every call; prints how much resident memory each run added after a
warm-up, and the reads' rate. Linux only (reads /proc).

    python bench/read_memory.py [MODULE_FILE] [--reads N] [--keys K]

Without MODULE_FILE, imports the installed `_quorix_core`.
"""
import argparse
import importlib.machinery
import importlib.util
import os
import time


def load(path):
    if path is None:
        import _quorix_core
        return _quorix_core
    loader = importlib.machinery.ExtensionFileLoader("_quorix_core", path)
    spec = importlib.util.spec_from_file_location("_quorix_core", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure(name, run, reads):
    run(reads // 20)  # warm-up: free lists, arenas, the container's own tables
    before = rss()
    started = time.perf_counter()
    run(reads)
    seconds = time.perf_counter() - started
    grown = rss() - before
    print(f"{name:<44} {reads:>9,} reads  RSS {grown / 2**20:+8.2f} MB  {seconds / reads * 1e9:7.0f} ns/read")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("module", nargs="?")
    parser.add_argument("--reads", type=int, default=1_000_000)
    parser.add_argument("--keys", type=int, default=10_000)
    args = parser.parse_args()
    module = load(args.module)
    print(f"{module.__file__}, {args.keys:,} keys")

    c = module.Container()
    keys = [f"service{i}" for i in range(args.keys)]
    for key in keys:
        c.register_provider(key, object, True, False, [])
        c.resolve(key)

    def round_robin(method):
        def run(reads):
            for i in range(reads):
                method(keys[i % len(keys)])
        return run

    suffix = "0"

    def built_per_call(method):
        def run(reads):
            for _ in range(reads):
                method("service" + suffix)
        return run

    measure("resolve, keys round-robin", round_robin(c.resolve), args.reads)
    measure("get_cached, keys round-robin", round_robin(c.get_cached), args.reads)
    measure("resolve, one key built per call", built_per_call(c.resolve), args.reads)
    measure("get_cached, one key built per call", built_per_call(c.get_cached), args.reads)


if __name__ == "__main__":
    main()
