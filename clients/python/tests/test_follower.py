"""The follower against the real server: bursts, restarts, cut and hung connections."""

from __future__ import annotations

import asyncio
import socket
import threading
from collections.abc import Callable, Iterator

import pytest

from chat_client import AsyncClient, AsyncFollower, Client, Event, Follower, Message
from conftest import ServerProcess, server_binary
from test_server import contents, user

PATIENCE_S = 60  # generous: the machine may be busy
# Fast retries, and a call timeout that a busy machine never reaches by accident.
QUICK = dict(backoff_initial=0.05, backoff_max=0.5, call_timeout=20.0)


def until(follower: Follower, events: Iterator[Event],
          done: Callable[[Event], bool]) -> list[Event]:
    """The events up to and including the first that is `done`. A follower that waits for
    ever is closed after PATIENCE_S, which ends its iteration and fails the test."""
    got: list[Event] = []
    watchdog = threading.Timer(PATIENCE_S, follower.close, kwargs={"leave": False})
    watchdog.start()
    try:
        for e in events:
            got.append(e)
            if done(e):
                return got
    finally:
        watchdog.cancel()
    pytest.fail(f"the events stopped short; the last: {got[-5:]}")


async def until_async(events, done: Callable[[Event], bool]) -> list[Event]:
    got: list[Event] = []

    async def collect() -> bool:
        async for e in events:
            got.append(e)
            if done(e):
                return True
        return False

    if not await asyncio.wait_for(collect(), PATIENCE_S):
        pytest.fail(f"the events stopped short; the last: {got[-5:]}")
    return got


def kind(k: str) -> Callable[[Event], bool]:
    return lambda e: e.kind == k


def said(text: str) -> Callable[[Event], bool]:
    return lambda e: e.kind == "message" and e.message.content == text


def messages(events: list[Event]) -> list[Event]:
    return [e for e in events if e.kind == "message"]


def count(history: list[Message], user_id: str, text: str) -> int:
    return sum(1 for m in history if (m.user_id, m.content) == (user_id, text))


# --- A burst larger than the inbox ---


def burst(sender: str) -> list[str]:
    return [f"User [{sender}] joined"] + [f"burst {i}" for i in range(300)]


def check_burst(events: list[Event], joined: Event, sender: str) -> None:
    got = messages(events)
    assert [e.message.content for e in got] == burst(sender)
    first = joined.history_length
    assert [e.index for e in got] == list(range(first, first + len(got)))
    assert not any(e.own for e in got)
    assert any(e.kind == "catching_up" for e in events)  # the inbox overflowed


def test_a_burst_arrives_whole_and_in_order(server):
    me, sender = user("follower"), user("burster")
    with Follower(me) as f, Client() as c:
        events = iter(f)
        joined = until(f, events, kind("joined"))[-1]
        c.join(sender)
        calls = [c.submit("SendMessage", {"UserID": sender, "Content": f"burst {i}"})
                 for i in range(300)]
        assert all(call.result(PATIENCE_S) for call in calls)
        check_burst(until(f, events, said("burst 299")), joined, sender)
        # Everything known, timestamps included, is the room's history.
        assert list(f.history()) == c.get_history()


def test_a_burst_arrives_whole_and_in_order_asyncio(server):
    me, sender = user("afollower"), user("aburster")

    async def main():
        async with AsyncFollower(me) as f, await AsyncClient.connect() as c:
            events = aiter(f)
            joined = (await until_async(events, kind("joined")))[-1]
            await c.join(sender)
            await asyncio.gather(*(c.send_message(sender, f"burst {i}") for i in range(300)))
            check_burst(await until_async(events, said("burst 299")), joined, sender)
            assert list(f.history()) == await c.get_history()

    asyncio.run(main())


