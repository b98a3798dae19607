"""A threaded web service whose requests each get values of their own.

Override layers belong to the whole container: every thread sees them, so they
cannot carry one request's values. Instead the framework puts what belongs to
the request into a ContextVar, a provider reads it, and each handler resolves
what it needs with one resolve_many_plan call, which evaluates every key of
the request once: the services of one call share one session, the next call
gets a new one, and requests served at the same time never see each other's.

The service listens on 127.0.0.1 on a free port, sends itself a few requests
from several threads at once, prints what came back, and stops.

Prints:

    asked as alice: answered for alice, orders ['alice-order-1', 'alice-order-2']
    asked as bob: answered for bob, orders ['bob-order-1', 'bob-order-2']
    asked as carol: answered for carol, orders ['carol-order-1', 'carol-order-2']
    asked as dave: answered for dave, orders ['dave-order-1', 'dave-order-2']
    every reply is for the user who asked: True
    one session per request, shared by its services: True True
    one pool for all requests: True
    served 12 requests
"""
import contextvars
import functools
import http.client
import itertools
import json
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Dict, List, Tuple
from urllib.parse import parse_qs, urlsplit

from _quorix_core import Container

session_numbers = itertools.count(1)


class Request:
    def __init__(self, user: str, path: str) -> None:
        self.user = user
        self.path = path


# Set by the framework around each handler call; read only by the provider of
# "request". A thread's context is its own, so concurrent requests never mix.
current_request: "contextvars.ContextVar[Request]" = contextvars.ContextVar("current_request")


class Pool:
    """A connection pool: one for the whole service."""


class Session:
    """A unit of work: one per handled request, shared by its services."""

    def __init__(self, pool: Pool, request: Request) -> None:
        time.sleep(0.01)  # opening one takes a while, so requests overlap
        self.pool = pool
        self.user = request.user
        self.number = next(session_numbers)


class Orders:
    def __init__(self, session: Session) -> None:
        self.session = session

    def for_user(self) -> List[str]:
        return [f"{self.session.user}-order-{n}" for n in (1, 2)]


class AuditLog:
    def __init__(self, session: Session) -> None:
        self.session = session


def build_container() -> Container:
    c = Container()
    c.register_provider("pool", Pool, True, False, [])
    c.register_provider("request", current_request.get, False, False, [])
    c.register_provider("session", Session, False, False, ["pool", "request"])
    c.register_provider("orders", Orders, False, False, ["session"])
    c.register_provider("audit", AuditLog, False, False, ["session"])
    return c


container = build_container()


class Handler(BaseHTTPRequestHandler):
    def do_GET(self) -> None:
        url = urlsplit(self.path)
        user = parse_qs(url.query).get("user", ["anonymous"])[0]
        token = current_request.set(Request(user, url.path))
        try:
            # One call per handler: "session" is made once and shared by both.
            orders, audit = container.resolve_many_plan(["orders", "audit"])
            body: Dict[str, Any] = {
                "user": orders.session.user,
                "orders": orders.for_user(),
                "session": orders.session.number,
                "shared": orders.session is audit.session,
                "pool": id(orders.session.pool),
            }
        finally:
            current_request.reset(token)
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format: str, *args: Any) -> None:
        pass  # keeps the example's output to its own lines


def fetch(port: int, user: str) -> Tuple[str, Dict[str, Any]]:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", f"/orders?user={user}")
        response = connection.getresponse()
        return user, json.loads(response.read())
    finally:
        connection.close()


def main() -> None:
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
    serving = threading.Thread(target=server.serve_forever)
    serving.start()
    users = ["alice", "bob", "carol", "dave"] * 3
    try:
        with ThreadPoolExecutor(max_workers=4) as clients:
            replies = list(clients.map(functools.partial(fetch, port), users))
    finally:
        server.shutdown()
        serving.join()
        server.server_close()

    for asked, reply in replies[:4]:
        print(f"asked as {asked}: answered for {reply['user']}, orders {reply['orders']}")
    print("every reply is for the user who asked:", all(asked == reply["user"] for asked, reply in replies))
    print("one session per request, shared by its services:",
          all(reply["shared"] for _, reply in replies),
          len({reply["session"] for _, reply in replies}) == len(replies))
    print("one pool for all requests:", len({reply["pool"] for _, reply in replies}) == 1)
    print(f"served {len(replies)} requests")


if __name__ == "__main__":
    main()
