"""The client against the real chat-server binary on port 8080."""

from __future__ import annotations

import asyncio
import itertools
import socket
import threading
from datetime import datetime, timedelta, timezone

import pytest

from chat_client import AsyncClient, CallError, Client, ConnectionLost, Message, ProtocolError, wire
from chat_client.protocol import REQUEST, Session

_names = itertools.count()


def user(prefix: str) -> str:
    """A user id no other test uses: the tests share one server."""
    return f"{prefix}{next(_names)}"


def contents(messages: list[Message]) -> list[tuple[str, str]]:
    return [(m.user_id, m.content) for m in messages]


def test_the_five_calls(server):
    ann, bob = user("ann"), user("bob")
    with Client() as c:
        history = c.join(ann)
        assert history[-1].user_id == "SYSTEM"
        assert history[-1].content == f"User [{ann}] joined"
        assert abs(history[-1].timestamp - datetime.now(timezone.utc)) < timedelta(minutes=5)
        c.join(bob)
        assert c.send_message(ann, "hello") is True
        assert contents(c.get_messages(bob)) == [(ann, "hello")]
        assert c.get_messages(bob) == []  # nothing new since the last call
        assert contents(c.get_history())[-3:] == [
            ("SYSTEM", f"User [{ann}] joined"), ("SYSTEM", f"User [{bob}] joined"), (ann, "hello")]
        assert c.leave(ann) is True
        assert c.leave(ann) is False
        assert contents(c.get_history())[-1] == ("SYSTEM", f"User [{ann}] left")


def ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("host", ["127.0.0.1", "::1", "localhost"])
def test_both_address_families(server, host):
    if host == "::1" and not ipv6_loopback():
        pytest.skip("no IPv6 loopback on this machine")
    me = user("family")
    with Client(host, 8080) as c:
        assert c.join(me)[-1].content == f"User [{me}] joined"


def test_what_get_messages_offers(server):
    ann, bob, cat = user("ann"), user("bob"), user("cat")
    with Client() as c, Client() as other:
        c.join(ann)
        other.join(bob)
        assert c.send_message(ann, "from ann")
        assert other.send_message(bob, "from bob")
        # Others' messages and notices; never the member's own, whichever connection asks.
        assert contents(other.get_messages(ann)) == [
            ("SYSTEM", f"User [{bob}] joined"), (bob, "from bob")]
        assert contents(c.get_messages(bob)) == [(ann, "from ann")]
        # At most 100 wait for a member; what comes while 100 wait is not kept for it.
        fs = [c.submit("SendMessage", {"UserID": ann, "Content": f"k{i}"}) for i in range(101)]
        assert all(f.result(60) for f in fs)
        assert [m.content for m in c.get_messages(bob)] == [f"k{i}" for i in range(100)]
        assert c.get_messages(bob) == []
        # Joining again starts the member over: a new notice, and nothing waiting.
        c.send_message(ann, "waiting")
        assert contents(c.join(bob))[-2:] == [(ann, "waiting"), ("SYSTEM", f"User [{bob}] joined")]
        assert c.get_messages(bob) == []
        # Leave notices are offered too; after leaving, the member is unknown.
        c.join(cat)
        assert c.leave(cat)
        assert contents(c.get_messages(bob)) == [
            ("SYSTEM", f"User [{cat}] joined"), ("SYSTEM", f"User [{cat}] left")]
        assert c.leave(bob)
        with pytest.raises(CallError, match=f"client {bob} not found"):
            c.get_messages(bob)


@pytest.mark.parametrize("method,arg,text", [
    ("SendMessage", {"UserID": "nobody-here", "Content": "x"}, "client nobody-here not found"),
    ("GetMessages", "nobody-here", "client nobody-here not found"),
    ("Join.", "x", "rpc: can't find service Join."),
    ("NoDot", "x", "rpc: service/method request ill-formed: NoDot"),
    ("Nope.Join", "x", "rpc: can't find service Nope.Join"),
    ("ChatServer.Nope", "x", "rpc: can't find method ChatServer.Nope"),
])
def test_error_texts_and_the_connection_goes_on(server, method, arg, text):
    with Client() as c:
        with pytest.raises(CallError) as err:
            c.call(method, arg)
        if text.endswith(": "):
            assert err.value.text.startswith(text)
        else:
            assert err.value.text == text
        assert str(err.value) == err.value.text
        me = user("after")
        assert c.join(me)[-1].content == f"User [{me}] joined"


NO_COMMON_FIELD = wire.struct_type("Message", [("userID", wire.TEXT), ("content", wire.TEXT)])
WRONG_FIELD_TYPE = wire.struct_type("Message", [("UserID", wire.TEXT), ("Content", wire.INT)])


