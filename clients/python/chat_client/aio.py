"""An asyncio client: one connection, one reader task, any number of calls in flight."""

from __future__ import annotations

import asyncio
import time
from collections.abc import AsyncIterator
from typing import Any

from . import wire
from .client import DEFAULT_PORT
from .errors import CallError, ChatError, ConnectionLost, ProtocolError
from .follower import Event, Options, _Call, _Connect, _Core, _FollowerState, _Wait
from .protocol import Message, Session


class AsyncClient:
    """A connection to the chat server for asyncio code. Calls may run side by side (for
    example with asyncio.gather); their answers are matched by Seq."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        self._reader = reader
        self._writer = writer
        self._session = Session()
        self._pending: dict[int, asyncio.Future] = {}
        self._lost: ConnectionLost | None = None
        self._last_received = time.monotonic()
        self._task = asyncio.get_running_loop().create_task(self._read_loop())

    @classmethod
    async def connect(cls, host: str = "localhost", port: int = DEFAULT_PORT,
                      timeout: float | None = None) -> "AsyncClient":
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), timeout)
        except (OSError, asyncio.TimeoutError) as e:
            raise ConnectionLost(f"cannot connect to {host}:{port}: {e}") from e
        return cls(reader, writer)

    async def join(self, user_id: str) -> list[Message]:
        return await self.call("Join", user_id)

    async def send_message(self, user_id: str, content: str) -> bool:
        return await self.call("SendMessage", {"UserID": user_id, "Content": content})

    async def get_messages(self, user_id: str) -> list[Message]:
        return await self.call("GetMessages", user_id)

    async def leave(self, user_id: str) -> bool:
        return await self.call("Leave", user_id)

    async def get_history(self) -> list[Message]:
        return await self.call("GetHistory", "")

    async def call(self, method: str, arg: Any, arg_type: wire.Type | None = None) -> Any:
        """Sends one call and waits for its answer. Raises CallError with the server's text,
        or ConnectionLost. The arguments are those of Client.submit."""
        if self._lost is not None:
            raise self._lost
        seq, data = self._session.request(method, arg, arg_type)
        fut = asyncio.get_running_loop().create_future()
        self._pending[seq] = fut
        self._writer.write(data)  # all of the call's bytes are queued at once
        try:
            await self._writer.drain()
        except OSError as e:
            self._fail(ConnectionLost(f"connection lost while sending: {e}"))
        return await fut

    async def close(self) -> None:
        """Closes the connection; calls still in flight fail with ConnectionLost."""
        self._fail(ConnectionLost("connection closed by the client"))
        try:
            await self._task
        except asyncio.CancelledError:
            pass
        try:
            await self._writer.wait_closed()
        except OSError:
            pass

    def abort(self) -> None:
        """Closes the connection at once, without sending what is still queued (close() waits
        for it, which a server that no longer reads never lets end)."""
        self._writer.transport.abort()
        self._fail(ConnectionLost("connection closed by the client"))

    def idle_for(self) -> float:
        """Seconds since the server last sent anything (a reply is read in one go, so reading
        one does not count as silence)."""
        return time.monotonic() - self._last_received

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    @property
    def session(self) -> Session:
        return self._session

    async def _read_loop(self) -> None:
        try:
            while True:
                data = await self._reader.read(1 << 16)
                if not data:
                    raise ConnectionLost("the server closed the connection")
                answers = self._session.feed(data)
                self._last_received = time.monotonic()
                for a in answers:
                    fut = self._pending.pop(a.seq, None)
                    if fut is None:
                        raise ProtocolError(f"an answer for Seq {a.seq}, which no call has")
                    if fut.done():
                        continue  # its caller was cancelled
                    if a.error is not None:
                        fut.set_exception(a.error)
                    else:
                        fut.set_result(a.result)
                answers = a = fut = None  # a long history must not outlive its use
        except ConnectionLost as e:
            self._fail(e)
        except OSError as e:
            self._fail(ConnectionLost(f"connection lost: {e}"))

    def _fail(self, error: ConnectionLost) -> None:
        first = self._lost is None
        if first:
            self._lost = error
            self._writer.close()
            if self._task is not asyncio.current_task():
                self._task.cancel()
        pending, self._pending = self._pending, {}
        for fut in pending.values():
            if not fut.done():
                fut.set_exception(self._lost)


class AsyncFollower(_FollowerState):
    """The Follower (see chat_client.follower) for asyncio code, over an AsyncClient.

        async with AsyncFollower("ann", "localhost", 8080) as f:
            async for e in f:
                if e.kind == "message" and not e.own:
                    f.send(f"{e.message.user_id} said {e.message.content}")

    `send` is a plain method, to be called on the event loop's thread; it never waits.
    """

    def __init__(self, user_id: str, host: str = "localhost", port: int = DEFAULT_PORT,
                 **options: Any):
        self.user_id = user_id
        self.host, self.port = host, port
        self.options = Options(**options)
        self._core = _Core(user_id, self.options)
        self._client: AsyncClient | None = None
        self._closed = False
        self._woken = asyncio.Event()  # a send, or close()
        self._iterating = False

    def send(self, content: str) -> int:
        """Puts `content` in the outbox; gives its id, which its "sent" event carries."""
        oid = self._core.send(content)
        self._woken.set()
        return oid

    async def close(self, leave: bool = True, leave_timeout: float = 2.0) -> None:
        """Stops; leaves the room first when `leave` and joined (waiting at most
        `leave_timeout`). The iteration ends; no event follows."""
        if self._closed:
            return
        self._closed = self._core.closed = True
        self._woken.set()
        client, self._client = self._client, None
        if client is None:
            return
        if leave and self._core.member:
            try:
                await asyncio.wait_for(client.leave(self.user_id), leave_timeout)
            except (ChatError, asyncio.TimeoutError):
                pass
        client.abort()

    async def __aenter__(self) -> "AsyncFollower":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    def __aiter__(self) -> AsyncIterator[Event]:
        return self.events()

    async def events(self) -> AsyncIterator[Event]:
        """The events, until close(). One iteration at a time."""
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
                    answer = await self._take(step)
                except (ConnectionLost, CallError) as e:
                    error = e
        finally:
            steps.close()
            self._iterating = False

    async def _take(self, step: Any) -> Any:
        if isinstance(step, _Call):
            return await self._call(step.method, step.arg)
        if isinstance(step, _Wait):
            # Only close() cuts a back-off short; between polls, a send does too.
            loop = asyncio.get_running_loop()
            deadline = loop.time() + step.seconds
            while not self._closed and not (step.until_send and self._core.outbox):
                left = deadline - loop.time()
                if left <= 0:
                    break
                self._woken.clear()
                try:
                    await asyncio.wait_for(self._woken.wait(), left)
                except asyncio.TimeoutError:
                    break
            return None
        if isinstance(step, _Connect):
            client = await AsyncClient.connect(self.host, self.port,
                                               timeout=self.options.call_timeout)
            if self._closed:
                client.abort()
                raise ConnectionLost("the follower was closed")
            self._client = client
            return None
        client, self._client = self._client, None
        if client is not None:
            client.abort()
        return None

    async def _call(self, method: str, arg: Any) -> Any:
        client = self._client
        if client is None:
            raise ConnectionLost("the follower was closed")
        task = asyncio.ensure_future(client.call(method, arg))
        timeout = self.options.call_timeout
        loop = asyncio.get_running_loop()
        start = loop.time()
        wait = timeout
        while True:
            done, _ = await asyncio.wait({task}, timeout=wait)
            if done:
                return task.result()
            idle = min(loop.time() - start, client.idle_for())
            if idle >= timeout:
                client.abort()
                task.add_done_callback(lambda t: t.cancelled() or t.exception())
                raise ConnectionLost(f"no answer to {method} for {timeout:g} s")
            wait = timeout - idle
