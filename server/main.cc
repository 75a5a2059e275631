// chat-server: the chat room on TCP port 8080. No options; runs until the system ends it.
#include <signal.h>
#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <cstdlib>

#include "chat/rpc/connection_server.h"
#include "chat/rpc/event_loop.h"
#include "chat/rpc/log.h"
#include "chat/rpc/service_registry.h"
#include "chat/server/chat_room.h"
#include "chat/server/listener.h"

namespace {

constexpr uint16_t kPort = 8080;

// Every connection holds a descriptor, so allow as many as the hard limit lets us.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
  // A log write to a standard error whose reader has gone must fail and be ignored, not end
  // the process; sockets are written without the signal already.
  ::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();
  rpc::Log& log = rpc::ProcessLog();

  chat::ChatServer room(log);
  rpc::ServiceRegistry registry;
  (void)registry.AddService(&room);  // cannot fail for the one room

  // One event loop per core, each run by a thread of its own; a connection belongs to one loop
  // for its whole life, so its path takes no lock and wakes no other thread. The main thread
  // accepts and hands connections to the loops in turn. Long replies (a whole history) leave
  // from a thread beside each loop, so that they do not hold up the loop's small calls.
  rpc::LoopThreads loops(0, true, rpc::LoopThreads::Bulk::kOwnThreads);
  asio::io_context io(1);
  chat::Listener listener(io, log);
  if (base::Status s = listener.Listen(kPort); !s.ok()) {
    log.Write("Listen error:" + s.text());
    std::exit(1);
  }
  log.Write("Chat server started on :8080");
  listener.Start([&](asio::ip::tcp::socket socket) {
    rpc::ConnectionServer::Adopt(loops.Next(), registry, std::move(socket));
  });
  io.run();  // never returns: the accept loop always waits for the next connection
  return 0;
}
