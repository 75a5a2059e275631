"""The follower's policy over an in-memory room, where the tests choose what happens between
two calls: messages stored between a full collection and the reconcile, and connections lost
before or after the room ran a call."""

from __future__ import annotations

import random
from datetime import datetime, timedelta, timezone

import pytest

from chat_client import CallError, ConnectionLost, Event, Message, Options
from chat_client.follower import _Call, _Core

T0 = datetime(2026, 1, 1, tzinfo=timezone.utc)


class Room:
    """The room's rules: an inbox of 100 that drops what does not fit, no own messages offered,
    the joiner's notice only in its Join reply."""

    def __init__(self) -> None:
        self.history: list[Message] = []
        self.inboxes: dict[str, list[Message]] = {}
        self._ticks = 0

    def store(self, user_id: str, content: str, not_to: str | None = None) -> None:
        self._ticks += 1
        m = Message(user_id, content, T0 + timedelta(microseconds=self._ticks))
        self.history.append(m)
        for member, inbox in self.inboxes.items():
            if member not in (user_id, not_to) and len(inbox) < 100:
                inbox.append(m)

    def call(self, method: str, arg):
        if method == "Join":
            self.inboxes[arg] = []
            self.store("SYSTEM", f"User [{arg}] joined", not_to=arg)
            return list(self.history)
        if method == "GetHistory":
            return list(self.history)
        user_id = arg["UserID"] if method == "SendMessage" else arg
        if user_id not in self.inboxes:
            raise CallError(method, f"client {user_id} not found")
        if method == "SendMessage":
            self.store(user_id, arg["Content"])
            return True
        taken, self.inboxes[arg] = self.inboxes[arg], []
        return taken


class Driver:
    """Runs the follower's steps against the room. `before(call)` runs before the room answers a
    call; `lose(call)` says whether the connection is lost "before" or "after" the room runs it.
    Waits take no time."""

    def __init__(self, core: _Core, room: Room):
        self.room = room
        self.steps = core.run()
        self.answer = self.error = None

    def run(self, steps: int, before=None, lose=None) -> list[Event]:
        events: list[Event] = []
        for _ in range(steps):
            if self.error is not None:
                step = self.steps.throw(self.error)
            else:
                step = self.steps.send(self.answer)
            self.answer = self.error = None
            if isinstance(step, Event):
                events.append(step)
            elif isinstance(step, _Call):
                if before:
                    before(step)
                when = lose(step) if lose else None
                try:
                    if when == "before":
                        raise ConnectionLost("cut")
                    self.answer = self.room.call(step.method, step.arg)
                    if when == "after":
                        raise ConnectionLost("cut")
                except (CallError, ConnectionLost) as e:
                    self.answer, self.error = None, e
        return events


def test_what_the_inbox_took_after_a_full_collection_comes_once():
    room, core = Room(), _Core("me", Options())
    room.call("Join", "other")
    driver = Driver(core, room)
    driver.run(4)  # joined, and waiting after a first collection
    for i in range(250):  # the inbox takes 100 and drops 150
        room.store("other", f"m{i}")
    stored = []

    def before(call):
        # Between the full collection and the reconcile: the inbox takes these too.
        if call.method == "GetHistory" and not stored:
            stored.append(True)
            for i in range(250, 253):
                room.store("other", f"m{i}")

    events = driver.run(600, before)
    got = [e.message.content for e in events if e.kind == "message"]
    assert got == [f"m{i}" for i in range(253)]
    assert [e.kind for e in events].count("catching_up") == 1
    assert list(core.log) == room.history


@pytest.mark.parametrize("seed", range(100))
def test_every_message_once_whatever_is_lost(seed):
    # Others' bursts, one's own sends, being made to leave, and connections lost before or after
    # the room ran a call, at random: in the end every message of the room was yielded once and
    # every send stored once.
    rnd = random.Random(seed)
    room, core = Room(), _Core("me", Options(replay_history=False))
    room.call("Join", "other")
    sent = []

    def before(call):
        if rnd.random() < 0.3:
            for _ in range(rnd.choice([1, 5, 60, 130])):
                room.store("other", f"o{len(room.history)}")
        if rnd.random() < 0.2:
            text = f"s{len(sent)}"
            sent.append(text)
            core.send(text)
        if rnd.random() < 0.03 and "me" in room.inboxes:
            del room.inboxes["me"]
            room.store("SYSTEM", "User [me] left")

    driver = Driver(core, room)
    events = driver.run(3000, before,
                        lambda call: rnd.choice(["before", "after"]) if rnd.random() < 0.1 else None)
    events += driver.run(3000)  # quiet: all goes out and comes in
    assert "restarted" not in [e.kind for e in events]
    assert not core.outbox
    mine = [m.content for m in room.history if m.user_id == "me"]
    assert mine == sent
    assert [e.outbox_id for e in events if e.kind == "sent"] == list(range(1, len(sent) + 1))
    yielded = [e for e in events if e.kind == "message"]
    assert [e.index for e in yielded] == list(range(len(core.log) - len(yielded), len(core.log)))
    assert sorted((e.message.user_id, e.message.content) for e in yielded) == sorted(
        (m.user_id, m.content) for m in room.history[len(core.log) - len(yielded):])
    # The log is the room's history up to the last reconcile, then what came since in the
    # order yielded (one's own with the local clock's timestamps).
    r = core.reconciled
    assert list(core.log[:r]) == room.history[:r]
    assert sorted((m.user_id, m.content) for m in core.log[r:]) == sorted(
        (m.user_id, m.content) for m in room.history[r:])
