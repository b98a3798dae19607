"""An asyncio service with async providers, and a small resolver for them.

The container never calls an async provider: resolve() refuses one with
RuntimeError. AsyncResolver resolves such keys in Python, on top of
get_provider_info, get_cached and set_cached:

- every key of one call is evaluated once (as resolve_many_plan does), and
  dependencies that do not need each other are awaited concurrently;
- an async singleton is made once however many tasks need it at the same time:
  the first starts its making, the others await that same making;
- a making belongs to the resolver, not to the call that started it: it
  evaluates its dependencies in tasks of its own (so a non-singleton it shares
  with the call is evaluated for each), cancelling a caller cancels that
  caller alone, and a making is cancelled only once every caller awaiting it
  was; the next caller then makes it afresh;
- a failed making hands its one exception to every caller awaiting it, and the
  next call tries again (threads waiting for a singleton that the container
  fails to make each try again instead);
- a singleton whose value is None is made once too: get_cached answers None
  both for "no value yet" and for a value None, so the resolver remembers the
  singletons it made None itself;
- a missing key or a cycle fails before any provider runs;
- a key that is synchronous all the way down is left to container.resolve;
- a failure carries the note the container's own resolutions add, naming the
  keys from the one asked for ("Resolution path: report -> ledger"), one per
  failed call: the note container.resolve adds to a failure of a synchronous
  part names the path from the key it was given, and is lengthened to the
  whole path rather than joined by a second note. The callers of a failed
  making all get its one exception object, so its one note names the path of
  the call that started the making. Cancellation (and any BaseException that
  is not an Exception) passes on without a note.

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
    a failure names its path: ['Resolution path: report -> ledger']
    a cancelled request leaves the others: ['CancelledError', 'Handler', 'Handler']
"""
import asyncio
import sys
from typing import Any, Callable, Dict, List, Optional, Sequence, Set, Tuple, cast

from _quorix_core import Container

# The resolver's own "no value": any object, None included, can be a value.
MISSING: Any = object()

ProviderInfo = Tuple[Callable[..., Any], bool, bool, List[str]]
Path = Tuple[str, ...]  # the keys from the one asked for to the one at hand
Tasks = Dict[str, "asyncio.Future[Any]"]  # a call's or a making's task for each key
NOTE = "Resolution path: "


def add_path_note(error: BaseException, path: Path, module_key: Optional[str] = None) -> None:
    """Adds the note the container adds, "Resolution path: a -> b -> c" (with
    " (cycle: b -> c -> b)" for a cycle), unless one is there: then only the
    note of container.resolve(module_key), naming the path from module_key,
    is lengthened to the whole path. Notes that are not a list, or that
    cannot be set, stay as they are."""
    try:
        found: object = getattr(error, "__notes__", None)
        if found is not None and not isinstance(found, list):
            return
        notes = cast(List[object], found or [])
        for index, note in enumerate(notes):
            if isinstance(note, str) and note.startswith(NOTE):
                if module_key is not None and (note[len(NOTE):] + " -> ").startswith(module_key + " -> "):
                    notes[index] = NOTE + " -> ".join(path[:-1] + (note[len(NOTE):],))
                return
        start = path.index(path[-1])
        note = NOTE + " -> ".join(path)
        if start < len(path) - 1:
            note += f" (cycle: {' -> '.join(path[start:])})"
        if sys.version_info >= (3, 11):
            error.add_note(note)
        elif found is None:
            setattr(error, "__notes__", [note])
        else:
            notes.append(note)
    except Exception:
        pass  # an exception that refuses a note passes on as it came


class Making:
    """A singleton being made: the callable it is made with, the task making
    it, and how many callers await that task."""

    task: "asyncio.Task[Any]"

    def __init__(self, factory: Callable[..., Any]) -> None:
        self.factory = factory
        self.waiters = 0


