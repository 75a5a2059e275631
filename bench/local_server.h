// LocalServer: the chat room served in this process on a free loopback port, for chat-bench -p 0
// and its smoke test. One thread accepts, two event loops serve; the room's log lines are
// dropped. The destructor stops it.
//
// Example:
//   LocalServer server;
//   ... connect to 127.0.0.1:server.port() ...
#ifndef BENCH_LOCAL_SERVER_H_
#define BENCH_LOCAL_SERVER_H_

// Asio first, before any standard header: how it allocates depends on what was included before
// it, and the libraries linked here include it first too.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <thread>

#include "rpc/event_loop.h"
#include "rpc/log.h"
#include "rpc/service_registry.h"
#include "server/chat_room.h"

namespace chat_bench {

class LocalServer {
 public:
  LocalServer();
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  uint16_t port() const;

 private:
  void Accept();

  rpc::Log quiet_;
  chat::ChatServer room_;
  rpc::ServiceRegistry registry_;
  rpc::LoopThreads loops_{2};
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread accepting_;
};

}  // namespace chat_bench

#endif  // BENCH_LOCAL_SERVER_H_
