"""Overrides in tests: a context manager around an override layer.

While the block runs, the given keys resolve to the given objects; when it
ends, normally or by an exception, the layer goes and the registrations show
again. The test functions below run as they are under pytest, or from main().

Layers belong to the whole container, not to the code that opened them:
- every thread sees a layer while it is open, so use layers in tests, never to
  give one request its own values (see web_service.py for that);
- end_override_layer() removes the top layer, whoever opened it: open and end
  layers on one thread, in LIFO order (nested `with` blocks do exactly that),
  and do not run tests that override one shared container in parallel threads;
- a singleton made before the layer keeps the dependencies it was made with:
  override it too, or build the container afresh for each test;
- a singleton first made while the layer is open is made with the overrides
  and keeps them after the layer ends, so later tests would get the fakes:
  resolve the singletons tests share before opening a layer, or build the
  container afresh for each test. Name them in `singletons` and overrides()
  warns when one of them was first made inside its block.

Prints:

    passed: test_signup_sends_a_welcome_mail
    passed: test_layer_ends_when_the_test_fails
    passed: test_nested_overrides_end_in_lifo_order
    passed: test_override_may_be_none
    passed: test_singleton_made_before_the_layer_keeps_its_mailer
    passed: test_singleton_first_made_in_the_layer_keeps_the_fake
"""
import warnings
from contextlib import contextmanager
from typing import Any, Callable, Generator, Iterable, List, Mapping

from _quorix_core import Container


@contextmanager
def overrides(container: Container, values: Mapping[str, object],
              singletons: Iterable[str] = ()) -> Generator[Container, None, None]:
    """Makes each key of `values` resolve to its object while the block runs,
    and warns if one of the base `singletons` was first made inside it."""
    unmade = [key for key in singletons if container.get_cached(key) is None]
    container.begin_override_layer()
    try:
        for key, value in values.items():
            container.set_override(key, constant(value), True, False, [])
            # Stored at once, so get_cached (and a resolver of async providers
            # built on it) sees the override's value rather than one below it.
            container.set_cached(key, value)
        yield container
    finally:
        container.end_override_layer()
    # Only once the block succeeded: a warning raised as an error must not
    # hide a failing test's own exception.
    made = [key for key in unmade if container.get_cached(key) is not None]
    if made:
        warnings.warn(f"singletons first made inside the override block keep its overrides: {', '.join(made)}",
                      stacklevel=3)


def constant(value: object) -> Callable[[], object]:
    return lambda: value


class SmtpMailer:
    def __init__(self) -> None:
        self.host = "smtp.example.invalid"

    def send(self, to: str, text: str) -> None:
        raise ConnectionError(f"no network in this example ({self.host})")


class FakeMailer:
    def __init__(self) -> None:
        self.sent: List[Any] = []

    def send(self, to: str, text: str) -> None:
        self.sent.append((to, text))


class Signup:
    def __init__(self, mailer: Any) -> None:
        self.mailer = mailer

    def register(self, email: str) -> None:
        self.mailer.send(email, "welcome")


def build_container() -> Container:
    c = Container()
    c.register_provider("mailer", SmtpMailer, True, False, [])
    c.register_provider("signup", Signup, False, False, ["mailer"])
    return c


def test_signup_sends_a_welcome_mail() -> None:
    c = build_container()
    fake = FakeMailer()
    with overrides(c, {"mailer": fake}):
        c.resolve("signup").register("ada@example.invalid")
    assert fake.sent == [("ada@example.invalid", "welcome")]
    assert isinstance(c.resolve("mailer"), SmtpMailer)


def test_layer_ends_when_the_test_fails() -> None:
    c = build_container()
    try:
        with overrides(c, {"mailer": FakeMailer()}):
            raise AssertionError("a failing test")
    except AssertionError:
        pass
    assert isinstance(c.resolve("signup").mailer, SmtpMailer)


def test_nested_overrides_end_in_lifo_order() -> None:
    c = build_container()
    outer, inner = FakeMailer(), FakeMailer()
    with overrides(c, {"mailer": outer}):
        with overrides(c, {"mailer": inner}):
            assert c.resolve("signup").mailer is inner
        assert c.resolve("signup").mailer is outer
        assert c.get_cached("mailer") is outer


def test_override_may_be_none() -> None:
    c = build_container()
    with overrides(c, {"mailer": None}):
        assert c.resolve("signup").mailer is None


def test_singleton_made_before_the_layer_keeps_its_mailer() -> None:
    c = build_container()
    c.register_provider("front_desk", Signup, True, False, ["mailer"])
    desk = c.resolve("front_desk")
    with overrides(c, {"mailer": FakeMailer()}):
        assert c.resolve("front_desk") is desk
        assert isinstance(desk.mailer, SmtpMailer)


def test_singleton_first_made_in_the_layer_keeps_the_fake() -> None:
    c = build_container()
    c.register_provider("front_desk", Signup, True, False, ["mailer"])
    fake = FakeMailer()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with overrides(c, {"mailer": fake}, singletons=["front_desk"]):
            c.resolve("front_desk")
    assert [str(w.message) for w in caught] == [
        "singletons first made inside the override block keep its overrides: front_desk"]
    # The container's own behaviour: the fake outlives the layer in it.
    assert c.resolve("front_desk").mailer is fake
    # Made before the block, it is not reported.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with overrides(c, {"mailer": FakeMailer()}, singletons=["front_desk"]):
            c.resolve("front_desk")


def main() -> None:
    for test in (test_signup_sends_a_welcome_mail, test_layer_ends_when_the_test_fails,
                 test_nested_overrides_end_in_lifo_order, test_override_may_be_none,
                 test_singleton_made_before_the_layer_keeps_its_mailer,
                 test_singleton_first_made_in_the_layer_keeps_the_fake):
        test()
        print("passed:", test.__name__)


if __name__ == "__main__":
    main()
