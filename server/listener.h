// Listener: the server's one listening TCP socket and its accept loop.
//
// Listen opens a dual-stack socket on the wildcard address (an IPv6 socket that also takes IPv4
// clients; a plain IPv4 socket where the system has no IPv6), binds it and listens with the
// largest backlog the system allows. The address is marked for reuse, so that a restart binds
// while connections the server closed wait out their last minute; a port that another program
// listens on is still reported. No other option is set. Start runs the accept loop
// on the io_context for ever; each accepted connection gets no-delay and keep-alive (15 s idle,
// 15 s between probes, 9 probes) and a strand of its own, and is handed to the handler. An
// accept that fails for want of
// descriptors or memory is retried after a growing pause (see AcceptBackoff), so that a lasting
// shortage neither spins nor floods the log.
//
// Example:
//   asio::io_context io;
//   chat::Listener listener(io);
//   if (base::Status s = listener.Listen(8080); !s.ok()) { ... s.text() ... }
//   listener.Start([&](asio::ip::tcp::socket socket) { /* serve it */ });
//   io.run();
#ifndef SERVER_LISTENER_H_
#define SERVER_LISTENER_H_

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/base/status.h"
#include "chat/rpc/log.h"

namespace chat {

// Takes over one accepted connection; must return without waiting for it. The socket's
// executor is a strand of its own.
using ConnectionHandler = std::function<void(asio::ip::tcp::socket)>;

class Listener {
 public:
  // `io` and `log` (which gets the "Accept error: " lines) must outlive the listener.
  explicit Listener(asio::io_context& io, rpc::Log& log = rpc::ProcessLog());
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens, binds and listens on the wildcard address and `port` (0: a free port the system
  // picks). Fails with a text such as "listen tcp :8080: bind: address already in use".
  base::Status Listen(uint16_t port);

  // The bound port, and the bound address in host:port form ("[::]:8080"). REQUIRES: Listen
  // succeeded.
  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }

  // Runs the accept loop on the io_context: it never ends by itself. Each failed accept is
  // logged, "Accept error: " and the error text, and retried at once, or after AcceptBackoff's
  // pause when descriptors or memory ran out. REQUIRES: Listen succeeded; the io_context is
  // stopped before the listener is destroyed.
  void Start(ConnectionHandler handler);

 private:
  asio::awaitable<void> AcceptLoop(ConnectionHandler handler);

  asio::io_context& io_;
  rpc::Log& log_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::string address_;
};

// The pause before the next accept. Accepting again at once after running out of descriptors
// or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) can only fail again while the shortage lasts, in
// a loop that takes a core and writes a log line each time; so such a failure pauses 5 ms,
// each further one twice as long up to half a second (so that clients waiting in the backlog
// are served within that once descriptors come free), and a successful accept ends the pauses.
// Other failures do not pause.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{5};
  static constexpr std::chrono::milliseconds kMaxPause{500};

  // Takes the outcome of one accept (empty: success) and gives the pause before the next.
  std::chrono::milliseconds Next(const asio::error_code& ec);

 private:
  std::chrono::milliseconds pause_{0};  // the last pause of the current shortage
};

// "<op> tcp <address>: <call>: <system text>", the system's text starting in lower case:
// NetErrorText("listen", ":8080", "bind", EADDRINUSE) is
// "listen tcp :8080: bind: address already in use".
std::string NetErrorText(std::string_view op, std::string_view address, std::string_view call,
                         const asio::error_code& ec);

// "host:port", an IPv6 host in square brackets: "[::]:8080", "127.0.0.1:80".
std::string HostPort(const asio::ip::tcp::endpoint& endpoint);

// Sets no-delay and keep-alive (15 s, 15 s, 9 probes) on an accepted connection; a setting the
// system refuses is skipped.
void ConfigureConnection(asio::ip::tcp::socket& socket);

}  // namespace chat

#endif  // SERVER_LISTENER_H_
