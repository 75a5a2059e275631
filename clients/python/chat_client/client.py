"""A blocking client: one socket, one reader thread, any number of calls in flight."""

from __future__ import annotations

import socket
import threading
import time
from concurrent.futures import Future
from typing import Any

from . import wire
from .errors import ConnectionLost, ProtocolError
from .protocol import Message, Session

DEFAULT_PORT = 8080


class Client:
    """A connection to the chat server.

    Each method sends its call and waits for the answer; `submit` sends a call and returns a
    Future at once, so that many calls can be in flight. Answers are matched to calls by Seq
    and may arrive in any order. Safe to use from several threads.
    """

    def __init__(self, host: str = "localhost", port: int = DEFAULT_PORT,
                 connect_timeout: float | None = 10.0):
        try:
            self._sock = socket.create_connection((host, port), timeout=connect_timeout)
        except OSError as e:
            raise ConnectionLost(f"cannot connect to {host}:{port}: {e}") from e
        self._sock.settimeout(None)
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._session = Session()
        self._send_lock = threading.Lock()  # one call's bytes go out together
        self._state_lock = threading.Lock()  # guards _pending and _lost
        self._pending: dict[int, Future] = {}
        self._lost: ConnectionLost | None = None
        # When bytes last came, and whether a reply is being read: see idle_for().
        self._last_received = time.monotonic()
        self._reading = False
        self._reader = threading.Thread(target=self._read_loop, name="chat-client-reader",
                                        daemon=True)
        self._reader.start()

    # --- The five calls ---

    def join(self, user_id: str) -> list[Message]:
        """Joins the room; returns the whole history."""
        return self.call("Join", user_id)

    def send_message(self, user_id: str, content: str) -> bool:
        return self.call("SendMessage", {"UserID": user_id, "Content": content})

    def get_messages(self, user_id: str) -> list[Message]:
        """The messages offered to the member since its last call (at most 100)."""
        return self.call("GetMessages", user_id)

    def leave(self, user_id: str) -> bool:
        return self.call("Leave", user_id)

    def get_history(self) -> list[Message]:
        return self.call("GetHistory", "")

    # --- Calls in general ---

    def call(self, method: str, arg: Any, timeout: float | None = None,
             arg_type: wire.Type | None = None) -> Any:
        """Sends one call and waits for its answer. Raises CallError with the server's text,
        or ConnectionLost. See `submit` for the arguments."""
        return self.submit(method, arg, arg_type).result(timeout)

    def submit(self, method: str, arg: Any, arg_type: wire.Type | None = None) -> Future:
        """Sends one call without waiting; the Future gets the answer or the error.

        `method` is "Join", "SendMessage", "GetMessages", "Leave" or "GetHistory", or any full
        name, sent as it is. `arg_type` writes the argument as another type than the method's.
        """
        fut: Future = Future()
        with self._send_lock:
            with self._state_lock:
                if self._lost is not None:
                    raise self._lost
                seq, data = self._session.request(method, arg, arg_type)
                self._pending[seq] = fut
            try:
                self._sock.sendall(data)
            except OSError as e:
                self._fail(ConnectionLost(f"connection lost while sending: {e}"))
        return fut

    def close(self) -> None:
        """Closes the connection; calls still in flight fail with ConnectionLost."""
        self._fail(ConnectionLost("connection closed by the client"))
        if self._reader is not threading.current_thread():
            self._reader.join()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def idle_for(self) -> float:
        """Seconds since the server last sent anything; 0 while a reply is being read (a long
        history takes a while to read, and the server is not silent meanwhile)."""
        if self._reading:
            return 0.0
        return time.monotonic() - self._last_received

    @property
    def session(self) -> Session:
        return self._session

    # --- Inside ---

    def _read_loop(self) -> None:
        try:
            while True:
                data = self._sock.recv(1 << 16)
                if not data:
                    raise ConnectionLost("the server closed the connection")
                self._reading = True
                try:
                    answers = self._session.feed(data)
                finally:
                    self._last_received = time.monotonic()
                    self._reading = False
                for a in answers:
                    with self._state_lock:
                        fut = self._pending.pop(a.seq, None)
                    if fut is None:
                        raise ProtocolError(f"an answer for Seq {a.seq}, which no call has")
                    if not fut.set_running_or_notify_cancel():
                        continue  # its caller cancelled it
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
        with self._state_lock:
            first = self._lost is None
            if first:
                self._lost = error
            pending, self._pending = self._pending, {}
        if first:
            try:
                self._sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._sock.close()
        for fut in pending.values():
            if fut.set_running_or_notify_cancel():
                fut.set_exception(self._lost)