@pytest.mark.parametrize("method,arg_type,arg,text", [
    ("SendMessage", wire.TEXT, "just text",
     "strm: type mismatch in decoder: want struct type chat::Message; got non-struct"),
    ("SendMessage", NO_COMMON_FIELD, {"userID": "a", "content": "b"},
     "strm: type mismatch: no fields matched compiling decoder for Message"),
    ("SendMessage", WRONG_FIELD_TYPE, {"UserID": "a", "Content": 5},
     "strm: wrong type (std::string) for received field Message.Content"),
    ("Join", wire.BYTES, b"ann",
     "strm: decoding into local type std::string, received remote type bytes"),
    ("Join", wire.INT, 5, "strm: decoding into local type std::string, received remote type int"),
], ids=["text-for-record", "no-common-field", "wrong-field-type", "bytes-for-text", "int-for-text"])
def test_arguments_of_the_wrong_type(server, method, arg_type, arg, text):
    with Client() as c:
        with pytest.raises(CallError) as err:
            c.call(method, arg, arg_type=arg_type)
        assert err.value.text == text
        assert c.get_history()  # the connection goes on


def test_a_header_the_server_cannot_read_ends_the_connection(server):
    signed_seq = wire.struct_type("Request", [("ServiceMethod", wire.TEXT), ("Seq", wire.INT)])
    with Client() as c:
        c.get_history()
        data = c.session.encoder.message(signed_seq, {"ServiceMethod": "ChatServer.Leave"})
        data += c.session.encoder.message(wire.TEXT, "x")
        c._sock.sendall(data)  # behind the client's back: it expects no answer
        # Closed, or reset since the server left bytes unread: either way, lost.
        with pytest.raises(ConnectionLost):
            c.get_history()


def test_pipelined_calls_are_matched_by_seq(server):
    ann = user("pipe")
    with Client() as c:
        c.join(ann)
        futures = []
        for i in range(300):
            futures.append(("send", i, c.submit("SendMessage", {"UserID": ann, "Content": f"m{i}"})))
            if i % 50 == 0:
                futures.append(("history", i, c.submit("GetHistory", "")))
                futures.append(("error", i, c.submit("GetMessages", f"ghost{i}")))
        for kind, i, f in futures:
            if kind == "send":
                assert f.result(60) is True
            elif kind == "history":
                assert isinstance(f.result(60), list)
            else:
                with pytest.raises(CallError, match=f"client ghost{i} not found"):
                    f.result(60)
        mine = [m.content for m in c.get_history() if m.user_id == ann]
        assert mine == [f"m{i}" for i in range(300)]


def test_cancelled_calls_leave_the_connection_working(server):
    ann = user("cancel")
    with Client() as c:
        c.join(ann)
        fs = [c.submit("SendMessage", {"UserID": ann, "Content": f"c{i}"}) for i in range(200)]
        for f in fs[::2]:
            f.cancel()  # succeeds only for those whose answer has not come yet
        assert all(f.result(60) for f in fs[1::2])
        assert all(f.cancelled() or f.result(60) for f in fs[::2])
        # The server ran every call; the client only forgot some answers.
        assert len([m for m in c.get_history() if m.user_id == ann]) == 200

    async def main():
        async with await AsyncClient.connect() as c:
            calls = [asyncio.ensure_future(c.get_history()) for _ in range(50)]
            await asyncio.sleep(0)
            for t in calls[::2]:
                t.cancel()
            assert all(isinstance(h, list) for h in await asyncio.gather(*calls[1::2]))
            assert await c.leave(user("nobody")) is False
    asyncio.run(main())


def test_calls_from_many_threads_share_one_connection(server):
    with Client() as c:
        names = [user("thread") for _ in range(8)]
        results: dict[str, list] = {}

        def run(name):
            c.join(name)
            results[name] = [c.send_message(name, f"{name} {k}") for k in range(20)]

        threads = [threading.Thread(target=run, args=(n,)) for n in names]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert results == {n: [True] * 20 for n in names}


LINES_AND_SCRIPTS = [
    "first line\nsecond line\r\nthird\tline\n",
    "žluťoučký kůň úpěl ďábelské ódy — 日本語のテキスト — 🐍🚀",
    "\x00 zero byte, and bytes that are not UTF-8: caf\udce9 \udcff",
    "x" * 100_000,
]


@pytest.mark.parametrize("content", LINES_AND_SCRIPTS, ids=["lines", "scripts", "raw", "long"])
def test_texts_round_trip_unchanged(server, content):
    writer, reader = user("wr\nit€r-"), user("reader")
    with Client() as c:
        c.join(writer)
        c.join(reader)
        assert c.send_message(writer, content)
        assert contents(c.get_messages(reader))[-1] == (writer, content)
        assert contents(c.get_history())[-1] == (writer, content)


def test_a_history_of_several_thousand_messages(server):
    ann = user("many")
    n = 5000
    with Client() as c:
        c.join(ann)
        for start in range(0, n, 500):  # bounded batches in flight
            fs = [c.submit("SendMessage", {"UserID": ann, "Content": f"message {i}\nof {n}"})
                  for i in range(start, start + 500)]
            assert all(f.result(120) for f in fs)
    with Client() as other:
        history = other.get_history()
    mine = [m.content for m in history if m.user_id == ann]
    assert mine == [f"message {i}\nof {n}" for i in range(n)]
    assert all(m.timestamp is not None for m in history)


