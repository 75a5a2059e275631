// RoomServer: the chat room served in-process on a loopback port chosen by the system, for
// end-to-end tests over real TCP, here and in client/: the room's calls go through the same
// connection server, event loops and service table as in the server. The destructor stops it.
//
// Example:
//   chat::testing::RoomServer server;
//   rpc::testing::RawClient c(server.port());
#ifndef SERVER_TESTING_ROOM_SERVER_H_
#define SERVER_TESTING_ROOM_SERVER_H_

#include <cstdint>
#include <string>

#include "chat/rpc/connection_server.h"
#include "chat/rpc/service_registry.h"
#include "chat/rpc/testing/test_server.h"
#include "chat/server/chat_room.h"

namespace chat::testing {

class RoomServer {
 public:
  // Serves on 127.0.0.1, or on `address` ("::1"). The connection log lines and the room's go to
  // log_capture() unless `options.log` says otherwise. With `use_ring` false the loops have no
  // io_uring ring, as where the kernel refuses one.
  explicit RoomServer(rpc::ConnectionOptions options = {}, const std::string& address = "127.0.0.1",
                      bool use_ring = true);
  RoomServer(const RoomServer&) = delete;
  RoomServer& operator=(const RoomServer&) = delete;

  uint16_t port() const { return server_.port(); }
  ChatServer& room() { return room_; }
  rpc::testing::LogCapture& log_capture() { return log_; }
  // The number of calls that the service table has dispatched to `service_method`.
  uint64_t CallCount(const std::string& service_method) const {
    return server_.CallCount(service_method);
  }

 private:
  static rpc::ConnectionOptions WithLog(rpc::ConnectionOptions options, rpc::Log* log) {
    if (options.log == nullptr) options.log = log;
    return options;
  }

  rpc::testing::LogCapture log_;
  ChatServer room_;
  rpc::ServiceRegistry registry_;
  [[maybe_unused]] bool added_ = registry_.AddService(&room_).ok();  // before the server starts
  rpc::testing::TestServer server_;
};

}  // namespace chat::testing

#endif  // SERVER_TESTING_ROOM_SERVER_H_
