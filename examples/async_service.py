"""An asyncio service with async providers, and a small resolver for them.

The container never calls an async provider: resolve() refuses one with
RuntimeError. AsyncResolver resolves such keys in Python, on top of
get_provider_info, get_cached and set_cached:

- every key of one call is evaluated once (as resolve_many_plan does), and
  dependencies that do not need each other are awaited concurrently;
- an async singleton is made once however many tasks need it at the same time:
  the first starts its making, the others await that same future;
- a singleton whose value is None is made once too: get_cached answers None
  both for "no value yet" and for a value None, so the resolver remembers the
  singletons it made None itself;
- a missing key or a cycle fails before any provider runs;
- a key that is synchronous all the way down is left to container.resolve.

get_cached answers the value of the top-most record that holds one, so under
an override layer whose singleton is not made yet it shows the value of the
record below. Overrides of async singletons therefore store their value in the
layer at once (see overrides_in_tests.py).

Prints:

    container.resolve refuses: Provider for key 'database' is async and requires async resolution
    10 concurrent requests got 10 handlers and 1 database
    each connection opened once: ['cache', 'database', 'flags']
    connections opened at the same time: 3
    flags client: None
    a later request opens nothing: ['cache', 'database', 'flags']
    the container now answers too: database at memory://app
"""
import asyncio
from typing import Any, Callable, Dict, List, Sequence, Set, Tuple

from _quorix_core import Container

# The resolver's own "no value": any object, None included, can be a value.
MISSING: Any = object()

ProviderInfo = Tuple[Callable[..., Any], bool, bool, List[str]]


class AsyncResolver:
    def __init__(self, container: Container) -> None:
        self.container = container
        # Singletons being made: the callable they are made with, and the
        # future every task that needs the value awaits.
        self._making: Dict[str, Tuple[Callable[..., Any], "asyncio.Future[Any]"]] = {}
        # Singletons this resolver made None, with the callable that made them.
        self._made_none: Dict[str, Callable[..., Any]] = {}

    async def resolve(self, key: str) -> Any:
        return (await self.resolve_many([key]))[0]

    async def resolve_many(self, keys: Sequence[str]) -> List[Any]:
        # Planned before anything runs, so a missing key or a cycle fails
        # first, and no task can end up awaiting itself.
        plan: Dict[str, ProviderInfo] = {}
        native: Set[str] = set()
        for key in keys:
            self._plan(key, (), plan, native)
        tasks: Dict[str, "asyncio.Future[Any]"] = {}
        return list(await asyncio.gather(*(self._value(key, plan, native, tasks) for key in keys)))

    def _ready(self, key: str, info: ProviderInfo) -> Any:
        """The singleton's value, or MISSING if it has none yet."""
        if not info[1]:
            return MISSING
        value = self.container.get_cached(key)
        if value is None and self._made_none.get(key) is not info[0]:
            return MISSING
        return value

    def _plan(self, key: str, path: Tuple[str, ...], plan: Dict[str, ProviderInfo], native: Set[str]) -> None:
        if key in path:
            raise RuntimeError(f"Dependency cycle detected at key: {key}")
        if key in plan:
            return
        info = plan[key] = self.container.get_provider_info(key)  # KeyError for an unknown key
        _, _, is_async, dep_keys = info
        if self._ready(key, info) is not MISSING:
            native.add(key)
            return
        for dep in dep_keys:
            self._plan(dep, path + (key,), plan, native)
        if not is_async and all(dep in native for dep in dep_keys):
            native.add(key)

    def _value(self, key: str, plan: Dict[str, ProviderInfo], native: Set[str],
               tasks: Dict[str, "asyncio.Future[Any]"]) -> "asyncio.Future[Any]":
        task = tasks.get(key)
        if task is None:
            task = tasks[key] = asyncio.ensure_future(self._evaluate(key, plan, native, tasks))
        return task

    async def _evaluate(self, key: str, plan: Dict[str, ProviderInfo], native: Set[str],
                        tasks: Dict[str, "asyncio.Future[Any]"]) -> Any:
        if key in native:
            return self.container.resolve(key)
        info = plan[key]
        factory, singleton = info[0], info[1]
        if not singleton:
            return await self._call(info, plan, native, tasks)
        value = self._ready(key, info)  # another task may have made it since
        if value is not MISSING:
            return value
        making = self._making.get(key)
        if making is None or making[0] is not factory:
            making = self._making[key] = (factory, asyncio.ensure_future(self._make(key, info, plan, native, tasks)))
        # Shielded: cancelling one caller while it waits leaves the making to run on.
        return await asyncio.shield(making[1])

    async def _make(self, key: str, info: ProviderInfo, plan: Dict[str, ProviderInfo], native: Set[str],
                    tasks: Dict[str, "asyncio.Future[Any]"]) -> Any:
        try:
            value = await self._call(info, plan, native, tasks)
            self.container.set_cached(key, value)
            if value is None:
                self._made_none[key] = info[0]
            return value
        finally:
            # Made or failed, it is no longer being made: after a failure the
            # next caller tries again.
            if self._making.get(key, (None,))[0] is info[0]:
                del self._making[key]

    async def _call(self, info: ProviderInfo, plan: Dict[str, ProviderInfo], native: Set[str],
                    tasks: Dict[str, "asyncio.Future[Any]"]) -> Any:
        factory, _, is_async, dep_keys = info
        args = await asyncio.gather(*(self._value(dep, plan, native, tasks) for dep in dep_keys))
        value = factory(*args)
        if is_async:
            value = await value
        return value


# The service: a configuration, two connections opened asynchronously and
# independently, a feature flag client that may be absent (None), and a
# request handler that needs all of them.

opened: List[str] = []
opening = {"now": 0, "most": 0}  # connections being opened at the same time


async def connecting(name: str, seconds: float) -> None:
    opened.append(name)
    opening["now"] += 1
    opening["most"] = max(opening["most"], opening["now"])
    await asyncio.sleep(seconds)
    opening["now"] -= 1


class Config:
    dsn = "memory://app"
    flags_url = None  # no flag service configured


async def open_database(config: Config) -> str:
    await connecting("database", 0.05)
    return f"database at {config.dsn}"


async def open_cache(config: Config) -> str:
    await connecting("cache", 0.05)
    return "cache"


async def connect_flags(config: Config) -> Any:
    await connecting("flags", 0)
    return None if config.flags_url is None else object()


class Handler:
    def __init__(self, database: str, cache: str, flags: Any) -> None:
        self.database, self.cache, self.flags = database, cache, flags


def build_container() -> Container:
    c = Container()
    c.register_provider("config", Config, True, False, [])
    c.register_provider("database", open_database, True, True, ["config"])
    c.register_provider("cache", open_cache, True, True, ["config"])
    c.register_provider("flags", connect_flags, True, True, ["config"])
    c.register_provider("handler", Handler, False, False, ["database", "cache", "flags"])
    return c


async def main() -> None:
    c = build_container()
    resolver = AsyncResolver(c)
    try:
        c.resolve("handler")
    except RuntimeError as error:
        print("container.resolve refuses:", error)

    handlers = await asyncio.gather(*(resolver.resolve("handler") for _ in range(10)))
    print("10 concurrent requests got", len({id(h) for h in handlers}), "handlers and",
          len({id(h.database) for h in handlers}), "database")
    print("each connection opened once:", sorted(opened))
    print("connections opened at the same time:", opening["most"])
    print("flags client:", handlers[0].flags)

    await resolver.resolve("handler")
    print("a later request opens nothing:", sorted(opened))
    print("the container now answers too:", c.resolve("database"))


if __name__ == "__main__":
    asyncio.run(main())