def test_descriptors_are_read_once_per_connection(server):
    ann = user("desc")
    for _ in range(2):  # and again on a second connection
        with Client() as c:
            received = c.session.decoder.descriptors_received
            c.join(ann)
            first = list(received)
            assert len(first) == len(set(first)) == 4  # Response, list, Message, Time
            c.get_history()
            c.get_messages(ann)
            c.send_message(ann, "x")
            assert received == first  # nothing described again
            with pytest.raises(CallError):
                c.get_messages(user("ghost"))
            with pytest.raises(CallError):
                c.get_messages(user("ghost"))
            assert len(received) == 5 and len(set(received)) == 5  # plus the empty record
            c.leave(ann)


def test_the_server_skips_fields_it_does_not_know(server):
    """A message record with extra fields of every kind, in its own order, is read by name."""
    from test_wire import EVERYTHING, EVERYTHING_VALUE

    ann = user("extra")
    value = {**EVERYTHING_VALUE, "UserID": ann, "Content": "known fields only"}
    with Client() as c:
        c.join(ann)
        assert c.call("SendMessage", value, arg_type=EVERYTHING) is True
        last = c.get_history()[-1]
        assert (last.user_id, last.content) == (ann, "known fields only")
        # The server stored its own clock, not the client's timestamp.
        assert last.timestamp.year != 2001


def test_the_guides_extra_fields_example_is_read_by_the_server(server, guide):
    with Client() as c:
        c.join("ann")
    session = Session()
    with socket.create_connection(("127.0.0.1", 8080)) as sock:
        header = session.encoder.message(
            REQUEST, {"ServiceMethod": "ChatServer.SendMessage", "Seq": 1})
        sock.sendall(header + guide.blocks["extra-fields"])
        answers = []
        while not answers:
            data = sock.recv(65536)
            assert data, "the server closed the connection"
            answers += session.feed(data)
    assert answers[0].error is None and answers[0].result is True
    with Client() as c:
        assert contents(c.get_history())[-1] == ("ann", "hi")


def test_asyncio_client(server):
    async def main():
        ann, bob = user("aio"), user("aio")
        async with await AsyncClient.connect() as c:
            assert (await c.join(ann))[-1].content == f"User [{ann}] joined"
            await c.join(bob)
            sends = [c.send_message(ann, f"a{i}") for i in range(200)]
            assert await asyncio.gather(*sends) == [True] * 200
            got = await c.get_messages(bob)
            assert [m.content for m in got] == [f"a{i}" for i in range(100)]  # at most 100
            with pytest.raises(CallError, match="client nobody-aio not found"):
                await c.get_messages("nobody-aio")
            results = await asyncio.gather(
                c.get_history(), c.leave(bob), c.call("X.Y", ""), return_exceptions=True)
            assert isinstance(results[0], list) and results[1] is True
            assert isinstance(results[2], CallError)
            assert results[2].text == "rpc: can't find service X.Y"
    asyncio.run(main())


# --- A lost connection ---


def test_a_connection_to_nothing_fails_clearly():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # bound, never listening: nothing accepts
        with pytest.raises(ConnectionLost, match=f"cannot connect to 127.0.0.1:{port}"):
            Client("127.0.0.1", port)


class OneShotPeer:
    """A listener on an ephemeral port that accepts one connection, reads what comes, then
    sends `reply` and closes."""

    def __init__(self, reply: bytes = b""):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.reply = reply
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        conn, _ = self.sock.accept()
        with conn:
            conn.recv(65536)
            conn.sendall(self.reply)

    def close(self):
        self.thread.join(60)
        self.sock.close()


@pytest.mark.parametrize("reply,error,text", [
    (b"", ConnectionLost, "the server closed the connection"),
    (bytes.fromhex("03 FF 82 00"), ProtocolError, "type 65 was never described"),
], ids=["closed", "unreadable"])
def test_calls_in_flight_fail_when_the_connection_ends(reply, error, text):
    peer = OneShotPeer(reply)
    try:
        c = Client("127.0.0.1", peer.port)
        with pytest.raises(error, match=text):
            c.join("ann")
        with pytest.raises(error, match=text):  # and so does every later call
            c.get_history()
        c.close()
    finally:
        peer.close()


def test_a_stopped_server_ends_the_connection(fresh_server):
    c = Client()
    c.join(user("stop"))
    fresh_server.stop()
    with pytest.raises(ConnectionLost):
        c.get_history()
    c.close()

    async def main():
        with pytest.raises(ConnectionLost, match="cannot connect"):
            await AsyncClient.connect("127.0.0.1", 8080)
    asyncio.run(main())
