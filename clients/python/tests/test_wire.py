"""The stream encoding against the byte blocks of doc/protocol.md, and the reader's rules."""

from __future__ import annotations

from datetime import datetime, timedelta, timezone

import pytest

from chat_client import CallError, Message, ProtocolError, wire
from chat_client.protocol import REQUEST, Session


def top_level(id_byte: int, form: bytes) -> bytes:
    payload = bytes((id_byte, 0)) + form
    return bytes((len(payload),)) + payload


def decode_all(data: bytes) -> list:
    d = wire.StreamDecoder()
    d.feed(data)
    return list(d.values())


@pytest.mark.parametrize("kind,encode,id_byte,parse", [
    ("unsigned", wire.encode_uint, 0x06, int),
    ("signed", wire.encode_int, 0x04, int),
    ("float", wire.encode_float, 0x08, float),
])
def test_number_examples_of_the_guide(guide, kind, encode, id_byte, parse):
    assert guide.examples[kind], f"no {kind} examples in the guide"
    for text, form in guide.examples[kind]:
        v = parse(text)
        assert encode(v) == form, text
        assert decode_all(top_level(id_byte, form)) == [(id_byte >> 1, v)], text


@pytest.mark.parametrize("first", [0x80, 0xC0, 0xF7])
def test_an_integer_of_more_than_eight_bytes_is_rejected(first):
    with pytest.raises(ProtocolError):
        decode_all(bytes((3, 0x06, 0x00, first)))


def test_leading_zero_bytes_are_accepted():
    assert decode_all(top_level(0x06, bytes.fromhex("FD 00 00 05"))) == [(3, 5)]


def test_timestamp_example_of_the_guide(guide):
    t = datetime(2025, 1, 15, 10, 30, 0, 250_000, tzinfo=timezone(timedelta(hours=1)))
    assert wire.encode_timestamp(t) == guide.blocks["timestamp-example"]
    back = wire.decode_timestamp(guide.blocks["timestamp-example"])
    assert back == t and back.utcoffset() == timedelta(hours=1)
    assert back.timestamp() == 1736933400.25


@pytest.mark.parametrize("t", [
    datetime(1970, 1, 1, tzinfo=timezone.utc),
    datetime(2030, 6, 1, 12, 0, 0, 999_999, tzinfo=timezone(timedelta(hours=-3, minutes=-30))),
    datetime(2030, 6, 1, tzinfo=timezone(timedelta(minutes=5, seconds=30))),  # version 2
    datetime(1890, 6, 1, tzinfo=timezone(-timedelta(minutes=75, seconds=15))),
])
def test_timestamps_round_trip(t):
    b = wire.encode_timestamp(t)
    assert len(b) == (16 if t.utcoffset().seconds % 60 else 15)
    back = wire.decode_timestamp(b)
    assert back == t and back.utcoffset() == t.utcoffset()


def test_values_quoted_in_the_guide():
    e = wire.StreamEncoder()
    assert e.message(wire.TEXT, "ann") == bytes.fromhex("06 0C 00 03 61 6E 6E")
    assert e.message(wire.BOOL, True) == bytes.fromhex("03 02 00 01")


def test_client_bytes_of_the_first_session(guide):
    s = Session()
    _, join = s.request("Join", "ann")
    assert join == guide.blocks["request-descriptor"] + guide.blocks["join-request"]
    _, send = s.request("SendMessage", Message("ann", "hello"))
    assert send == guide.blocks["send-request"]
    _, get = s.request("GetMessages", "bob")
    assert get == guide.blocks["get-messages-request"]


def server_bytes(guide) -> bytes:
    return b"".join(guide.blocks[n] for n in (
        "response-descriptor", "join-response", "send-response", "get-messages-response"))


def check_first_session_answers(answers):
    assert [a.seq for a in answers] == [1, 2, 3]
    joined = datetime(2025, 1, 15, 9, 30, 0, 250_000, tzinfo=timezone.utc)
    assert answers[0].result == [Message("SYSTEM", "User [ann] joined", joined)]
    assert answers[1].result is True
    assert isinstance(answers[2].error, CallError)
    assert answers[2].error.text == "client bob not found"
    assert answers[2].method == "ChatServer.GetMessages"


def test_server_bytes_of_the_first_session(guide):
    s = Session()
    check_first_session_answers(s.feed(server_bytes(guide)))
    # Response, list of Message, Message, Time, the empty record: each once.
    assert s.decoder.descriptors_received == [64, 67, 65, 66, 68]


def test_bytes_may_arrive_one_at_a_time(guide):
    s = Session()
    answers = []
    for b in server_bytes(guide):
        answers += s.feed(bytes((b,)))
    check_first_session_answers(answers)


