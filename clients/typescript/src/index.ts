// The chat client for browsers and node: the stream encoding, a session, and its transports.
// connectTcp lives in ./tcp.js so that browser bundles never pull in node's net.

export * from "./errors.js";
export * from "./follower.js";
export * from "./history.js";
export * from "./session.js";
export * from "./websocket.js";
export * as wire from "./wire.js";
