#include "chat/gateway/listener.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string_view>

#include "chat/gateway/http_session.h"

namespace gateway {
namespace {

// Between two refused connections' log lines, at least this long: a flood writes one line a
// minute with the count.
constexpr std::chrono::seconds kRefusalLogInterval{60};

}  // namespace

bool Listener::Listen(std::string* error) {
  const Options& o = gw_.options;
  error_code ec;
  std::string asked =
      o.listen_host.find(':') != std::string::npos ? "[" + o.listen_host + "]" : o.listen_host;
  asked += ':';  // in two steps: g++ 12 warns falsely on ":" + string
  asked += std::to_string(o.listen_port);
  auto fail = [&](std::string_view call) {
    *error = "Listen error: listen tcp " + asked + ": " + std::string(call) + ": " +
             Lowered(ec.message());
    acceptors_.clear();
    return false;
  };
  tcp::endpoint endpoint;
  tcp::acceptor acceptor(gw_.io);
  if (o.listen_host.empty()) {
    // Every address: one IPv6 socket that takes IPv4 too, or IPv4 alone without IPv6.
    endpoint = tcp::endpoint(tcp::v6(), o.listen_port);
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
      error_code ignored;
      acceptor.set_option(net::ip::v6_only(false), ignored);
    } else {
      endpoint = tcp::endpoint(tcp::v4(), o.listen_port);
      acceptor.open(tcp::v4(), ec);
    }
  } else {
    net::ip::address address = net::ip::make_address(o.listen_host, ec);
    if (ec) return fail("address");
    endpoint = tcp::endpoint(address, o.listen_port);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket");
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  port_ = acceptor.local_endpoint(ec).port();
  acceptors_.push_back(std::move(acceptor));
  std::string bound = o.listen_host.empty() ? "" : asked.substr(0, asked.rfind(':'));
  gw_.Log("Web gateway started on " + bound + ":" + std::to_string(port_));
  return true;
}

void Listener::Start() {
  for (tcp::acceptor& a : acceptors_) Accept(a);
}

void Listener::Close() {
  error_code ignored;
  for (tcp::acceptor& a : acceptors_) a.close(ignored);
}

void Listener::Accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([this, &acceptor](error_code ec, tcp::socket socket) {
    if (gw_.stopping) return;
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      // Out of descriptors or memory: wait a little instead of spinning on the error.
      auto pause = std::make_shared<net::steady_timer>(gw_.io, std::chrono::milliseconds(100));
      pause->async_wait([this, &acceptor, pause](error_code) {
        if (!gw_.stopping) Accept(acceptor);
      });
      return;
    }
    Admit(std::move(socket));
    Accept(acceptor);
  });
}

// A full gateway, or a full address, first takes the place of its oldest silent connection;
// only when every connection has talked is the newcomer refused.
void Listener::Admit(tcp::socket socket) {
  error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  net::ip::address address = Unmapped(peer.address());
  auto from_address = gw_.per_address.find(address);
  if (from_address != gw_.per_address.end() &&
      from_address->second >= gw_.options.max_per_address) {
    if (!EvictSilent(&address)) return Refuse(std::move(socket), Refusal::kAddress, address);
  } else if (gw_.connections >= gw_.limits.max_connections) {
    if (!EvictSilent(nullptr)) return Refuse(std::move(socket), Refusal::kFull, address);
  }
  socket.set_option(tcp::no_delay(true), ec);
  ++gw_.metrics.connections_total;
  std::make_shared<HttpSession>(gw_, Slot(gw_, address), std::move(socket), HostPort(peer))
      ->Start();
}

bool Listener::EvictSilent(const net::ip::address* address) {
  for (HttpSession* session : gw_.silent) {
    if (address == nullptr || session->address() == *address) {
      session->Evict();
      return true;
    }
  }
  return false;
}

// Over a limit: a short answer the browser can show, written without waiting, and the end.
void Listener::Refuse(tcp::socket socket, Refusal why, const net::ip::address& address) {
  static constexpr std::string_view kFull =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 29\r\nConnection: close\r\nRetry-After: 10\r\n\r\n"
      "too many browsers connected\r\n";
  static constexpr std::string_view kAddressFull =
      "HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 39\r\nConnection: close\r\nRetry-After: 10\r\n\r\n"
      "too many connections from your address\n";
  std::string_view answer = why == Refusal::kFull ? kFull : kAddressFull;
  error_code ec;
  socket.non_blocking(true, ec);
  // The request read first, where it has come, so that closing sends no reset that could
  // overtake the answer.
  char drain[4096];
  socket.read_some(net::buffer(drain), ec);
  socket.write_some(net::buffer(answer.data(), answer.size()), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
  gw_.metrics.Refused(why);
  size_t i = why == Refusal::kFull ? 0 : 1;
  ++refused_[i];
  Clock::time_point now = Clock::now();
  if (now - last_refusal_log_[i] >= kRefusalLogInterval) {
    if (why == Refusal::kFull) {
      gw_.Log("Refused " + std::to_string(refused_[i]) + " browser connection(s): " +
              std::to_string(gw_.limits.max_connections) + " connections open");
    } else {
      gw_.Log("Refused " + std::to_string(refused_[i]) +
              " browser connection(s): " + std::to_string(gw_.options.max_per_address) +
              " connections open from " + address.to_string());
    }
    refused_[i] = 0;
    last_refusal_log_[i] = now;
  }
}

}  // namespace gateway