def test_own_message_before_an_earlier_one_and_a_reconcile(server):
    # The room stores another's message, then one's own; the own one is yielded first (its
    # reply comes before the next poll). A reconcile later must see the history as continuing
    # and learn the order and the room's timestamps.
    me, other = user("ownfirst"), user("other")
    with Follower(me, poll_interval=30) as f, Client() as c:
        c.join(other)
        events = iter(f)
        until(f, events, kind("joined"))
        c.send_message(other, "earlier")
        f.send("later")
        got = until(f, events, said("earlier"))
        assert [(e.message.content, e.own) for e in messages(got)] == [
            ("later", True), ("earlier", False)]
        calls = [c.submit("SendMessage", {"UserID": other, "Content": f"n{i}"})
                 for i in range(150)]
        assert all(call.result(PATIENCE_S) for call in calls)
        f.send("wake")  # cuts the poll interval short
        got = until(f, events, said("n149"))
        assert "restarted" not in [e.kind for e in got]
        assert [e.message.content for e in messages(got)] == ["wake"] + [
            f"n{i}" for i in range(150)]
        assert list(f.history()) == c.get_history()


# --- The server restarted ---


def test_a_restarted_server(fresh_server, _server_slot):
    me, other = user("survivor"), user("talker")
    with Follower(me, **QUICK) as f:
        events = iter(f)
        until(f, events, kind("joined"))
        fresh_server.stop()
        assert until(f, events, kind("disconnected"))[-1].reason
        # Sent while disconnected: out in order, once each, after the rejoin.
        ids = [f.send("while down 1"), f.send("while down 2")]
        _server_slot.current = ServerProcess(server_binary())
        got = until(f, events, lambda e: e.kind == "sent" and e.outbox_id == ids[1])
        assert [e.kind for e in got] == ["restarted", "message", "message", "sent", "message",
                                         "sent"]
        assert got[0].history_length == 1
        assert [(e.index, e.message.content, e.own) for e in messages(got)] == [
            (0, f"User [{me}] joined", False), (1, "while down 1", True),
            (2, "while down 2", True)]
        assert [e.outbox_id for e in got if e.kind == "sent"] == ids
        with Client() as c:
            c.join(other)
            c.send_message(other, "after")
            until(f, events, said("after"))
            assert contents(c.get_history()) == [
                ("SYSTEM", f"User [{me}] joined"), (me, "while down 1"), (me, "while down 2"),
                ("SYSTEM", f"User [{other}] joined"), (other, "after")]


# --- Cut and hung connections, through a proxy ---


class Proxy:
    """A TCP proxy in front of the server that can cut its connections at a SendMessage (the
    call forwarded and its answer dropped, or the call itself dropped) or leave them hanging.
    New connections always go through."""

    def __init__(self, port: int = 8080):
        self.target = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self._lock = threading.Lock()
        self._pairs: list[dict] = []
        self._threads: list[threading.Thread] = []
        self._cut_at_send: bool | None = None  # True: the call reaches the server
        self._spawn(self._accept)

    def cut_at_next_send(self, deliver: bool) -> None:
        with self._lock:
            self._cut_at_send = deliver

    def freeze(self) -> None:
        """The connections open now carry nothing more, either way, and stay open."""
        with self._lock:
            for p in self._pairs:
                p["frozen"] = True

    def stop(self) -> None:
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self._lock:
            pairs = list(self._pairs)
        for p in pairs:
            self._cut(p)
        for t in self._threads:
            t.join(PATIENCE_S)

    def _spawn(self, target, *args) -> None:
        t = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(t)
        t.start()

    def _accept(self) -> None:
        while True:
            try:
                down, _ = self.listener.accept()
            except OSError:
                return
            up = socket.create_connection(("127.0.0.1", self.target))
            p = {"down": down, "up": up, "frozen": False, "swallow": False, "cut": False}
            with self._lock:
                self._pairs.append(p)
            self._spawn(self._pump, p, True)
            self._spawn(self._pump, p, False)

    def _pump(self, p: dict, upward: bool) -> None:
        src, dst = (p["down"], p["up"]) if upward else (p["up"], p["down"])
        try:
            while data := src.recv(1 << 16):
                if p["frozen"]:
                    continue
                if upward and b"SendMessage" in data:
                    with self._lock:
                        deliver, self._cut_at_send = self._cut_at_send, None
                    if deliver is False:
                        break
                    p["swallow"] = deliver is True
                elif not upward and p["swallow"]:
                    break  # the answer: the message is stored
                dst.sendall(data)
        except OSError:
            pass
        self._cut(p)

    def _cut(self, p: dict) -> None:
        with self._lock:
            if p["cut"]:
                return
            p["cut"] = True
        for s in (p["down"], p["up"]):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


