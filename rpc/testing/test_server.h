// TestServer: the chat room served in-process on a loopback port chosen by the system, for
// end-to-end tests over real TCP: one thread accepts, and connections go in turn to two event
// loops, each run by a thread of its own, as in the server. The destructor stops it.
//
// Example:
//   rpc::testing::TestServer server;
//   RawClient c(server.port());
#ifndef RPC_TESTING_TEST_SERVER_H_
#define RPC_TESTING_TEST_SERVER_H_

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/connection_server.h"
#include "rpc/event_loop.h"
#include "rpc/log.h"
#include "rpc/service_registry.h"
#include "server/chat_room.h"

namespace rpc::testing {

// A Log whose lines go to an anonymous file and can be read back whole.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Log& log() { return *log_; }
  // Every line written so far.
  std::string Text() const;
  // The messages of the lines written so far, without their date and time.
  std::vector<std::string> Messages() const;

 private:
  int fd_;
  std::unique_ptr<Log> log_;
};

class TestServer {
 public:
  // Serves on 127.0.0.1, or on `address` ("::1"). The connection log lines and the room's go to
  // log_capture() unless `options.log` says otherwise. With `use_ring` false the loops have no
  // io_uring ring, as where the kernel refuses one.
  explicit TestServer(ConnectionOptions options = {}, const std::string& address = "127.0.0.1",
                      bool use_ring = true);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  chat::ChatServer& room() { return room_; }
  ServiceRegistry& registry() { return registry_; }
  LogCapture& log_capture() { return log_; }
  // The number of calls that the registry has dispatched to `service_method`.
  uint64_t CallCount(const std::string& service_method) const;

 private:
  LogCapture log_;
  chat::ChatServer room_;
  ServiceRegistry registry_;
  ConnectionOptions options_;
  LoopThreads loops_;
  asio::io_context io_;  // the accepting thread's
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread accepting_;
};

}  // namespace rpc::testing

#endif  // RPC_TESTING_TEST_SERVER_H_
