// LocalServer: the chat room served in this process on a free loopback port, for chat-bench -p 0
// and its smoke test. One thread accepts, two event loops serve (or as many as asked; 0: one per
// core); the room's log lines are dropped. The destructor stops it.
//
// ForkedServer: a LocalServer in a forked copy of this process, for the benchmarks that measure
// the server's memory apart from their own. It is killed by its pid when it goes.
//
// Example:
//   LocalServer server;
//   ... connect to 127.0.0.1:server.port() ...
//   ForkedServer forked([](chat::ChatServer& room) { ... fill the room ... });
//   ... process::ResidentKiB(forked.pid()) ...
#ifndef BENCH_LOCAL_SERVER_H_
#define BENCH_LOCAL_SERVER_H_

// Asio first, before any standard header: how it allocates depends on what was included before
// it, and the libraries linked here include it first too.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <thread>

#include "chat/process/child.h"
#include "chat/rpc/event_loop.h"
#include "chat/rpc/log.h"
#include "chat/rpc/service_registry.h"
#include "chat/server/chat_room.h"

namespace chat_bench {

class LocalServer {
 public:
  explicit LocalServer(unsigned loops = 2);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  uint16_t port() const;
  chat::ChatServer& room() { return room_; }

 private:
  void Accept();

  rpc::Log quiet_;
  chat::ChatServer room_;
  rpc::ServiceRegistry registry_;
  rpc::LoopThreads loops_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread accepting_;
};

class ForkedServer {
 public:
  // `prepare` runs in the copy on its room before it takes connections. Serves with one event
  // loop per core.
  explicit ForkedServer(const std::function<void(chat::ChatServer&)>& prepare = {});

  // False when the copy did not start or did not report its port.
  bool started() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  int pid() const { return child_.pid(); }

 private:
  process::Child child_;
  uint16_t port_ = 0;
};

}  // namespace chat_bench

#endif  // BENCH_LOCAL_SERVER_H_
