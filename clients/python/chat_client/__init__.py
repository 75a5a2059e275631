"""A client for the chat server: the stream encoding, the five calls, and blocking and asyncio
connections that carry any number of calls at once."""

from .aio import AsyncClient
from .client import DEFAULT_PORT, Client
from .errors import CallError, ChatError, ConnectionLost, ProtocolError
from .protocol import Message

__all__ = [
    "AsyncClient",
    "CallError",
    "ChatError",
    "Client",
    "ConnectionLost",
    "DEFAULT_PORT",
    "Message",
    "ProtocolError",
]
