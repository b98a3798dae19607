# Types of the native module. Provided values are Any: only the caller's
# registrations know what a key resolves to. Key lists are Sequence[str]; a
# str, itself a sequence of str, is refused at run time, as no type can say.
from typing import Any, Callable, List, Sequence, Tuple, final

__all__ = ["Container"]

@final
class Container:
    """A dependency-injection container: providers registered under string keys,
    override layers stacked over them, and resolution of keys into objects.

    A provider is a callable, whether its value is a singleton (made once and
    kept), whether it is async, and the keys of its dependencies, whose values
    are the callable's positional arguments, in order. A key's effective
    provider is the one in the top-most override layer holding it, else the
    registered one.

    Threads may share a container: its lock is never held while Python code
    runs, and a singleton is made once per record even when several threads
    need it at once. Override layers belong to the whole container: every
    thread sees an open layer.

    Errors of every method: TypeError for an argument of the wrong type (keys
    are str; singleton and is_async exactly bool; key lists sequences of str,
    a str itself refused).
    """

    def __new__(cls) -> Container:
        """An empty container: no providers, no override layers."""
    def register_provider(
        self, key: str, callable: Callable[..., object], singleton: bool, is_async: bool, dep_keys: Sequence[str]
    ) -> None:
        """Registers `callable` as the provider of `key`, replacing (and
        releasing) any provider and cached value the key had.

        Nothing is checked here: a missing dependency, a cycle or a callable
        that cannot be called fails when the key is resolved.
        """
    def resolve(self, key: str) -> Any:
        """Resolves `key` through its effective provider: resolves its
        dependencies, calls the callable with their values, and keeps the
        value of a singleton, which later resolutions return.

        Raises KeyError("No provider registered for key: K") for a key with no
        provider; RuntimeError("Dependency cycle detected at key: K") for a
        cycle; RuntimeError("Provider for key 'K' is async and requires async
        resolution") when it reaches an async provider without a cached value;
        RuntimeError("Deadlock detected: ...") when it would wait for a
        singleton whose maker waits for this thread. An exception a provider
        raises comes through as that very object. The exception carries a note
        (`__notes__`) naming the keys from `key` to where it failed.
        """
    def resolve_many(self, keys: Sequence[str]) -> List[Any]:
        """Resolves each key on its own, in order, all against the providers as
        they stood when the call began; returns the values in a new list.

        Raises what resolve() raises, for the first key that fails.
        """
    def resolve_many_plan(self, keys: Sequence[str]) -> List[Any]:
        """Resolves the keys together: orders the whole request dependency
        first, checks it before any provider runs, then evaluates every key it
        reaches once, so the values share what they depend on (a session per
        call, say); returns the values in a new list, in the order of `keys`.

        Raises KeyError for a key with no provider, RuntimeError for a cycle or
        for an async provider anywhere in the request (even one whose value is
        cached), all before any provider is called; after that, what
        resolve() raises.
        """
    def begin_override_layer(self) -> None:
        """Opens a new, empty override layer on top of the stack. Layers belong
        to the whole container: every thread sees it until it ends."""
    def set_override(
        self, key: str, callable: Callable[..., object], singleton: bool, is_async: bool, dep_keys: Sequence[str]
    ) -> None:
        """Puts a provider for `key` into the top override layer, where it
        shadows the registered one until the layer ends; with no layer open,
        does nothing."""
    def get_provider_info(self, key: str) -> Tuple[Callable[..., Any], bool, bool, List[str]]:
        """Describes the effective provider of `key`: (callable, singleton,
        is_async, dep_keys), dep_keys a new list.

        Raises KeyError("No provider registered for key: K").
        """
    def get_cached(self, key: str) -> Any:
        """The cached value of the first record for `key` that holds one,
        searching the override layers from the top, then the registered
        providers; None if none holds one.

        None is also what a singleton whose value is None answers: keep a
        marker of your own to tell the two apart.
        """
    def set_cached(self, key: str, value: object) -> None:
        """Stores `value` as the cached value of the first singleton record for
        `key`, searching the override layers from the top; resolve() and
        resolve_many() then return it, even for an async provider
        (resolve_many_plan() refuses any async provider).

        Raises RuntimeError("Cannot set cache for non-singleton or unknown key:
        K") when no singleton record holds the key.
        """
    def end_override_layer(self) -> None:
        """Removes the top override layer, whoever opened it, and releases its
        providers and their values; with no layer open, does nothing."""
