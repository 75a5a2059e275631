"""An asyncio client: one connection, one reader task, any number of calls in flight."""

from __future__ import annotations

import asyncio
from typing import Any

from . import wire
from .errors import ConnectionLost, ProtocolError
from .protocol import Message, Session
from .client import DEFAULT_PORT


class AsyncClient:
    """A connection to the chat server for asyncio code. Calls may run side by side (for
    example with asyncio.gather); their answers are matched by Seq."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        self._reader = reader
        self._writer = writer
        self._session = Session()
        self._pending: dict[int, asyncio.Future] = {}
        self._lost: ConnectionLost | None = None
        self._task = asyncio.get_running_loop().create_task(self._read_loop())

    @classmethod
    async def connect(cls, host: str = "localhost", port: int = DEFAULT_PORT) -> "AsyncClient":
        try:
            reader, writer = await asyncio.open_connection(host, port)
        except OSError as e:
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
                for a in self._session.feed(data):
                    fut = self._pending.pop(a.seq, None)
                    if fut is None:
                        raise ProtocolError(f"an answer for Seq {a.seq}, which no call has")
                    if fut.done():
                        continue  # its caller was cancelled
                    if a.error is not None:
                        fut.set_exception(a.error)
                    else:
                        fut.set_result(a.result)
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
