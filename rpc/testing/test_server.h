// TestServer: a service table served in-process on a loopback port chosen by the system, for
// end-to-end tests over real TCP: one thread accepts, and connections go in turn to two event
// loops, each run by a thread of its own, as in the server. The destructor stops it. Unless it is
// given a table, it serves EchoService, the RPC tests' own small service.
//
// Example:
//   rpc::testing::TestServer server;
//   RawClient c(server.port());
//   c.Send(RequestBytes().Add("Echo.Say", 1, std::string("hi")).Take());
#ifndef RPC_TESTING_TEST_SERVER_H_
#define RPC_TESTING_TEST_SERVER_H_

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chat/base/status.h"
#include "chat/rpc/connection_server.h"
#include "chat/rpc/event_loop.h"
#include "chat/rpc/log.h"
#include "chat/rpc/service_registry.h"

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

// Service "Echo": Say answers with its argument, Pad with as many bytes "x" as its argument
// says, and Fail fails with its argument as the error text (an empty one counts as success and
// answers false).
class EchoService {
 public:
  static constexpr std::string_view kServiceName = "Echo";
  static std::vector<MethodDef<EchoService>> Methods();

  base::Status Say(const std::string& text, std::string* reply);
  base::Status Pad(const int64_t& size, std::string* reply);
  base::Status Fail(const std::string& text, bool* reply);
};

class TestServer {
 public:
  // Serves `registry` (null: one holding only EchoService), which must outlive the server, on
  // 127.0.0.1, or on `address` ("::1"). The connection log lines go to log_capture() unless
  // `options.log` says otherwise. With `use_ring` false the loops have no io_uring ring, as where
  // the kernel refuses one.
  explicit TestServer(const ServiceRegistry* registry = nullptr, ConnectionOptions options = {},
                      const std::string& address = "127.0.0.1", bool use_ring = true);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  LogCapture& log_capture() { return log_; }
  // The number of calls that the registry has dispatched to `service_method`.
  uint64_t CallCount(const std::string& service_method) const;

 private:
  LogCapture log_;
  EchoService echo_;
  ServiceRegistry echo_registry_;
  const ServiceRegistry& registry_;
  ConnectionOptions options_;
  LoopThreads loops_;
  asio::io_context io_;  // the accepting thread's
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread accepting_;
};

}  // namespace rpc::testing

#endif  // RPC_TESTING_TEST_SERVER_H_
