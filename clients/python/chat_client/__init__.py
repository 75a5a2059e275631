"""A client for the chat server: the stream encoding, the five calls, blocking and asyncio
connections that carry any number of calls at once, and a follower that never misses a
message."""

from .aio import AsyncClient, AsyncFollower
from .client import DEFAULT_PORT, Client
from .errors import CallError, ChatError, ConnectionLost, ProtocolError
from .follower import Event, Follower, Options
from .message_log import MessageLog
from .protocol import Message

__all__ = [
    "AsyncClient",
    "AsyncFollower",
    "CallError",
    "ChatError",
    "Client",
    "ConnectionLost",
    "DEFAULT_PORT",
    "Event",
    "Follower",
    "Message",
    "MessageLog",
    "Options",
    "ProtocolError",
]
