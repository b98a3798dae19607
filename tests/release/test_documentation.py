"""The documentation's code runs: every program in examples/ prints what it
says it prints, and every python block of the README runs, printing the text
block that follows it, against the module under test."""
import ast
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
README = ROOT / "README.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def run(args, cwd):
    env = {**os.environ, "PYTHONIOENCODING": "utf-8"}
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, cwd=cwd, env=env, timeout=120)


def readme_blocks():
    """(python source, expected output or None) for each python block; the
    output is a text block that follows it with no other block between."""
    fences = FENCE.findall(README.read_text(encoding="utf-8"))
    return [(body, fences[i + 1][1] if i + 1 < len(fences) and fences[i + 1][0] == "text" else None)
            for i, (language, body) in enumerate(fences) if language == "python"]


def printed_by(example):
    """The output an example's docstring shows after "Prints:", if any."""
    doc = ast.get_docstring(ast.parse(example.read_text(encoding="utf-8")), clean=False) or ""
    _, found, shown = doc.partition("\nPrints:\n\n")
    return textwrap.dedent(shown) if found else None


@pytest.mark.parametrize("example", sorted(p.name for p in EXAMPLES.glob("*.py")))
def test_example_prints_what_it_says(example, tmp_path):
    done = run([str(EXAMPLES / example)], tmp_path)
    assert done.returncode == 0, done.stderr
    if example == "app.py":
        # The README's quick start shows what it prints.
        expected = [text for language, text in FENCE.findall(README.read_text(encoding="utf-8")) if language == "text"]
        assert done.stdout in expected, done.stdout
    else:
        assert done.stdout == printed_by(EXAMPLES / example), done.stderr


@pytest.mark.parametrize("index", range(len(readme_blocks())))
def test_readme_python_block_runs(index, tmp_path):
    source, expected = readme_blocks()[index]
    done = run(["-c", source], tmp_path)
    assert done.returncode == 0, f"block {index}:\n{source}\n{done.stderr}"
    if expected is not None:
        assert done.stdout == expected, f"block {index}:\n{source}"


def test_documentation_is_found():
    # Guards the two tests above against passing vacuously on an empty match.
    assert len(readme_blocks()) >= 4 and sum(expected is not None for _, expected in readme_blocks()) >= 3
    assert {"app.py", "web_service.py", "async_service.py", "overrides_in_tests.py"} <= {p.name for p in EXAMPLES.glob("*.py")}
    assert all(printed_by(p) for p in EXAMPLES.glob("*.py") if p.name != "app.py")
    # The README stays a reference and its recipes; internals live in docs/.
    assert len(README.read_text(encoding="utf-8").splitlines()) <= 400


def test_async_resolver_retries_a_failed_singleton_and_refuses_cycles(monkeypatch):
    # What the README promises of examples/async_service.py beyond its output.
    import asyncio

    import _quorix_core

    monkeypatch.syspath_prepend(str(EXAMPLES))
    from async_service import AsyncResolver

    calls = []

    async def flaky():
        calls.append(len(calls))
        await asyncio.sleep(0)
        if len(calls) == 1:
            raise ConnectionError("first try")
        return "up"

    async def echo(value):
        return value

    c = _quorix_core.Container()
    c.register_provider("db", flaky, True, True, [])
    c.register_provider("a", echo, True, True, ["b"])
    c.register_provider("b", echo, True, True, ["a"])
    resolver = AsyncResolver(c)

    async def scenario():
        # Both callers share the one making, and its failure; the next call makes it again.
        first = await asyncio.gather(resolver.resolve("db"), resolver.resolve("db"), return_exceptions=True)
        assert [type(r) for r in first] == [ConnectionError, ConnectionError] and len(calls) == 1
        assert await resolver.resolve("db") == "up" and len(calls) == 2
        with pytest.raises(RuntimeError) as cycle:
            await resolver.resolve("a")
        assert str(cycle.value) == "Dependency cycle detected at key: a"
        with pytest.raises(KeyError, match="missing"):
            await resolver.resolve_many(["db", "missing"])

    asyncio.run(asyncio.wait_for(scenario(), 30))


def test_web_service_keeps_200_concurrent_requests_apart(monkeypatch):
    # The threaded recipe under the load its users put on it: every reply for
    # the user who asked, one session per request, one pool for all.
    import functools
    import threading
    from concurrent.futures import ThreadPoolExecutor
    from http.server import ThreadingHTTPServer

    monkeypatch.syspath_prepend(str(EXAMPLES))
    import web_service

    # A backlog for every client at once: refused connections would only be retried.
    server = type("Server", (ThreadingHTTPServer,), {"request_queue_size": 64})(("127.0.0.1", 0), web_service.Handler)
    serving = threading.Thread(target=server.serve_forever)
    serving.start()
    users = [f"user{i}" for i in range(200)]
    try:
        with ThreadPoolExecutor(max_workers=50) as clients:
            replies = list(clients.map(functools.partial(web_service.fetch, server.server_address[1]), users))
    finally:
        server.shutdown()
        serving.join()
        server.server_close()
    assert [reply["user"] for _, reply in replies] == users
    assert all(reply["shared"] for _, reply in replies)
    assert len({reply["session"] for _, reply in replies}) == 200
    assert len({reply["pool"] for _, reply in replies}) == 1
