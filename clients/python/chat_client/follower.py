"""Follower: one member that follows the room and never misses a message.

It joins, then yields each message of the room's history once, in the history's order, with the
message's place in the history (its index, from 0):

- it collects its inbox about once a poll interval, and again at once while collections come
  back with `many` messages or more;
- the inbox holds 100 messages and drops what does not fit, so a collection of 100 is followed
  by a reconcile with the whole history (GetHistory), of which only what is new is yielded;
- a lost connection, or a call left unanswered for the call timeout (a hung server may keep the
  socket open), ends the connection: "disconnected", then connections again with back-off until
  one joins; "reconnected" when the new history continues the old one (what was missed follows),
  "restarted" when it does not (the server restarted; the new history follows from index 0);
- `send` puts a message in an outbox that goes out one at a time, in order, each exactly once,
  also across a loss: a send whose answer the loss took is looked up in the new history before it
  is sent again.

One's own message comes as a "message" with `own` set once the room has stored it; its
timestamp is the local clock until a reconcile learns the room's. A message collected before a
reconcile finds an earlier one that the inbox dropped is yielded before that earlier one: order
by index where that matters.

The policy lives in `_Core.run`, a generator that does no I/O: it yields the steps it needs
(connect, call, wait) and the events. `Follower` runs the steps with a blocking `Client`,
`chat_client.aio.AsyncFollower` with an `AsyncClient`.
"""

from __future__ import annotations

import itertools
import random
import threading
import time
from collections import Counter, deque
from collections.abc import Generator, Iterator
from concurrent.futures import TimeoutError as FutureTimeout
from dataclasses import dataclass
from datetime import datetime
from typing import Any

from .client import DEFAULT_PORT, Client
from .errors import CallError, ChatError, ConnectionLost
from .message_log import MessageLog, key
from .protocol import Message

INBOX_CAPACITY = 100  # the room's inbox: a collection this long may have lost messages


@dataclass(frozen=True)
class Event:
    """One thing the follower saw; `kind` says which fields are set.

    | kind          | fields                     |
    |---------------|----------------------------|
    | "joined"      | history_length             |
    | "message"     | message, own, index        |
    | "catching_up" | (a reconcile with GetHistory starts; its new messages follow) |
    | "disconnected"| reason                     |
    | "reconnected" | (joined again; the history continues the old one) |
    | "restarted"   | history_length (joined again; a new history, from index 0) |
    | "sent"        | outbox_id                  |
    """

    kind: str
    message: Message | None = None
    own: bool = False
    index: int | None = None
    history_length: int | None = None
    reason: str | None = None
    outbox_id: int | None = None


@dataclass(frozen=True)
class Options:
    poll_interval: float = 1.0
    # A call unanswered this long (nothing received meanwhile) counts as a lost connection.
    call_timeout: float = 15.0
    # The wait before connecting again: backoff_initial, doubling up to backoff_max, each
    # lengthened by up to `jitter` of itself at random so that many followers spread out.
    backoff_initial: float = 0.25
    backoff_max: float = 8.0
    jitter: float = 0.2
    # A collection of this many messages or more is followed by another at once.
    many: int = 10
    # When False, the messages of a Join reply are not yielded one by one: history() has them.
    replay_history: bool = True


# The steps that _Core.run asks its driver to take. Each answers with a value or an exception
# thrown into the generator: ConnectionLost (also for a call timeout) or CallError.
@dataclass(frozen=True)
class _Connect:
    pass


@dataclass(frozen=True)
class _Call:
    method: str
    arg: Any


@dataclass(frozen=True)
class _Wait:
    seconds: float
    # A send cuts the wait short between polls, but not the back-off before connecting again.
    until_send: bool


@dataclass(frozen=True)
class _Drop:
    """Close the current connection."""


_Step = _Connect | _Call | _Wait | _Drop | Event


