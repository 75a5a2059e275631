"""MessageLog: a room's history held compactly.

A room may hold a million messages; as Message objects (a dataclass, two str, a datetime) that
would take some 250 bytes each. Here each message costs its text's UTF-8 bytes and about 23
bytes more: the sender as an index into a table of distinct senders, the text in one shared
byte buffer, the timestamp as microseconds, its zone as an index into a table of zones, and one
byte of flags.
"""

from __future__ import annotations

from array import array
from collections.abc import Iterable, Iterator, Sequence
from datetime import datetime, timedelta, timezone, tzinfo
from typing import overload

from .protocol import Message

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
_ONE_US = timedelta(microseconds=1)
_NO_TIME = -(1 << 63)  # the timestamp is None
_OWN = 1


def micros(t: datetime | None) -> int:
    """The instant as microseconds since 1970 (UTC), or a mark for None."""
    if t is None:
        return _NO_TIME
    if t.tzinfo is None:
        t = t.replace(tzinfo=timezone.utc)
    return (t - _EPOCH) // _ONE_US


def key(m: Message) -> tuple[str, str, int]:
    """What tells two stored messages apart: sender, text and instant."""
    return m.user_id, m.content, micros(m.timestamp)


class MessageLog(Sequence[Message]):
    """Messages in order, read back as Message values. Indexing and slicing as for a list."""

    def __init__(self, messages: Iterable[Message] = ()) -> None:
        self._senders: list[str] = []
        self._sender_index: dict[str, int] = {}
        self._zones: list[tzinfo | None] = []
        self._zone_index: dict[tzinfo | None, int] = {}
        self._sender = array("I")
        self._ends = array("Q")  # where each text ends in _texts
        self._texts = bytearray()
        self._us = array("q")
        self._zone = array("H")
        self._flags = bytearray()
        self.extend(messages)

    def append(self, m: Message, own: bool = False) -> None:
        s = self._sender_index.get(m.user_id)
        if s is None:
            s = self._sender_index[m.user_id] = len(self._senders)
            self._senders.append(m.user_id)
        tz = m.timestamp.tzinfo if m.timestamp is not None else None
        z = self._zone_index.get(tz)
        if z is None:
            if len(self._zones) > 0xFFFF:
                raise ValueError("more than 65,536 distinct time zones")
            z = self._zone_index[tz] = len(self._zones)
            self._zones.append(tz)
        self._sender.append(s)
        self._texts += m.content.encode("utf-8", "surrogateescape")
        self._ends.append(len(self._texts))
        self._us.append(micros(m.timestamp))
        self._zone.append(z)
        self._flags.append(_OWN if own else 0)

    def extend(self, messages: Iterable[Message]) -> None:
        for m in messages:
            self.append(m)

    def truncate(self, n: int) -> None:
        """Keeps the first n messages."""
        if n >= len(self):
            return
        del self._texts[self._start(n):]
        for a in (self._sender, self._ends, self._us, self._zone, self._flags):
            del a[n:]

    def clear(self) -> None:
        self.truncate(0)

    def __len__(self) -> int:
        return len(self._ends)

    @overload
    def __getitem__(self, i: int) -> Message: ...
    @overload
    def __getitem__(self, i: slice) -> list[Message]: ...

    def __getitem__(self, i):
        if isinstance(i, slice):
            return [self._message(j) for j in range(*i.indices(len(self)))]
        if i < 0:
            i += len(self)
        if not 0 <= i < len(self):
            raise IndexError("message index out of range")
        return self._message(i)

    def __iter__(self) -> Iterator[Message]:
        for i in range(len(self)):
            yield self._message(i)

    def is_own(self, i: int) -> bool:
        """True for a message appended as this client's own send."""
        return bool(self._flags[i] & _OWN)

    def key(self, i: int) -> tuple[str, str, int]:
        return self._senders[self._sender[i]], self._content(i), self._us[i]

    def content(self, i: int) -> str:
        return self._content(i)

    def nbytes(self) -> int:
        """The bytes held for the messages (tables of senders and zones aside)."""
        arrays = (self._sender, self._ends, self._us, self._zone)
        return len(self._texts) + len(self._flags) + sum(a.itemsize * len(a) for a in arrays)

    def _start(self, i: int) -> int:
        return self._ends[i - 1] if i else 0

    def _content(self, i: int) -> str:
        return self._texts[self._start(i) : self._ends[i]].decode("utf-8", "surrogateescape")

    def _message(self, i: int) -> Message:
        us = self._us[i]
        t = None
        if us != _NO_TIME:
            tz = self._zones[self._zone[i]]
            t = _EPOCH + timedelta(microseconds=us)
            t = t.astimezone(tz) if tz is not None else t.replace(tzinfo=None)
        return Message(self._senders[self._sender[i]], self._content(i), t)
