/*
 * Runs an RPC server inside the test process and lets a test see what it logged and how often it
 * dispatched a method. The constructor binds and listens before it starts the accepting thread, so
 * the port is known and clients can connect once it returns. Each accepted socket goes to the next
 * loop, and the echo methods give replies a test can predict.
 */
#include "chat/rpc/testing/test_server.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>

namespace rpc::testing {

LogCapture::LogCapture() : fd_(::memfd_create("log", 0)) {
  if (fd_ < 0) std::abort();
  log_ = std::make_unique<Log>(fd_);
}

LogCapture::~LogCapture() { ::close(fd_); }

std::string LogCapture::Text() const {
  std::string text;
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    // pread leaves the descriptor's file position alone, so looking at the log does not move the
    // place where writing goes on.
    ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

std::vector<std::string> LogCapture::Messages() const {
  // Each line is "YYYY/MM/DD HH:MM:SS message\n".
  std::vector<std::string> messages;
  std::string text = Text();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // The stamp and its space take 10 + 1 + 8 + 1 = 20 bytes. A shorter line is kept whole, as
    // substr(20) would throw on it.
    messages.push_back(line.size() >= 20 ? line.substr(20) : line);
    start = end + 1;
  }
  return messages;
}

std::vector<MethodDef<EchoService>> EchoService::Methods() {
  return {{"Say", &EchoService::Say}, {"Pad", &EchoService::Pad}, {"Fail", &EchoService::Fail}};
}

base::Status EchoService::Say(const std::string& text, std::string* reply) {
  *reply = text;
  return base::Status();
}

base::Status EchoService::Pad(const int64_t& size, std::string* reply) {
  // Without the clamp, the cast would turn -1 into an enormous length.
  reply->assign(static_cast<size_t>(std::max<int64_t>(size, 0)), 'x');
  return base::Status();
}

base::Status EchoService::Fail(const std::string& text, bool* reply) {
  *reply = false;
  return text.empty() ? base::Status() : base::Status::Error(text);
}

namespace {

// Fills the registry inside the initializer list; echo_ and echo_registry_ are declared before
// registry_, so both exist by then.
const ServiceRegistry& WithEcho(ServiceRegistry* registry, EchoService* echo) {
  (void)registry->AddService(echo);
  return *registry;
}

}  // namespace

TestServer::TestServer(const ServiceRegistry* registry, ConnectionOptions options,
                       const std::string& address, bool use_ring)
    : registry_(registry != nullptr ? *registry : WithEcho(&echo_registry_, &echo_)),
      options_(options),
      // Long replies leave from threads beside the loops, as in the server.
      loops_(2, use_ring, LoopThreads::Bulk::kOwnThreads),
      io_(1),
      acceptor_(io_) {
  if (options_.log == nullptr) options_.log = &log_.log();
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          asio::error_code ec;
          asio::ip::tcp::socket socket =
              co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
          if (ec == asio::error::operation_aborted) co_return;
          if (ec) continue;
          socket.set_option(asio::ip::tcp::no_delay(true), ec);
          ConnectionServer::Adopt(loops_.Next(), registry_, std::move(socket), options_);
        }
      },
      asio::detached);
  accepting_ = std::thread([this] { io_.run(); });
}

TestServer::~TestServer() {
  // The thread must be joined before its members go: run() returns after stop().
  io_.stop();
  accepting_.join();
}

uint64_t TestServer::CallCount(const std::string& service_method) const {
  ResolvedMethod m;
  if (!registry_.Resolve(service_method, &m).ok()) return 0;
  return m.method->CallCount;
}

}  // namespace rpc::testing
