// chat-server: the chat room on TCP port 8080. No options; runs until the system ends it.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "rpc/connection_server.h"
#include "rpc/log.h"
#include "rpc/service_registry.h"
#include "server/chat_room.h"
#include "server/listener.h"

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

  // One event loop per core, each an io_context run by a thread of its own; a connection belongs
  // to one loop for its whole life, so its path takes no lock and wakes no other thread.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::io_context*> loop_list;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    loop_list.push_back(loops.back().get());
    keep_running.push_back(asio::make_work_guard(*loops.back()));
  }
  asio::io_context& io = *loops[0];
  chat::Listener listener(io, log);
  listener.SpreadOver(loop_list);
  if (stream::Status s = listener.Listen(kPort); !s.ok()) {
    log.Write("Listen error:" + s.text());
    std::exit(1);
  }
  log.Write("Chat server started on :8080");

  listener.Start([&registry](asio::ip::tcp::socket socket) {
    // Started on its own loop's thread.
    asio::any_io_executor loop = socket.get_executor();
    asio::post(loop, [&registry, socket = std::move(socket)]() mutable {
      rpc::ConnectionOptions options;
      options.one_thread = true;
      rpc::ConnectionServer::Start(registry, std::move(socket), options);
    });
  });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) {
    workers.emplace_back([loop = loops[i].get()] { loop->run(); });
  }
  io.run();  // never returns: the accept loop always waits for the next connection
  for (std::thread& t : workers) t.join();
  return 0;
}
