// The errors of the chat client.

/** Base of every error this package raises. */
export class ChatError extends Error {
  override name = "ChatError";
}

/** The server answered a call with an error; `text` is the server's text, unchanged. */
export class CallError extends ChatError {
  override name = "CallError";
  constructor(
    readonly method: string,
    readonly text: string,
  ) {
    super(text);
  }
}

/** The connection ended, or could not be used, before the call's answer arrived. Through a
 *  gateway, `code` and `reason` are those of the WebSocket's close (1013 "chat server
 *  unavailable", 1012 "chat server closed the connection", ...). */
export class ConnectionLost extends ChatError {
  override name = "ConnectionLost";
  constructor(
    message: string,
    readonly code?: number,
    readonly reason?: string,
  ) {
    super(message);
  }
}

/** The server sent bytes this client cannot read; the connection is closed. */
export class ProtocolError extends ConnectionLost {
  override name = "ProtocolError";
}

/** A reply of a shape the method does not give (the stream itself was readable). */
export class ReplyError extends ChatError {
  override name = "ReplyError";
}
