"""The calls of the chat service over one connection, without any I/O.

A `Session` turns calls into bytes and bytes into answers; the blocking and the asyncio clients
only move those bytes.
"""

from __future__ import annotations

from dataclasses import dataclass
from datetime import datetime
from typing import Any, Callable

from . import wire
from .errors import CallError, ProtocolError

SERVICE = "ChatServer"

REQUEST = wire.struct_type("Request", [("ServiceMethod", wire.TEXT), ("Seq", wire.UINT)])
MESSAGE = wire.struct_type(
    "Message", [("UserID", wire.TEXT), ("Content", wire.TEXT), ("Timestamp", wire.TIME)]
)


@dataclass(frozen=True, slots=True)
class Message:
    user_id: str
    content: str
    # The server's clock when it stored the message; None when not set.
    timestamp: datetime | None = None


def _messages(method: str, v: Any) -> list[Message]:
    if not isinstance(v, list) or not all(isinstance(m, Message) for m in v):
        raise ProtocolError(f"{method}: expected a list of records, got {type(v).__name__}")
    return v


def _text(v: Any) -> str:
    return v if isinstance(v, str) else wire.bytes_to_text(v) if isinstance(v, bytes) else str(v)


def _boolean(method: str, v: Any) -> bool:
    if not isinstance(v, bool):
        raise ProtocolError(f"{method}: expected a boolean, got {type(v).__name__}")
    return v


# Method -> (argument type, reading of the reply).
METHODS: dict[str, tuple[wire.Type, Callable[[str, Any], Any]]] = {
    "Join": (wire.TEXT, _messages),
    "SendMessage": (MESSAGE, _boolean),
    "GetMessages": (wire.TEXT, _messages),
    "Leave": (wire.TEXT, _boolean),
    "GetHistory": (wire.TEXT, _messages),
}


@dataclass
class Answer:
    seq: int
    method: str
    result: Any = None
    error: Exception | None = None


class Session:
    """Both directions of one connection: the encoder's descriptors, the decoder's table and the
    next sequence number."""

    def __init__(self) -> None:
        self.encoder = wire.StreamEncoder()
        self.decoder = wire.StreamDecoder(records={"Message": self._message})
        self._senders: dict[str, str] = {}  # one str per sender: a history may be long
        self._next_seq = 1
        self._header: dict | None = None  # a response header whose body is still to come

    def request(self, method: str, arg: Any,
                arg_type: wire.Type | None = None) -> tuple[int, bytes]:
        """The bytes of one call: descriptors still needed, the header and the argument.

        `method` is one of the five names, or any other name, sent as it is. The argument is
        written as `arg_type` when given, else as the method's argument type (text for names
        that are not one of the five).
        """
        name = method if "." in method or method not in METHODS else f"{SERVICE}.{method}"
        if arg_type is None:
            arg_type = METHODS[method][0] if method in METHODS else wire.TEXT
        if arg_type is MESSAGE and isinstance(arg, Message):
            arg = {"UserID": arg.user_id, "Content": arg.content}
        seq = self._next_seq
        self._next_seq = (seq + 1) & ((1 << 64) - 1)
        data = self.encoder.message(REQUEST, {"ServiceMethod": name, "Seq": seq})
        data += self.encoder.message(arg_type, arg)
        return seq, data

    def _message(self, record: dict) -> Message:
        user_id = _text(record.get("UserID", ""))
        user_id = self._senders.setdefault(user_id, user_id)
        return Message(user_id, _text(record.get("Content", "")), record.get("Timestamp"))

    def feed(self, data: bytes) -> list[Answer]:
        """Takes bytes from the server; returns the calls they complete. Raises ProtocolError
        when the stream cannot be read any further."""
        self.decoder.feed(data)
        out = []
        for _, value in self.decoder.values():
            if self._header is None:
                if not isinstance(value, dict) or not isinstance(value.get("Seq", 0), int):
                    raise ProtocolError(f"expected a response header, got {value!r:.80}")
                self._header = value
                continue
            header, self._header = self._header, None
            out.append(self._answer(header, value))
        return out

    @staticmethod
    def _answer(header: dict, body: Any) -> Answer:
        name = _text(header.get("ServiceMethod", ""))
        short = name.rpartition(".")[2]
        a = Answer(seq=header.get("Seq", 0), method=name)
        error = _text(header.get("Error", ""))
        if error:
            a.error = CallError(name, error)  # the body is an empty record: dropped
            return a
        try:
            read = METHODS[short][1] if name == f"{SERVICE}.{short}" else (lambda m, v: v)
            a.result = read(name, body)
        except ProtocolError as e:
            a.error = e
        return a
