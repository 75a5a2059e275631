#!/usr/bin/env python3
"""Writes the seed corpus of decoder_fuzz: valid client streams, as a client sends them.

Each file starts with the fuzz target's control byte (how the stream is handed out), then the
stream. Run from anywhere; it rewrites fuzz/corpus/.
"""
import os
import struct


def uint(v):
    if v < 0x80:
        return bytes([v])
    b = v.to_bytes((v.bit_length() + 7) // 8, "big")
    return bytes([256 - len(b)]) + b


def sint(v):
    return uint((~v << 1) | 1 if v < 0 else v << 1)


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return uint(len(b)) + b


def flt(d):
    return uint(int.from_bytes(struct.pack("<d", d), "big"))


def msg(payload):
    return uint(len(payload)) + payload


def header(name, tid):
    out, last = b"", -1
    if name:
        out += uint(1) + text(name)
        last = 0
    if tid:
        out += uint(1 - last) + sint(tid)
    return out + b"\x00"


def struct_desc(tid, name, fields):
    out = sint(-tid) + uint(3) + uint(1) + header(name, tid)
    if fields:
        out += uint(1) + uint(len(fields))
        for fname, fid in fields:
            out += uint(1) + text(fname) + uint(1) + sint(fid) + b"\x00"
    return out + b"\x00\x00"


def slice_desc(tid, elem):
    return sint(-tid) + uint(2) + uint(1) + header("", tid) + uint(1) + sint(elem) + b"\x00\x00"


def map_desc(tid, key, elem):
    return (sint(-tid) + uint(4) + uint(1) + header("", tid) + uint(1) + sint(key) + uint(1) +
            sint(elem) + b"\x00\x00")


def opaque_desc(tid, name):
    return sint(-tid) + uint(5) + uint(1) + header(name, tid) + b"\x00\x00"


TS = bytes.fromhex("01 00 00 00 0E 77 91 F7 00 1D CD 65 00 00 3C")
REQUEST = msg(struct_desc(64, "Request", [("ServiceMethod", 6), ("Seq", 3)]))
MESSAGE = msg(struct_desc(65, "Message", [("UserID", 6), ("Content", 6), ("Timestamp", 66)]))
TIME = msg(opaque_desc(66, "Time"))


def req(method, seq):
    return msg(sint(64) + uint(1) + text(method) + uint(1) + uint(seq) + b"\x00")


def arg_text(s):
    return msg(sint(6) + uint(0) + text(s))


def arg_message(user, content):
    return msg(sint(65) + uint(1) + text(user) + uint(1) + text(content) + uint(1) +
               text(TS) + b"\x00")


def open_value_stream():
    point = uint(1) + sint(3) + uint(1) + uint(2) + text("a") + text("b") + b"\x00"
    rest = uint(1) + text(TS) + b"\x00"
    return (req("ChatServer.SendMessage", 2) +
            msg(struct_desc(70, "Message", [("UserID", 6), ("Content", 6), ("Extra", 8),
                                            ("Timestamp", 66)])) + TIME +
            msg(sint(70) + uint(1) + text("ann") + uint(1) + text("hi") + uint(1) +
                text("main.Point") + struct_desc(72, "Point", [("X", 2), ("Tags", 73)])) +
            msg(slice_desc(73, 6)) + msg(sint(72) + uint(len(point)) + point + rest))


SEEDS = {
    "join": REQUEST + req("ChatServer.Join", 1) + arg_text("alice"),
    "session": (REQUEST + req("ChatServer.Join", 1) + arg_text("ann") +
                req("ChatServer.SendMessage", 2) + MESSAGE + TIME + arg_message("ann", "hello") +
                req("ChatServer.GetMessages", 3) + arg_text("ann") +
                req("ChatServer.SendMessage", 4) + arg_message("ann", "again") +
                req("ChatServer.GetHistory", 5) + arg_text("") +
                req("ChatServer.Leave", 6) + arg_text("ann")),
    "seq_first": (msg(struct_desc(64, "Request", [("Seq", 3), ("ServiceMethod", 6)])) +
                  msg(sint(64) + uint(1) + uint(2 ** 64 - 1) + uint(1) +
                      text("ChatServer.Leave") + b"\x00") + arg_text("bob")),
    "unknown_method": (REQUEST + req("ChatServer.Nope", 1) +
                       msg(struct_desc(80, "Arg", [("List", 81), ("Map", 82), ("F", 4),
                                                   ("C", 7), ("B", 5)])) +
                       msg(slice_desc(81, 2)) + msg(map_desc(82, 6, 1)) +
                       msg(sint(80) + uint(1) + uint(2) + sint(-1) + sint(5) + uint(1) +
                           uint(1) + text("k") + uint(1) + uint(1) + flt(1.5) + uint(1) +
                           flt(1.0) + flt(-2.0) + uint(1) + text(b"\x00\x01") + b"\x00") +
                       req("ChatServer.Join", 2) + arg_text("x")),
    "extra_fields": (REQUEST + req("ChatServer.SendMessage", 9) +
                     msg(struct_desc(65, "Msg", [("Content", 6), ("Priority", 2), ("UserID", 6),
                                                 ("Timestamp", 66)])) + TIME +
                     msg(sint(65) + uint(1) + text("c") + uint(1) + sint(-3) + uint(1) +
                         text("u") + uint(1) + text(TS) + b"\x00")),
    "open_value": REQUEST + open_value_stream(),
}

CONTROLS = {"": 0x00, "_bytewise": 0x31, "_chunks": 0x07}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, stream in SEEDS.items():
        for suffix, control in CONTROLS.items():
            with open(os.path.join(out, name + suffix), "wb") as f:
                f.write(bytes([control]) + stream)


if __name__ == "__main__":
    main()