class AsyncResolver:
    def __init__(self, container: Container) -> None:
        self.container = container
        self._making: Dict[str, Making] = {}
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
            self._plan((key,), plan, native)
        tasks: Tasks = {}
        return list(await asyncio.gather(*(self._value((key,), plan, native, tasks) for key in keys)))

    def _ready(self, key: str, info: ProviderInfo) -> Any:
        """The singleton's value, or MISSING if it has none yet."""
        if not info[1]:
            return MISSING
        value = self.container.get_cached(key)
        if value is None and self._made_none.get(key) is not info[0]:
            return MISSING
        return value

    def _plan(self, path: Path, plan: Dict[str, ProviderInfo], native: Set[str]) -> None:
        key = path[-1]
        if key in path[:-1]:
            cycle = RuntimeError(f"Dependency cycle detected at key: {key}")
            add_path_note(cycle, path)
            raise cycle
        if key in plan:
            return
        try:
            info = plan[key] = self.container.get_provider_info(key)
        except KeyError as error:
            add_path_note(error, path)
            raise
        if self._ready(key, info) is not MISSING:
            native.add(key)
            return
        for dep in info[3]:
            self._plan(path + (dep,), plan, native)
        if not info[2] and all(dep in native for dep in info[3]):
            native.add(key)

    def _value(self, path: Path, plan: Dict[str, ProviderInfo], native: Set[str],
               tasks: Tasks) -> "asyncio.Future[Any]":
        """The task evaluating path[-1]; a key met again on another path shares it."""
        task = tasks.get(path[-1])
        if task is None:
            task = tasks[path[-1]] = asyncio.ensure_future(self._evaluate(path, plan, native, tasks))
        return task

    async def _evaluate(self, path: Path, plan: Dict[str, ProviderInfo], native: Set[str], tasks: Tasks) -> Any:
        key = path[-1]
        if key in native:
            try:
                return self.container.resolve(key)
            except Exception as error:
                add_path_note(error, path, module_key=key)
                raise
        info = plan[key]
        if not info[1]:
            return await self._call(path, info, plan, native, tasks)
        value = self._ready(key, info)  # another task may have made it since
        if value is not MISSING:
            return value
        making = self._making.get(key)
        if making is None or making.factory is not info[0]:
            making = self._making[key] = Making(info[0])
            making.task = asyncio.ensure_future(self._make(path, info, plan, native, making))
        making.waiters += 1
        try:
            # Shielded: a caller cancelled while it waits is cancelled alone.
            return await asyncio.shield(making.task)
        finally:
            making.waiters -= 1
            if not making.waiters and not making.task.done():
                # Its last caller was cancelled: nobody needs the value now,
                # and a caller that comes later starts a making of its own.
                if self._making.get(key) is making:
                    del self._making[key]
                making.task.cancel()

    async def _make(self, path: Path, info: ProviderInfo, plan: Dict[str, ProviderInfo], native: Set[str],
                    making: Making) -> Any:
        key = path[-1]
        try:
            # Tasks of its own: those of the call that started it may be cancelled.
            value = await self._call(path, info, plan, native, {})
            self.container.set_cached(key, value)
            if value is None:
                self._made_none[key] = info[0]
            return value
        finally:
            # Made, failed or cancelled, it is no longer being made: the next
            # caller tries again.
            if self._making.get(key) is making:
                del self._making[key]

    async def _call(self, path: Path, info: ProviderInfo, plan: Dict[str, ProviderInfo], native: Set[str],
                    tasks: Tasks) -> Any:
        factory, _, is_async, dep_keys = info
        args = await asyncio.gather(*(self._value(path + (dep,), plan, native, tasks) for dep in dep_keys))
        try:
            value = factory(*args)
            return (await value) if is_async else value
        except Exception as error:
            add_path_note(error, path)
            raise


# The service: a configuration, two connections opened asynchronously and
# independently, a feature flag client that may be absent (None), a request
# handler that needs all of them, and a report that needs the handler and a
# ledger, which this configuration lacks.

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


def open_ledger(config: Config) -> str:
    raise LookupError("no ledger configured")


async def monthly_report(handler: Handler, ledger: str) -> str:
    return f"report from {ledger}"


def build_container() -> Container:
    c = Container()
    c.register_provider("config", Config, True, False, [])
    c.register_provider("database", open_database, True, True, ["config"])
    c.register_provider("cache", open_cache, True, True, ["config"])
    c.register_provider("flags", connect_flags, True, True, ["config"])
    c.register_provider("handler", Handler, False, False, ["database", "cache", "flags"])
    c.register_provider("ledger", open_ledger, False, False, ["config"])
    c.register_provider("report", monthly_report, False, True, ["handler", "ledger"])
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

    try:
        await resolver.resolve("report")
    except LookupError as error:
        print("a failure names its path:", getattr(error, "__notes__", None))

    # A client that goes away while the connections open cancels its own request alone.
    resolver = AsyncResolver(build_container())
    requests = [asyncio.ensure_future(resolver.resolve("handler")) for _ in range(3)]
    await asyncio.sleep(0.01)
    requests[0].cancel()
    outcomes = await asyncio.gather(*requests, return_exceptions=True)
    print("a cancelled request leaves the others:", [type(outcome).__name__ for outcome in outcomes])


if __name__ == "__main__":
    asyncio.run(main())