# A record that holds every kind of field; a reader that knows only the message's three fields
# must skip all the others.
INNER = wire.struct_type("Inner", [("A", wire.INT), ("B", wire.TEXT)])
EVERYTHING = wire.struct_type("Message", [
    ("Flag", wire.BOOL),
    ("Count", wire.INT),
    ("UserID", wire.TEXT),
    ("Big", wire.UINT),
    ("Ratio", wire.FLOAT),
    ("Wave", wire.COMPLEX),
    ("Blob", wire.BYTES),
    ("Content", wire.TEXT),
    ("Tags", wire.slice_type(wire.TEXT)),
    ("Pair", wire.array_type(wire.INT, 2)),
    ("Scores", wire.map_type(wire.TEXT, wire.INT)),
    ("Inner", INNER),
    ("Inners", wire.slice_type(INNER)),
    ("When", wire.TIME),
    ("Timestamp", wire.TIME),
])
EVERYTHING_VALUE = {
    "Flag": True, "Count": -300, "UserID": "ann", "Big": 1 << 63, "Ratio": -2.5,
    "Wave": complex(1.5, -3), "Blob": b"\x00\xff", "Content": "hi",
    "Tags": ["a", "", "bc"], "Pair": [7, -7], "Scores": {"x": 1, "y": -2},
    "Inner": {"A": 5, "B": "in"}, "Inners": [{"A": 1}, {}, {"B": "z"}],
    "When": datetime(2024, 2, 29, 23, 59, 59, tzinfo=timezone.utc),
    "Timestamp": datetime(2001, 1, 1, tzinfo=timezone.utc),
}


def test_records_are_read_by_field_name_skipping_what_is_not_known():
    e = wire.StreamEncoder()
    data = e.message(wire.slice_type(EVERYTHING), [EVERYTHING_VALUE, {"Content": "only"}])
    s = Session()
    s._header = {"ServiceMethod": "ChatServer.GetHistory", "Seq": 9}
    (answer,) = s.feed(data)
    assert answer.result == [
        Message("ann", "hi", datetime(2001, 1, 1, tzinfo=timezone.utc)),
        Message("", "only", None),
    ]
    # And the generic reading has every field back.
    ((_, value),) = decode_all(wire.StreamEncoder().message(EVERYTHING, EVERYTHING_VALUE))
    assert value == EVERYTHING_VALUE


MALFORMED = {
    "undescribed type": (bytes.fromhex("04 FF 82 00 01"), "never described"),
    "length too long": (bytes.fromhex("FB 02 00 00 00 00"), "too long"),
    "bytes after a descriptor": (bytes.fromhex("0B FF 87 03 01 02 FF 88 00 00 00 00"),
                                 "after the descriptor"),
    "field beyond the record": (bytes.fromhex("0A FF 87 03 01 02 FF 88 00 00 00 04 FF 88 01 00"),
                                "no field 0"),
    "text past its message": (top_level(0x0C, b"\x05ab"), "runs past"),
}


@pytest.mark.parametrize("data,text", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_streams_are_rejected(data, text):
    with pytest.raises(ProtocolError, match=text):
        decode_all(data)


def test_bytes_after_a_value_inside_its_message_are_ignored():
    assert decode_all(bytes.fromhex("05 0C 00 01 61 EE") + bytes.fromhex("03 02 00 01")) == [
        (6, "a"), (1, True)]


def test_texts_that_are_not_utf8_survive_a_round_trip():
    s = "caf\udce9 \udcff"  # the bytes 63 61 66 E9 20 FF
    data = wire.StreamEncoder().message(wire.TEXT, s)
    assert data == bytes.fromhex("09 0C 00 06 63 61 66 E9 20 FF")
    assert decode_all(data) == [(6, s)]


EXTRA_FIELDS = wire.struct_type("Message", [
    ("UserID", wire.TEXT),
    ("Pair", wire.array_type(wire.INT, 2)),
    ("Scores", wire.map_type(wire.TEXT, wire.INT)),
    ("Wave", wire.COMPLEX),
    ("Content", wire.TEXT),
])
EXTRA_FIELDS_VALUE = {"UserID": "ann", "Pair": [3, -3], "Scores": {"x": 1, "y": -1},
                      "Wave": complex(1, -2.5), "Content": "hi"}


def test_extra_fields_example_of_the_guide(guide):
    e = wire.StreamEncoder()
    assert e.message(REQUEST, {}).startswith(guide.blocks["request-descriptor"])
    assert e.message(EXTRA_FIELDS, EXTRA_FIELDS_VALUE) == guide.blocks["extra-fields"]
    assert decode_all(guide.blocks["extra-fields"]) == [(65, EXTRA_FIELDS_VALUE)]