class _Core:
    """The follower's state and policy, without I/O."""

    def __init__(self, user_id: str, options: Options):
        self.me = user_id
        self.o = options
        self.log = MessageLog()
        # log[reconciled:] were yielded since the last Join or reconcile, in the order yielded;
        # log[:reconciled] is the room's history as its last Join or GetHistory reply gave it.
        self.reconciled = 0
        self.outbox: deque[tuple[int, str]] = deque()
        self._ids = itertools.count(1)
        self._lock = threading.Lock()  # send() may come from another thread
        self.in_doubt = False  # outbox[0] was in flight when the connection was lost
        # After a reconcile: where in the log the messages are that the inbox may still hold
        # (those the room stored between the last collection and GetHistory).
        self._overlap: tuple[int, int] | None = None
        self.closed = False
        self.joined = False  # joined once
        self.member = False  # joined on the current connection
        self.polls = 0
        self.history_calls = 0
        self._random = random.Random()

    def send(self, content: str) -> int:
        with self._lock:
            oid = next(self._ids)
            self.outbox.append((oid, content))
        return oid

    def run(self) -> Generator[_Step, Any, None]:
        connected = lost_reported = False
        delay = 0.0
        while not self.closed:
            try:
                if not connected:
                    if delay:
                        yield _Wait(delay * (1 + self.o.jitter * self._random.random()), False)
                        if self.closed:
                            return
                    yield _Connect()
                    connected = True
                if not self.member:
                    history = yield _Call("Join", self.me)
                    self.member = True
                    delay = 0.0
                    lost_reported = False
                    absorbing = self._absorb_join(history)
                    del history  # a big room's reply: only the log keeps it, compactly
                    yield from absorbing
                    continue
                yield from self._round()
            except ConnectionLost as e:
                self.member = False
                if self.closed:
                    return
                if connected:
                    connected = False
                    yield _Drop()
                if not lost_reported:
                    lost_reported = True
                    yield Event("disconnected", reason=str(e))
                delay = min(delay * 2, self.o.backoff_max) if delay else self.o.backoff_initial
            except CallError:
                # "client ... not found": someone made this member leave. Join again; what was
                # refused was not stored, so it is sent again.
                self.member = False

    # --- One round on a joined connection ---

    def _round(self) -> Generator[_Step, Any, None]:
        while self.outbox and not self.closed:
            oid, content = self.outbox[0]
            try:
                yield _Call("SendMessage", {"UserID": self.me, "Content": content})
            except ConnectionLost:
                self.in_doubt = True
                raise
            with self._lock:
                self.outbox.popleft()
            yield from self._own(oid, content)
        polled = yield _Call("GetMessages", self.me)
        self.polls += 1
        if len(polled) >= INBOX_CAPACITY:
            yield Event("catching_up")
            history = yield _Call("GetHistory", "")
            self.history_calls += 1
            yield from self._absorb(history, False, polled[-1])
            return
        yield from self._take(polled)
        if len(polled) < self.o.many and not self.outbox:
            yield _Wait(self.o.poll_interval, True)

    def _own(self, oid: int, content: str) -> Iterator[Event]:
        m = Message(self.me, content, datetime.now().astimezone())
        index = len(self.log)
        self.log.append(m, own=True)
        yield Event("message", m, own=True, index=index)
        yield Event("sent", outbox_id=oid)

    def _take(self, polled: list[Message]) -> Iterator[Event]:
        start = self._already_taken(polled)
        for m in polled[start:]:
            index = len(self.log)
            self.log.append(m)
            yield Event("message", m, index=index)

    def _already_taken(self, polled: list[Message]) -> int:
        """How many of the first messages collected the last reconcile already yielded.

        After a full collection the inbox drops what does not fit, so where the collection
        ended in the history is unknown; what the inbox took after it, up to GetHistory, is a
        run of the history (less what the room never offers this member), and comes first."""
        window, self._overlap = self._overlap, None
        if window is None or not polled:
            return 0
        log = self.log
        lo, hi = window
        first = key(polled[0])
        j = next((i for i in range(lo, hi) if log.key(i) == first), hi)
        taken = 0
        notice = f"User [{self.me}] joined"
        while taken < len(polled) and j < hi:
            k = log.key(j)
            if k == key(polled[taken]):
                taken += 1
            elif not (k[0] == self.me or k[:2] == ("SYSTEM", notice)):
                break
            j += 1
        return taken

    # --- Taking in a whole history ---

    def _absorb_join(self, history: list[Message]) -> Iterator[Event]:
        if self.joined:
            yield from self._absorb(history, True, None)
            return
        self.joined = True
        self.log.extend(history)
        self.reconciled = len(history)
        if self.o.replay_history:
            for i, m in enumerate(history):
                yield Event("message", m, index=i)
        yield Event("joined", history_length=len(history))

    def _absorb(self, history: list[Message], from_join: bool,
                last_polled: Message | None) -> Iterator[Event]:
        """Yields what is new in a Join or GetHistory reply, or starts over when the history is
        not the one followed so far."""
        self._overlap = None
        doubt = self.outbox[0] if from_join and self.in_doubt and self.outbox else None
        self.in_doubt = False
        new = self._new_in(history)
        if new is None:
            self.log.clear()
            self.log.extend(history)
            self.reconciled = len(history)
            yield Event("restarted", history_length=len(history))
            if self.o.replay_history:
                for i, m in enumerate(history):
                    yield Event("message", m, index=i)
            return
        index = len(self.log)
        own = None
        if doubt is not None:
            own = next((j for j in new if history[j].user_id == self.me
                        and history[j].content == doubt[1]), None)
        # The log becomes the room's history: own messages get the room's timestamps, and
        # messages yielded out of order take their places.
        self.log.truncate(self.reconciled)
        for j in range(self.reconciled, len(history)):
            self.log.append(history[j], own=j == own)
        self.reconciled = len(history)
        if last_polled is not None:
            self._overlap = self._after(history, last_polled)
        if from_join:
            yield Event("reconnected")
        for j in new:
            yield Event("message", history[j], own=j == own, index=index)
            index += 1
        if own is not None:
            with self._lock:
                self.outbox.popleft()
            yield Event("sent", outbox_id=doubt[0])

    def _new_in(self, history: list[Message]) -> list[int] | None:
        """Indices of the messages of `history` not yielded yet, in order; None when `history`
        does not continue what is known."""
        log, r = self.log, self.reconciled
        if len(history) < len(log):
            return None
        if r and (key(history[0]) != log.key(0) or key(history[r - 1]) != log.key(r - 1)):
            return None
        # What was yielded since the reconciled point, matched first come first served; one's
        # own sends by sender and text only, as their timestamps are the local clock's.
        seen: Counter = Counter()
        own: Counter = Counter()
        for i in range(r, len(log)):
            if log.is_own(i):
                own[log.content(i)] += 1
            else:
                seen[log.key(i)] += 1
        new = []
        for j in range(r, len(history)):
            m = history[j]
            k = key(m)
            if seen[k] > 0:
                seen[k] -= 1
            elif m.user_id == self.me and own[m.content] > 0:
                own[m.content] -= 1
            else:
                new.append(j)
        if any(n > 0 for n in seen.values()) or any(n > 0 for n in own.values()):
            return None
        return new

    @staticmethod
    def _after(history: list[Message], last_polled: Message) -> tuple[int, int] | None:
        """The part of `history` after the last message collected."""
        k = key(last_polled)
        for p in range(len(history) - 1, -1, -1):
            if key(history[p]) == k:
                return p + 1, len(history)
        return None


