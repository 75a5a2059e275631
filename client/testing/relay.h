// Relay: a TCP relay for tests, between clients and a server on loopback, that a test can cut,
// stall or point at another server (a restarted one).
//
// Example:
//   chat::client::testing::Relay relay(server.port());
//   ... connect to relay.port() ...
//   relay.Cut();
#ifndef CLIENT_TESTING_RELAY_H_
#define CLIENT_TESTING_RELAY_H_

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace chat::client::testing {

// Relays TCP connections from its own port to a server's. Cut() closes every connection
// relayed so far; Swallow() throws away what one direction carries from then on, as a hung
// peer would; Refuse() closes new connections at once. Runs its own thread.
class Relay {
 public:
  enum class Swallow { kNothing, kRequests, kReplies };

  explicit Relay(uint16_t target) : target_(target), acceptor_(io_) {
    asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Relay() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      acceptor_.close(ignored);
      CloseAll();
      io_.stop();
    });
    thread_.join();
  }

  uint16_t port() const { return port_; }
  void SetTarget(uint16_t target) { target_ = target; }
  void SetSwallow(Swallow s) { swallow_ = s; }
  void SetRefuse(bool refuse) { refuse_ = refuse; }
  void Cut() {
    std::promise<void> done;
    asio::post(io_, [&] {
      CloseAll();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  using Socket = asio::ip::tcp::socket;
  struct Pair {
    explicit Pair(asio::io_context& io) : client(io), server(io) {}
    Socket client, server;
  };

  asio::awaitable<void> Accept() {
    for (;;) {
      asio::error_code ec;
      Socket client =
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto pair = std::make_shared<Pair>(io_);
      pair->client = std::move(client);
      if (refuse_) continue;  // closed as it goes
      asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), target_);
      co_await pair->server.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      pairs_.push_back(pair);
      asio::co_spawn(io_, Pump(pair, pair->client, pair->server, Swallow::kRequests),
                     asio::detached);
      asio::co_spawn(io_, Pump(pair, pair->server, pair->client, Swallow::kReplies),
                     asio::detached);
    }
  }

  asio::awaitable<void> Pump(std::shared_ptr<Pair> pair, Socket& from, Socket& to,
                             Swallow direction) {
    char buffer[16384];
    for (;;) {
      asio::error_code ec;
      size_t n = co_await from.async_read_some(asio::buffer(buffer),
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (swallow_ == direction) continue;
      co_await asio::async_write(to, asio::buffer(buffer, n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    asio::error_code ignored;
    pair->client.close(ignored);
    pair->server.close(ignored);
  }

  void CloseAll() {
    for (auto& pair : pairs_) {
      asio::error_code ignored;
      pair->client.close(ignored);
      pair->server.close(ignored);
    }
    pairs_.clear();
  }

  std::atomic<uint16_t> target_;
  std::atomic<Swallow> swallow_ = Swallow::kNothing;
  std::atomic<bool> refuse_ = false;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::thread thread_;
};

}  // namespace chat::client::testing

#endif  // CLIENT_TESTING_RELAY_H_
