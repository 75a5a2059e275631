"""The exceptions of the chat client."""


class ChatError(Exception):
    """Base of every error this package raises."""


class CallError(ChatError):
    """The server answered a call with an error; `text` is the server's text, unchanged."""

    def __init__(self, method: str, text: str):
        super().__init__(text)
        self.method = method
        self.text = text


class ConnectionLost(ChatError):
    """The connection ended, or could not be used, before the call's answer arrived."""


class ProtocolError(ConnectionLost):
    """The server sent bytes this client cannot read; the connection is closed."""