class _FollowerState:
    """What both followers tell of their state, read from the rules they run."""

    _core: _Core

    def history(self) -> MessageLog:
        """Every message known, oldest first: the history as far as it has been followed."""
        return self._core.log

    @property
    def joined(self) -> bool:
        return self._core.joined

    @property
    def outbox_size(self) -> int:
        return len(self._core.outbox)

    @property
    def polls(self) -> int:
        """GetMessages calls made, for figures."""
        return self._core.polls

    @property
    def history_calls(self) -> int:
        return self._core.history_calls


class Follower(_FollowerState):
    """Follows the room as `user_id` over a blocking connection.

    Iterate over it (or over `events()`) to get the Events; the calls are made while the
    iteration waits for the next event, so nothing happens while the caller handles one. `send`
    and `close` may be called from any thread, also while another thread iterates.

        with Follower("ann", "localhost", 8080) as f:
            for e in f:
                if e.kind == "message" and not e.own:
                    f.send(f"{e.message.user_id} said {e.message.content}")

    Options are those of `Options`. A first connection that fails is a "disconnected" like any
    later loss, and connecting is tried again. Read `history()` on the iterating thread.
    """

    def __init__(self, user_id: str, host: str = "localhost", port: int = DEFAULT_PORT,
                 **options: Any):
        self.user_id = user_id
        self.host, self.port = host, port
        self.options = Options(**options)
        self._core = _Core(user_id, self.options)
        self._lock = threading.Lock()  # guards _client, _closed
        self._client: Client | None = None
        self._closed = False
        self._woken = threading.Condition(self._lock)
        self._iterating = False

    def send(self, content: str) -> int:
        """Puts `content` in the outbox; gives its id, which its "sent" event carries."""
        oid = self._core.send(content)
        with self._lock:
            self._woken.notify_all()
        return oid

    def close(self, leave: bool = True, leave_timeout: float = 2.0) -> None:
        """Stops; leaves the room first when `leave` and joined (waiting at most
        `leave_timeout`). The iteration ends; no event follows."""
        with self._lock:
            if self._closed:
                return
            self._closed = self._core.closed = True
            client, self._client = self._client, None
            self._woken.notify_all()
        if client is None:
            return
        if leave and self._core.member:
            try:
                client.call("Leave", self.user_id, timeout=leave_timeout)
            except (ChatError, FutureTimeout):
                pass
        client.close()

    def __enter__(self) -> "Follower":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __iter__(self) -> Iterator[Event]:
        return self.events()

    def events(self) -> Iterator[Event]:
        """The events, until close(). One iteration at a time."""
        with self._lock:
            if self._iterating:
                raise RuntimeError("the follower is already being iterated")
            self._iterating = True
        steps = self._core.run()
        try:
            answer: Any = None
            error: BaseException | None = None
            while True:
                try:
                    step = steps.throw(error) if error is not None else steps.send(answer)
                except StopIteration:
                    return
                answer = error = None
                if isinstance(step, Event):
                    if self._closed:
                        return
                    yield step
                    continue
                try:
                    answer = self._take(step)
                except (ConnectionLost, CallError) as e:
                    error = e
        finally:
            steps.close()
            with self._lock:
                self._iterating = False

    # --- The steps ---

    def _take(self, step: _Connect | _Call | _Wait | _Drop) -> Any:
        if isinstance(step, _Call):
            return self._call(step.method, step.arg)
        if isinstance(step, _Wait):
            with self._lock:
                if step.until_send:
                    self._woken.wait_for(lambda: self._closed or bool(self._core.outbox),
                                         step.seconds)
                else:
                    self._woken.wait_for(lambda: self._closed, step.seconds)
            return None
        if isinstance(step, _Connect):
            client = Client(self.host, self.port, connect_timeout=self.options.call_timeout)
            with self._lock:
                if not self._closed:
                    self._client = client
                    return None
            client.close()
            raise ConnectionLost("the follower was closed")
        with self._lock:
            client, self._client = self._client, None
        if client is not None:
            client.close()
        return None

    def _call(self, method: str, arg: Any) -> Any:
        with self._lock:
            client = self._client
        if client is None:
            raise ConnectionLost("the follower was closed")
        fut = client.submit(method, arg)
        timeout = self.options.call_timeout
        start = time.monotonic()
        wait = timeout
        while True:
            try:
                return fut.result(wait)
            except FutureTimeout:
                idle = min(time.monotonic() - start, client.idle_for())
                if idle >= timeout:
                    client.close()
                    raise ConnectionLost(f"no answer to {method} for {timeout:g} s") from None
                wait = timeout - idle
