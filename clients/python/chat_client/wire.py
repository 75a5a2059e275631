"""The stream encoding: integers, types, descriptors and values, without any I/O.

A `StreamEncoder` and a `StreamDecoder` each belong to one direction of one connection: the
encoder describes each of its types once, the first time a value of it is written, and the
decoder keeps the descriptors it has been sent, by id, for as long as the connection lives.
"""

from __future__ import annotations

import functools
import struct
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from typing import Any, Callable, Iterator

from .errors import ProtocolError

# Largest payload a message may announce.
MAX_PAYLOAD = (1 << 33) - 1
# Ids from here up are chosen by the sender and described on the stream.
FIRST_USER_ID = 64


# --- Integers ---------------------------------------------------------------------------------


def encode_uint(v: int) -> bytes:
    if v < 0 or v >= 1 << 64:
        raise ValueError(f"unsigned integer out of range: {v}")
    if v < 0x80:
        return bytes((v,))
    body = v.to_bytes((v.bit_length() + 7) // 8, "big")
    return bytes(((-len(body)) & 0xFF,)) + body


def encode_int(v: int) -> bytes:
    if v < -(1 << 63) or v >= 1 << 63:
        raise ValueError(f"signed integer out of range: {v}")
    return encode_uint(v << 1 if v >= 0 else ((-v - 1) << 1) | 1)


def _float_bits(v: float) -> int:
    # The bit pattern with its bytes reversed, so that small round numbers are short.
    return int.from_bytes(struct.pack("<d", v), "big")


def encode_float(v: float) -> bytes:
    return encode_uint(_float_bits(v))


def encode_bytes(b: bytes) -> bytes:
    return encode_uint(len(b)) + b


# --- Texts ------------------------------------------------------------------------------------

# Texts travel as bytes and the server never checks them. Bytes that are not UTF-8 come back as
# lone surrogates and go out again unchanged.
def text_to_bytes(s: str | bytes) -> bytes:
    return s if isinstance(s, (bytes, bytearray)) else s.encode("utf-8", "surrogateescape")


def bytes_to_text(b: bytes) -> str:
    return b.decode("utf-8", "surrogateescape")


# --- Timestamps -------------------------------------------------------------------------------

_EPOCH_OFFSET = 62_135_596_800  # seconds from 0001-01-01 to 1970-01-01
_YEAR_ONE = datetime(1, 1, 1, tzinfo=timezone.utc)


def encode_timestamp(t: datetime) -> bytes:
    """The 15- or 16-byte binary form of an aware datetime (naive ones are taken as UTC)."""
    if t.tzinfo is None:
        t = t.replace(tzinfo=timezone.utc)
    offset = t.utcoffset() or timedelta(0)
    utc = t.astimezone(timezone.utc).replace(tzinfo=None)
    delta = utc - _YEAR_ONE.replace(tzinfo=None)
    seconds = delta.days * 86400 + delta.seconds
    nanos = delta.microseconds * 1000
    offset_s = int(offset.total_seconds())
    minutes = int(offset_s / 60)  # toward zero: the remaining seconds carry the offset's sign
    extra = offset_s - minutes * 60
    zone = -1 if t.tzinfo is timezone.utc else minutes
    out = struct.pack(">BqIh", 2 if extra else 1, seconds, nanos, zone)
    return out + struct.pack(">b", extra) if extra else out


@functools.lru_cache(maxsize=256)
def _zone(minutes: int, seconds: int) -> timezone:
    """One zone object for all the timestamps of an offset (a history shares a few)."""
    return timezone.utc if minutes == -1 else timezone(timedelta(minutes=minutes, seconds=seconds))


def decode_timestamp(b: bytes) -> datetime:
    if len(b) not in (15, 16) or b[0] not in (1, 2) or (b[0] == 2) != (len(b) == 16):
        raise ProtocolError(f"bad timestamp: {bytes(b).hex(' ')}")
    _, seconds, nanos, zone = struct.unpack(">BqIh", b[:15])
    extra = struct.unpack(">b", b[15:16])[0] if len(b) == 16 else 0
    if nanos >= 1_000_000_000:
        raise ProtocolError(f"bad timestamp nanoseconds: {nanos}")
    tz = _zone(zone, extra)
    try:
        t = _YEAR_ONE + timedelta(seconds=seconds, microseconds=nanos // 1000)
    except OverflowError as e:
        raise ProtocolError(f"timestamp out of range: {seconds} seconds") from e
    return t.astimezone(tz)


# --- Types ------------------------------------------------------------------------------------


class Kind:
    BOOL = "bool"
    INT = "int"
    UINT = "uint"
    FLOAT = "float"
    BYTES = "bytes"
    TEXT = "text"
    COMPLEX = "complex"
    OPEN = "open"
    STRUCT = "struct"
    SLICE = "slice"
    ARRAY = "array"
    MAP = "map"
    SELF_ENCODED = "self_encoded"  # "Time" is the timestamp; any other is counted bytes
    BINARY_FORM = "binary_form"
    TEXT_FORM = "text_form"


@dataclass(eq=False)
class Type:
    """A type as a client writes it. Fixed types carry their id; the others are given one by
    each encoder that writes them."""

    kind: str
    name: str = ""
    fixed_id: int = 0
    fields: list[tuple[str, "Type"]] = field(default_factory=list)
    elem: "Type | None" = None
    key: "Type | None" = None
    length: int = 0


BOOL = Type(Kind.BOOL, fixed_id=1)
INT = Type(Kind.INT, fixed_id=2)
UINT = Type(Kind.UINT, fixed_id=3)
FLOAT = Type(Kind.FLOAT, fixed_id=4)
BYTES = Type(Kind.BYTES, fixed_id=5)
TEXT = Type(Kind.TEXT, fixed_id=6)
COMPLEX = Type(Kind.COMPLEX, fixed_id=7)
TIME = Type(Kind.SELF_ENCODED, name="Time")

_FIXED = {t.fixed_id: t.kind for t in (BOOL, INT, UINT, FLOAT, BYTES, TEXT, COMPLEX)}
_FIXED[8] = Kind.OPEN


def struct_type(name: str, fields: list[tuple[str, Type]]) -> Type:
    return Type(Kind.STRUCT, name=name, fields=list(fields))


def slice_type(elem: Type) -> Type:
    return Type(Kind.SLICE, elem=elem)


def array_type(elem: Type, length: int) -> Type:
    return Type(Kind.ARRAY, elem=elem, length=length)


def map_type(key: Type, elem: Type) -> Type:
    return Type(Kind.MAP, key=key, elem=elem)


# The numbers of the TypeDescriptor's fields, one per kind of descriptor.
_DESCRIPTOR_FIELD = {
    Kind.ARRAY: 0,
    Kind.SLICE: 1,
    Kind.STRUCT: 2,
    Kind.MAP: 3,
    Kind.SELF_ENCODED: 4,
    Kind.BINARY_FORM: 5,
    Kind.TEXT_FORM: 6,
}
_DESCRIPTOR_KIND = {v: k for k, v in _DESCRIPTOR_FIELD.items()}


class _RecordWriter:
    """Writes a record: a delta before each non-zero field, then 00."""

    def __init__(self, out: bytearray):
        self.out = out
        self.last = -1

    def field(self, number: int, encoded: bytes) -> None:
        self.out += encode_uint(number - self.last)
        self.out += encoded
        self.last = number

    def end(self) -> None:
        self.out.append(0)


def _header(name: str, type_id: int) -> bytes:
    out = bytearray()
    w = _RecordWriter(out)
    if name:
        w.field(0, encode_bytes(name.encode()))
    w.field(1, encode_int(type_id))
    w.end()
    return bytes(out)


class StreamEncoder:
    """The sending side of one connection: gives its types ids from 64 up, in the order it first
    writes them, and writes each descriptor once."""

    def __init__(self) -> None:
        self._ids: dict[int, int] = {}  # id(Type) -> wire id
        self._types: list[Type] = []  # keeps the Types alive while their id() is a key
        self._next_id = FIRST_USER_ID

    def type_id(self, t: Type) -> int:
        return t.fixed_id or self._ids[id(t)]

    def _describe(self, t: Type, out: bytearray) -> None:
        order: list[Type] = []
        self._number(t, order)
        for x in order:
            out += self._descriptor(x)

    def _number(self, t: Type, order: list[Type]) -> None:
        # Pre-order: a type is numbered and described before the types it names, which a
        # descriptor may name before they are described.
        if t.fixed_id or id(t) in self._ids:
            return
        if t.kind == Kind.OPEN:
            raise ValueError("open values cannot be written")
        self._ids[id(t)] = self._next_id
        self._next_id += 1
        self._types.append(t)
        order.append(t)
        for c in [ft for _, ft in t.fields] + [x for x in (t.key, t.elem) if x is not None]:
            self._number(c, order)

    def _descriptor(self, t: Type) -> bytes:
        tid = self.type_id(t)
        body = bytearray()
        w = _RecordWriter(body)
        w.field(0, _header(t.name, tid))  # a nested record: always written
        if t.kind == Kind.STRUCT:
            if t.fields:
                lst = bytearray(encode_uint(len(t.fields)))
                for name, ft in t.fields:
                    fw = _RecordWriter(lst)
                    fw.field(0, encode_bytes(name.encode()))
                    fw.field(1, encode_int(self.type_id(ft)))
                    fw.end()
                w.field(1, bytes(lst))
        elif t.kind == Kind.SLICE:
            w.field(1, encode_int(self.type_id(t.elem)))
        elif t.kind == Kind.ARRAY:
            w.field(1, encode_int(self.type_id(t.elem)))
            if t.length:
                w.field(2, encode_int(t.length))
        elif t.kind == Kind.MAP:
            w.field(1, encode_int(self.type_id(t.key)))
            w.field(2, encode_int(self.type_id(t.elem)))
        w.end()
        payload = bytearray(encode_int(-tid))
        _RecordWriter(payload).field(_DESCRIPTOR_FIELD[t.kind], bytes(body))
        payload.append(0)  # end of the TypeDescriptor
        return bytes(encode_uint(len(payload)) + payload)

    def message(self, t: Type, value: Any) -> bytes:
        """Any descriptors still needed, then the value message of `value` as type `t`."""
        saved = (dict(self._ids), list(self._types), self._next_id)
        try:
            out = bytearray()
            self._describe(t, out)
            payload = bytearray(encode_int(self.type_id(t)))
            if t.kind != Kind.STRUCT:
                payload.append(0)  # the delta of the implied single field
            self._encode(t, value, payload)
        except Exception:
            # Nothing was written: the types it would have described are still undescribed.
            self._ids, self._types, self._next_id = saved
            raise
        out += encode_uint(len(payload)) + payload
        return bytes(out)

    def _encode(self, t: Type, v: Any, out: bytearray) -> None:
        k = t.kind
        if k == Kind.BOOL:
            out += b"\x01" if v else b"\x00"
        elif k == Kind.INT:
            out += encode_int(v)
        elif k == Kind.UINT:
            out += encode_uint(v)
        elif k == Kind.FLOAT:
            out += encode_float(v)
        elif k == Kind.COMPLEX:
            out += encode_float(v.real) + encode_float(v.imag)
        elif k in (Kind.BYTES, Kind.TEXT):
            out += encode_bytes(text_to_bytes(v))
        elif k == Kind.SELF_ENCODED and t.name == "Time":
            out += encode_bytes(encode_timestamp(v))
        elif k in (Kind.SELF_ENCODED, Kind.BINARY_FORM, Kind.TEXT_FORM):
            out += encode_bytes(bytes(v))
        elif k in (Kind.SLICE, Kind.ARRAY):
            out += encode_uint(len(v))
            for e in v:
                self._encode(t.elem, e, out)
        elif k == Kind.MAP:
            out += encode_uint(len(v))
            for key, e in v.items():
                self._encode(t.key, key, out)
                self._encode(t.elem, e, out)
        elif k == Kind.STRUCT:
            w = _RecordWriter(out)
            for number, (name, ft) in enumerate(t.fields):
                fv = v.get(name) if isinstance(v, dict) else getattr(v, name, None)
                if ft.kind != Kind.STRUCT and _is_zero(fv):
                    continue
                part = bytearray()
                self._encode(ft, fv if fv is not None else {}, part)
                w.field(number, bytes(part))
            w.end()
        else:
            raise ValueError(f"cannot write a value of kind {k}")


def _is_zero(v: Any) -> bool:
    return v is None or v is False or v == 0 or (hasattr(v, "__len__") and len(v) == 0)


# --- Reading ----------------------------------------------------------------------------------


@dataclass
class Descriptor:
    """A type as the peer described it."""

    kind: str
    name: str
    id: int
    fields: list[tuple[str, int]] = field(default_factory=list)  # structs: (name, type id)
    elem: int = 0
    key: int = 0
    length: int = 0


class _Cursor:
    __slots__ = ("b", "pos")

    def __init__(self, b: bytes, pos: int = 0):
        self.b = b
        self.pos = pos

    def uint(self) -> int:
        b = self.b
        try:
            first = b[self.pos]
        except IndexError:
            raise ProtocolError("message ends inside an integer") from None
        self.pos += 1
        if first < 0x80:
            return first
        n = 256 - first
        if n > 8:
            raise ProtocolError(f"integer announces {n} bytes")
        end = self.pos + n
        if end > len(b):
            raise ProtocolError("message ends inside an integer")
        v = int.from_bytes(b[self.pos : end], "big")
        self.pos = end
        return v

    def int(self) -> int:
        u = self.uint()
        return ~(u >> 1) if u & 1 else u >> 1

    def counted(self) -> bytes:
        n = self.uint()
        end = self.pos + n
        if end > len(self.b):
            raise ProtocolError(f"a length of {n} runs past the end of its message")
        v = self.b[self.pos : end]
        self.pos = end
        return bytes(v)

    def float(self) -> float:
        return struct.unpack("<d", self.uint().to_bytes(8, "big"))[0]


class StreamDecoder:
    """The receiving side of one connection. Feed it bytes; take whole values out.

    Records come out as dicts keyed by field name (fields left out are absent), lists as lists,
    maps as dicts, texts as str, timestamps as aware datetimes. `records` maps a record's type
    name to a function that turns its dict into another value as soon as it is read (a list of
    a million records then never holds a million dicts).
    """

    def __init__(self, records: dict[str, Callable[[dict], Any]] | None = None) -> None:
        self.records = records or {}
        self._buf = bytearray()
        self.types: dict[int, Descriptor] = {}
        # Every descriptor received, in order; tests use it to see that each came once.
        self.descriptors_received: list[int] = []

    def feed(self, data: bytes) -> None:
        self._buf += data

    def values(self) -> Iterator[tuple[int, Any]]:
        """Each complete value message buffered so far, as (type id, value)."""
        while True:
            payload = self._next_message()
            if payload is None:
                return
            c = _Cursor(payload)
            tid = c.int()
            if tid < 0:
                self._read_descriptor(-tid, c)
                continue
            yield tid, self._read_top(tid, c)

    def _next_message(self) -> bytes | None:
        buf = self._buf
        if not buf:
            return None
        first = buf[0]
        n = 1 if first < 0x80 else 1 + 256 - first
        if first >= 0x80 and 256 - first > 8:
            raise ProtocolError(f"message length announces {256 - first} bytes")
        if len(buf) < n:
            return None
        length = _Cursor(buf).uint()
        if length > MAX_PAYLOAD:
            raise ProtocolError(f"message of {length} bytes is too long")
        if length == 0:
            raise ProtocolError("empty message")
        if len(buf) < n + length:
            return None
        with memoryview(buf) as view:  # one copy, not two: a history may be large
            payload = bytes(view[n : n + length])
        del buf[: n + length]
        return payload

    def _read_descriptor(self, tid: int, c: _Cursor) -> None:
        number = c.uint() - 1
        kind = _DESCRIPTOR_KIND.get(number)
        if kind is None:
            raise ProtocolError(f"descriptor for {tid} has no kind (field {number})")
        body = self._parse_record(c, kind)
        if c.uint() != 0:
            raise ProtocolError(f"descriptor for {tid} has more than one kind")
        if c.pos != len(c.b):
            raise ProtocolError(f"bytes after the descriptor for {tid}")
        header = body.get(0, {})
        d = Descriptor(kind=kind, name=header.get(0, ""), id=header.get(1, 0))
        if d.id != tid:
            raise ProtocolError(f"descriptor for {tid} names id {d.id}")
        if kind == Kind.STRUCT:
            d.fields = [(f.get(0, ""), f.get(1, 0)) for f in body.get(1, [])]
        elif kind in (Kind.SLICE, Kind.ARRAY):
            d.elem = body.get(1, 0)
            d.length = body.get(2, 0)
        elif kind == Kind.MAP:
            d.key, d.elem = body.get(1, 0), body.get(2, 0)
        self.types[tid] = d
        self.descriptors_received.append(tid)

    # The descriptor records are fixed, so they are read by field number rather than by name.
    _DESCRIPTOR_LAYOUT: dict[str, dict[int, str]] = {
        "header": {0: "text", 1: "int"},
        "field": {0: "text", 1: "int"},
        Kind.STRUCT: {0: "header", 1: "fields"},
        Kind.SLICE: {0: "header", 1: "int"},
        Kind.ARRAY: {0: "header", 1: "int", 2: "int"},
        Kind.MAP: {0: "header", 1: "int", 2: "int"},
        Kind.SELF_ENCODED: {0: "header"},
        Kind.BINARY_FORM: {0: "header"},
        Kind.TEXT_FORM: {0: "header"},
    }

    def _parse_record(self, c: _Cursor, layout_name: str) -> dict:
        layout = self._DESCRIPTOR_LAYOUT[layout_name]
        out: dict[int, Any] = {}
        number = -1
        while True:
            delta = c.uint()
            if delta == 0:
                return out
            number += delta
            kind = layout.get(number)
            if kind is None:
                raise ProtocolError(f"{layout_name} descriptor has no field {number}")
            if kind == "text":
                out[number] = bytes_to_text(c.counted())
            elif kind == "int":
                out[number] = c.int()
            elif kind == "header":
                out[number] = self._parse_record(c, "header")
            elif kind == "fields":
                out[number] = [self._parse_record(c, "field") for _ in range(c.uint())]

    def _read_top(self, tid: int, c: _Cursor) -> Any:
        d = self.types.get(tid)
        if d is None or d.kind != Kind.STRUCT:
            if c.uint() != 0:
                raise ProtocolError(f"value of type {tid} does not start with 00")
        # Bytes after the value inside its message are ignored.
        return self._read(tid, c)

    def _read(self, tid: int, c: _Cursor) -> Any:
        kind = _FIXED.get(tid)
        if kind is not None:
            if kind == Kind.BOOL:
                v = c.uint()
                if v > 1:
                    raise ProtocolError(f"boolean {v}")
                return v == 1
            if kind == Kind.INT:
                return c.int()
            if kind == Kind.UINT:
                return c.uint()
            if kind == Kind.FLOAT:
                return c.float()
            if kind == Kind.COMPLEX:
                return complex(c.float(), c.float())
            if kind == Kind.BYTES:
                return c.counted()
            if kind == Kind.TEXT:
                return bytes_to_text(c.counted())
            raise ProtocolError("open values are not supported")
        d = self.types.get(tid)
        if d is None:
            raise ProtocolError(f"type {tid} was never described")
        if d.kind == Kind.STRUCT:
            out = {}
            number = -1
            fields = d.fields
            while True:
                delta = c.uint()
                if delta == 0:
                    make = self.records.get(d.name)
                    return make(out) if make is not None else out
                number += delta
                if number >= len(fields):
                    raise ProtocolError(f"record {d.name!r} has no field {number}")
                name, ftid = fields[number]
                out[name] = self._read(ftid, c)
        if d.kind in (Kind.SLICE, Kind.ARRAY):
            n = c.uint()
            if n > len(c.b) - c.pos:  # every element takes at least one byte
                raise ProtocolError(f"a list of {n} elements runs past the end of its message")
            return [self._read(d.elem, c) for _ in range(n)]
        if d.kind == Kind.MAP:
            n = c.uint()
            if n > len(c.b) - c.pos:
                raise ProtocolError(f"a map of {n} entries runs past the end of its message")
            out = {}
            for _ in range(n):
                k = self._read(d.key, c)
                out[_hashable(k)] = self._read(d.elem, c)
            return out
        raw = c.counted()
        if d.kind == Kind.SELF_ENCODED and d.name == "Time":
            return decode_timestamp(raw)
        return raw


def _hashable(v: Any) -> Any:
    if isinstance(v, list):
        return tuple(_hashable(e) for e in v)
    if isinstance(v, dict):
        return tuple(sorted((k, _hashable(e)) for k, e in v.items()))
    return v
