/*
 * Serves a chat room on a loopback port, in this process or in a forked copy. One thread runs the
 * acceptor and hands each new socket to the next event loop. The forked variant sends its port
 * back over a pipe and then serves until killed.
 */
#include "chat/bench/local_server.h"

#include <fcntl.h>
#include <unistd.h>

#include "chat/rpc/connection_server.h"
#include "chat/server/listener.h"

namespace chat_bench {

LocalServer::LocalServer(unsigned loops)
    : quiet_(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
      room_(quiet_),
      loops_(loops, true, rpc::LoopThreads::Bulk::kOwnThreads),
      io_(1),
      acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
  (void)registry_.AddService(&room_);  // cannot fail for the one room
  acceptor_.listen(asio::socket_base::max_listen_connections);
  // Queued before the thread starts, as io_.run() returns at once when it has no work.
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

ForkedServer::ForkedServer(const std::function<void(chat::ChatServer&)>& prepare) {
  int port_pipe[2];
  if (::pipe2(port_pipe, O_CLOEXEC) != 0) return;
  child_ = process::Child::Fork([&] {
    ::close(port_pipe[0]);
    // Built after the fork, because threads do not carry over into the copy.
    LocalServer server(0);
    if (prepare) prepare(server.room());
    const uint16_t port = server.port();
    (void)::write(port_pipe[1], &port, sizeof port);
    ::close(port_pipe[1]);
    for (;;) ::pause();  // it serves on its own threads until it is killed
  });
  ::close(port_pipe[1]);
  // The copy's end closes the pipe: no port comes from one that failed.
  uint16_t port = 0;
  // Blocks until prepare is done and the port is written. The parent's write end must be closed by
  // now, or a dead copy would leave this read waiting forever.
  if (::read(port_pipe[0], &port, sizeof port) == sizeof port) port_ = port;
  ::close(port_pipe[0]);
  if (port_ == 0) child_.Kill();
}

}  // namespace chat_bench
