#include "chat/server/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <memory>
#include <utility>

namespace chat {
namespace {

using asio::ip::tcp;

// Keep-alive timing of accepted connections, in seconds and probes.
constexpr int kKeepAliveIdle = 15;
constexpr int kKeepAliveInterval = 15;
constexpr int kKeepAliveCount = 9;

void SetTcpOption(tcp::socket& socket, int name, int value) {
  // A refusal leaves the system's own value in force.
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, name, &value, sizeof value);
}

}  // namespace

std::chrono::milliseconds AcceptBackoff::Next(const asio::error_code& ec) {
  if (!ec) {
    pause_ = std::chrono::milliseconds(0);
    return pause_;
  }
  if (ec.category() != asio::system_category()) return std::chrono::milliseconds(0);
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      pause_ = pause_.count() == 0 ? kFirstPause : std::min(2 * pause_, kMaxPause);
      return pause_;
    default:
      return std::chrono::milliseconds(0);
  }
}

std::string NetErrorText(std::string_view op, std::string_view address, std::string_view call,
                         const asio::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string out;
  out.append(op).append(" tcp ").append(address).append(": ").append(call).append(": ");
  out.append(text);
  return out;
}

std::string HostPort(const tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

void ConfigureConnection(tcp::socket& socket) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#ifdef TCP_KEEPIDLE
  SetTcpOption(socket, TCP_KEEPIDLE, kKeepAliveIdle);
#endif
#ifdef TCP_KEEPINTVL
  SetTcpOption(socket, TCP_KEEPINTVL, kKeepAliveInterval);
#endif
#ifdef TCP_KEEPCNT
  SetTcpOption(socket, TCP_KEEPCNT, kKeepAliveCount);
#endif
}

Listener::Listener(asio::io_context& io, rpc::Log& log) : io_(io), log_(log), acceptor_(io) {}

base::Status Listener::Listen(uint16_t port) {
  std::string asked = ":";  // built in two steps: g++ 12 warns falsely on ":" + string
  asked += std::to_string(port);
  auto fail = [&](std::string_view call, const asio::error_code& ec) {
    asio::error_code ignored;
    acceptor_.close(ignored);
    return base::Status::Error(NetErrorText("listen", asked, call, ec));
  };
  asio::error_code ec;
  // Opened, bound and listened by hand, with the two options wanted and no other.
  tcp::endpoint endpoint(tcp::v6(), port);
  acceptor_.open(tcp::v6(), ec);
  if (!ec) {
    asio::error_code ignored;  // without it the socket still serves IPv6 clients
    acceptor_.set_option(asio::ip::v6_only(false), ignored);
  } else {
    // No IPv6 on this system: the IPv4 wildcard.
    endpoint = tcp::endpoint(tcp::v4(), port);
    ec.clear();
    acceptor_.open(tcp::v4(), ec);
  }
  if (ec) return fail("socket", ec);
  {
    // The server closes connections itself, which leaves them waiting out their last minute
    // on this port; a restart must still bind. A live listener still keeps the port its own.
    asio::error_code ignored;
    acceptor_.set_option(asio::socket_base::reuse_address(true), ignored);
  }
  acceptor_.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  tcp::endpoint bound = acceptor_.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  port_ = bound.port();
  address_ = HostPort(bound);
  return {};
}

void Listener::Start(ConnectionHandler handler) {
  asio::co_spawn(io_, AcceptLoop(std::move(handler)), asio::detached);
}

asio::awaitable<void> Listener::AcceptLoop(ConnectionHandler handler) {
  AcceptBackoff backoff;
  for (;;) {
    asio::error_code ec;
    // Each connection gets a strand of its own, so that its tasks never run at the same time on
    // the io_context's several threads.
    tcp::socket socket = co_await acceptor_.async_accept(
        asio::make_strand(io_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;  // the listener is going away
    if (ec == asio::error::connection_aborted) continue;  // the peer gave up while queued
    const std::chrono::milliseconds pause = backoff.Next(ec);
    if (ec) {
      log_.Write("Accept error: " + NetErrorText("accept", address_, "accept", ec));
      if (pause.count() > 0) {
        asio::steady_timer timer(io_, pause);
        asio::error_code ignored;  // cancelled only when the listener goes away
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      continue;
    }
    ConfigureConnection(socket);
    handler(std::move(socket));
  }
}

}  // namespace chat
