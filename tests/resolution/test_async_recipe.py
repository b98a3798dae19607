"""The asyncio recipe (examples/async_service.py) under what its users do:
callers cancelled at any point, many tasks at once, failing providers. Each
scenario is driven by events, so the order of its steps is fixed."""
import asyncio
import pathlib
import sys

import pytest

from _quorix_core import Container

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture
def resolver_of(monkeypatch):
    monkeypatch.syspath_prepend(str(EXAMPLES))
    from async_service import AsyncResolver

    return AsyncResolver


def run(scenario):
    return asyncio.run(asyncio.wait_for(scenario, 30))


async def settle():
    """Lets every task that can run go on until it waits again."""
    for _ in range(50):
        await asyncio.sleep(0)


def pool_service():
    """Two async singletons, db_pool needing secrets, whose making waits for
    the gate; a handler needing both. Made within a running loop (an Event of
    3.9 binds to the loop it is made in)."""
    gate = asyncio.Event()
    made, stopped = [], []

    async def make_secrets():
        made.append("secrets")
        try:
            await gate.wait()
        except asyncio.CancelledError:
            stopped.append("secrets")
            raise
        return "s3cret"

    async def make_pool(secrets):
        made.append("db_pool")
        return f"pool({secrets})"

    c = Container()
    c.register_provider("secrets", make_secrets, True, True, [])
    c.register_provider("db_pool", make_pool, True, True, ["secrets"])
    c.register_provider("handler", lambda pool, secrets: (pool, secrets), False, False, ["db_pool", "secrets"])
    return c, gate, made, stopped


@pytest.mark.parametrize("cancelled", [
    # A started both makings: the making of db_pool must not depend on A's own task for secrets.
    pytest.param({"a"}, id="maker"),
    pytest.param({"b"}, id="waiter"),
    pytest.param({"a", "b"}, id="every-waiter"),
])
def test_a_cancelled_caller_is_cancelled_alone(cancelled, resolver_of):
    async def scenario():
        c, gate, made, stopped = pool_service()
        resolver = resolver_of(c)
        callers = {"a": asyncio.ensure_future(resolver.resolve("handler"))}
        await settle()  # A is making both singletons
        callers["b"] = asyncio.ensure_future(resolver.resolve("db_pool"))
        await settle()
        for name in cancelled:
            callers[name].cancel()
        await settle()
        gate.set()
        await asyncio.wait(list(callers.values()))
        assert {name for name, task in callers.items() if task.cancelled()} == cancelled
        if "a" not in cancelled:
            assert callers["a"].result() == ("pool(s3cret)", "s3cret")
        if "b" not in cancelled:
            assert callers["b"].result() == "pool(s3cret)"
        if cancelled == set(callers):
            # Nobody waits any more: the making stopped, and the next call makes it afresh.
            assert stopped == ["secrets"] and made == ["secrets"]
            assert await resolver.resolve("handler") == ("pool(s3cret)", "s3cret")
            assert made == ["secrets", "secrets", "db_pool"]
        else:
            assert stopped == [] and made == ["secrets", "db_pool"]

    run(scenario())


def test_a_caller_coming_while_a_making_stops_gets_a_making_of_its_own(resolver_of):
    async def scenario(delay):
        c, gate, made, _ = pool_service()
        resolver = resolver_of(c)
        first = asyncio.ensure_future(resolver.resolve("db_pool"))
        await settle()
        first.cancel()  # its only caller: the making stops, over a few steps of the loop
        for _ in range(delay):
            await asyncio.sleep(0)
        later = asyncio.ensure_future(resolver.resolve("db_pool"))
        await settle()
        gate.set()
        assert await later == "pool(s3cret)" and first.cancelled()
        return made

    # At some delay the later caller comes before the stopped making has ended.
    for delay in range(8):
        assert run(scenario(delay)) == ["secrets", "secrets", "db_pool"]


FACTORIES = [
    pytest.param(None, id="tasks"),
    # Eager tasks run their first steps inside create_task: makings start before their task is known.
    pytest.param("eager", id="eager-tasks",
                 marks=pytest.mark.skipif(sys.version_info < (3, 12), reason="eager tasks from 3.12")),
]


