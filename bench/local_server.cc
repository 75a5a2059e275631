#include "bench/local_server.h"

#include <fcntl.h>

#include <asio/strand.hpp>

#include "rpc/connection_server.h"
#include "server/listener.h"

namespace chat_bench {

LocalServer::LocalServer()
    : quiet_(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
      room_(quiet_),
      io_(2),
      acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
  (void)registry_.AddService(&room_);  // cannot fail for the one room
  acceptor_.listen(asio::socket_base::max_listen_connections);
  Accept();
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

LocalServer::~LocalServer() {
  io_.stop();
  for (std::thread& t : threads_) t.join();
}

uint16_t LocalServer::port() const { return acceptor_.local_endpoint().port(); }

void LocalServer::Accept() {
  acceptor_.async_accept(asio::make_strand(io_), [this](asio::error_code ec,
                                                        asio::ip::tcp::socket s) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      chat::ConfigureConnection(s);
      rpc::ConnectionServer::Start(registry_, std::move(s));
    }
    Accept();
  });
}

}  // namespace chat_bench
