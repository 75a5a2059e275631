#include "bench/local_server.h"

#include <fcntl.h>

#include "rpc/connection_server.h"
#include "server/listener.h"

namespace chat_bench {

LocalServer::LocalServer()
    : quiet_(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
      room_(quiet_),
      io_(1),
      acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
  (void)registry_.AddService(&room_);  // cannot fail for the one room
  acceptor_.listen(asio::socket_base::max_listen_connections);
  Accept();
  accepting_ = std::thread([this] { io_.run(); });
}

LocalServer::~LocalServer() {
  io_.stop();
  accepting_.join();
}

uint16_t LocalServer::port() const { return acceptor_.local_endpoint().port(); }

void LocalServer::Accept() {
  acceptor_.async_accept([this](asio::error_code ec, asio::ip::tcp::socket s) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      chat::ConfigureConnection(s);
      rpc::ConnectionServer::Adopt(loops_.Next(), registry_, std::move(s));
    }
    Accept();
  });
}

}  // namespace chat_bench