@pytest.mark.parametrize("factory", FACTORIES)
def test_a_diamond_of_async_singletons_is_made_once_under_load(factory, resolver_of):
    async def scenario():
        if factory == "eager":
            asyncio.get_running_loop().set_task_factory(asyncio.eager_task_factory)
        made = []
        gate = asyncio.Event()

        def maker(name):
            async def make(*deps):
                made.append(name)
                await gate.wait()
                return name, deps

            return make

        c = Container()
        c.register_provider("base", maker("base"), True, True, [])
        c.register_provider("left", maker("left"), True, True, ["base"])
        c.register_provider("right", maker("right"), True, True, ["base"])
        c.register_provider("top", maker("top"), True, True, ["left", "right"])
        c.register_provider("request", lambda top, base: (top, base), False, False, ["top", "base"])
        resolver = resolver_of(c)
        keys = ["request", "top", "left", "right", "base"]
        callers = [asyncio.ensure_future(resolver.resolve("request"))]
        await settle()  # the first caller starts every making; base is being made, the others wait for it
        callers += [asyncio.ensure_future(resolver.resolve(keys[i % 5])) for i in range(1, 200)]
        await settle()
        for caller in callers[::7]:
            caller.cancel()
        await settle()
        gate.set()
        await asyncio.wait(callers)
        assert sorted(made) == sorted(keys[1:])
        values = {key: c.get_cached(key) for key in keys[1:]}
        values["request"] = (values["top"], values["base"])
        assert values["top"][1] == (values["left"], values["right"]) and values["left"][1][0] is values["base"]
        for i, caller in enumerate(callers):
            assert caller.cancelled() if i % 7 == 0 else caller.result() == values[keys[i % 5]]

    run(scenario())


def noted_service():
    """A container whose keys fail in each way the async route meets, and the
    providers that ran."""
    ran = []

    async def render(cfg):
        raise ValueError("render failed")

    async def flaky_pool():
        ran.append("pool")
        await asyncio.sleep(0)
        if len(ran) == 1:
            raise ConnectionError("first try")
        return "pool"

    async def echo(*deps):
        ran.append("echo")
        return deps

    c = Container()
    for key, provider, singleton, is_async, deps in [
        ("cfg", object, True, False, []),
        ("render", render, False, True, ["cfg"]),
        ("page", str, False, False, ["render"]),
        ("job", echo, False, True, ["step"]),
        ("step", str, False, False, ["gone"]),
        ("a", echo, False, True, ["b"]),
        ("b", echo, False, True, ["a"]),
        ("top", echo, False, True, ["cfg", "a"]),
        ("broken_sync", lambda cfg: 1 / 0, False, False, ["cfg"]),
        ("report", echo, False, True, ["broken_sync"]),
        ("totals", str, False, False, ["broken_sync"]),
        ("summary", echo, False, True, ["cfg", "totals"]),
        ("pool", flaky_pool, True, True, []),
        ("service", echo, False, True, ["pool"]),
        ("worker", echo, False, True, ["cfg", "pool"]),
    ]:
        c.register_provider(key, provider, singleton, is_async, deps)
    return c, ran


NOTED = [
    pytest.param(["page"], ValueError, "render failed", "page -> render", id="async-provider"),
    pytest.param(["job"], KeyError, "'No provider registered for key: gone'", "job -> step -> gone", id="missing"),
    pytest.param(["top"], RuntimeError, "Dependency cycle detected at key: a",
                 "top -> a -> b -> a (cycle: a -> b -> a)", id="cycle"),
    # The module names the path from the key it was asked for: the resolver lengthens that note.
    pytest.param(["report"], ZeroDivisionError, "division by zero", "report -> broken_sync", id="sync-dependency"),
    pytest.param(["summary"], ZeroDivisionError, "division by zero", "summary -> totals -> broken_sync",
                 id="sync-subtree"),
    # One making, one error object for all its callers: its note names the
    # path of the call that started the making.
    pytest.param(["service", "worker", "service"], ConnectionError, "first try", "service -> pool",
                 id="shared-making"),
]


@pytest.mark.parametrize("asked, kind, message, path", NOTED)
def test_errors_on_the_async_route_name_their_path_once(asked, kind, message, path, resolver_of):
    async def scenario():
        c, ran = noted_service()
        resolver = resolver_of(c)
        outcomes = await asyncio.gather(*(resolver.resolve(key) for key in asked), return_exceptions=True)
        error = outcomes[0]
        assert all(outcome is error for outcome in outcomes)
        assert (type(error), str(error)) == (kind, message)
        assert error.__notes__ == ["Resolution path: " + path]
        if kind in (KeyError, RuntimeError):
            assert ran == []  # found by planning, before any provider ran
        if "service" in asked:
            # Every caller got the one failure; the next call makes the singleton again.
            assert ran == ["pool"]
            assert await resolver.resolve("service") == ("pool",) and ran == ["pool", "pool", "echo"]

    run(scenario())