@pytest.fixture
def proxy(server):
    p = Proxy()
    yield p
    p.stop()


@pytest.mark.parametrize("stored", [True, False], ids=["answer-lost", "call-lost"])
def test_a_send_in_flight_when_the_connection_is_cut(proxy, stored):
    me = user("cut")
    with Follower(me, "127.0.0.1", proxy.port, **QUICK) as f, Client() as c:
        events = iter(f)
        until(f, events, kind("joined"))
        proxy.cut_at_next_send(deliver=stored)
        first = f.send("exactly once")
        got = until(f, events, lambda e: e.kind == "sent")
        assert [e.kind for e in got if e.kind != "message"] == [
            "disconnected", "reconnected", "sent"]
        assert got[-1].outbox_id == first
        mine = [e for e in messages(got) if e.own]
        assert [e.message.content for e in mine] == ["exactly once"]
        assert count(c.get_history(), me, "exactly once") == 1
        second = f.send("and then")
        assert until(f, events, kind("sent"))[-1].outbox_id == second
        history = c.get_history()
        assert count(history, me, "exactly once") == count(history, me, "and then") == 1
        assert f.history()[-1].content == "and then"


def test_a_call_left_unanswered(proxy):
    me = user("hung")
    with Follower(me, "127.0.0.1", proxy.port, poll_interval=0.1, call_timeout=1.0,
                  backoff_initial=0.05) as f:
        events = iter(f)
        until(f, events, kind("joined"))
        proxy.freeze()
        got = until(f, events, kind("reconnected"))
        lost = [e for e in got if e.kind == "disconnected"]
        assert len(lost) == 1 and lost[0].reason.startswith("no answer to ")


def test_made_to_leave_joins_again_and_sends(server):
    me = user("kicked")
    with Follower(me, **QUICK) as f, Client() as c:
        events = iter(f)
        until(f, events, kind("joined"))
        assert c.leave(me)
        oid = f.send("still here")
        got = until(f, events, kind("sent"))
        assert got[-1].outbox_id == oid
        assert [e.kind for e in got if e.kind != "message"] == ["reconnected", "sent"]
        assert contents(c.get_history())[-3:] == [
            ("SYSTEM", f"User [{me}] left"), ("SYSTEM", f"User [{me}] joined"),
            (me, "still here")]


def test_a_cut_and_a_hung_connection_asyncio(proxy):
    me = user("acut")

    async def main():
        async with AsyncFollower(me, "127.0.0.1", proxy.port, poll_interval=0.1,
                                 call_timeout=1.0, backoff_initial=0.05) as f:
            events = aiter(f)
            await until_async(events, kind("joined"))
            proxy.cut_at_next_send(deliver=True)
            oid = f.send("exactly once")
            got = await until_async(events, kind("sent"))
            assert [e.kind for e in got if e.kind != "message"][-3:] == [
                "disconnected", "reconnected", "sent"]
            assert got[-1].outbox_id == oid
            with Client() as c:
                assert count(c.get_history(), me, "exactly once") == 1
            proxy.freeze()
            got = await until_async(events, kind("reconnected"))
            assert [e.reason for e in got if e.kind == "disconnected"][-1].startswith(
                "no answer to ")

    asyncio.run(main())
