// The web gateway: serves the page's files and carries each browser's WebSocket at /ws over a
// TCP connection of its own to the chat server, bytes both ways, knowing nothing of what they
// mean. One thread runs every connection. The parts, as files: listener (accepts),
// http_session (files, and the upgrade), websocket_bridge (a WebSocket and its chat server
// connection), shared_state (all they share).
//
// Example:
//   gateway::Gateway gateway(options);
//   std::string error;
//   if (!gateway.Listen(&error)) { gateway::WriteLog(error); return 1; }
//   gateway.Run(/*handle_signals=*/true);   // until SIGTERM or SIGINT
#ifndef GATEWAY_GATEWAY_H_
#define GATEWAY_GATEWAY_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "chat/gateway/options.h"

namespace gateway {

// The largest WebSocket message a browser may send. A chat line, even a long paste, is far
// smaller, and message boundaries carry no meaning here, so a client with more to send splits it.
// The gateway never holds a whole message: it forwards each in pieces of at most kUpChunk bytes.
inline constexpr size_t kMaxMessage = size_t{1} << 20;
// Browser connections open at once, files and WebSockets together. A WebSocket costs two
// descriptors and a few kB here and on the server; 4,096 stays well inside the unit's 65,536
// descriptors and a small machine's memory, and far above one room's readers.
inline constexpr size_t kMaxConnections = 4096;
// A WebSocket with no bytes either way for this long is closed with 1001 "idle". An open page
// polls once a second; a hidden tab's timers may be held back to once a minute, so five
// minutes leaves room for that and still frees what a vanished browser held.
inline constexpr std::chrono::seconds kIdleTimeout{300};
// An HTTP connection waiting for its next request, or a request's header, for this long is
// closed: browsers reuse a connection for the page's few files within seconds.
inline constexpr std::chrono::seconds kHttpIdleTimeout{30};
// A new connection must have sent its first whole request header within this: a browser sends
// it at once, and keeps a connection it opened ahead of need for about as long.
inline constexpr std::chrono::seconds kFirstRequestTimeout{10};
// The WebSocket opening and closing handshakes, and the connection to the chat server, must
// finish within this.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// The most bytes read at once from either side: what one direction of a connection holds at
// most. Browser to server, the piece starts small, since a page's calls are a few dozen bytes
// and an idle WebSocket always has a read waiting; it grows while reads fill it and shrinks
// again after a small one. Server to browser, it exists only while bytes are on their way.
inline constexpr size_t kUpFirstChunk = 256;
inline constexpr size_t kUpChunk = 16384;
inline constexpr size_t kDownChunk = 16384;

struct Limits {
  size_t max_message = kMaxMessage;
  size_t max_connections = kMaxConnections;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds http_idle_timeout = kHttpIdleTimeout;
  std::chrono::milliseconds first_request_timeout = kFirstRequestTimeout;
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
};

// Takes one log message (without the date and time).
using LogSink = std::function<void(std::string_view)>;

class Gateway {
 public:
  // `options.web_root` must be set (main fills in the installed folder). Log messages go to
  // `log`, standard error when empty.
  explicit Gateway(Options options, Limits limits = {}, LogSink log = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Resolves the chat server's address and starts listening; logs "Web gateway started on ..."
  // with the port bound. False, with `*error` set, when either fails.
  bool Listen(std::string* error);
  // The port bound by Listen.
  uint16_t port() const;

  // Serves on the calling thread until Stop (or, with `handle_signals`, SIGTERM or SIGINT) has
  // closed every connection.
  void Run(bool handle_signals);
  // From any thread: stops accepting, closes every WebSocket with 1001 "gateway stopping" and
  // every other connection at once. Run returns when they are gone.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gateway

#endif  // GATEWAY_GATEWAY_H_
