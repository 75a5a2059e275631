// chat-load: a load generator for the chat server, on loopback only. N members on connections
// of their own each join, send M messages one call at a time, collect their inbox after every K
// messages, and leave; it reports the calls per second and the latency percentiles of the calls.
// Every loop is bounded, and the run stops early after --max-seconds.
//
//   chat-load [--port P] [--connections N] [--messages M] [--poll-every K] [--max-seconds T]
//
// --port 0 serves the room in this process on a free loopback port (its log lines are dropped);
// otherwise the server must already listen on 127.0.0.1 (or ::1 with --host ::1), port 8080 by
// default.
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/client.h"
#include "rpc/connection_server.h"
#include "rpc/log.h"
#include "rpc/service_registry.h"
#include "server/chat_room.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  int connections = 50;
  int messages = 200;
  int poll_every = 10;
  int max_seconds = 60;
};

// Accepts a whole decimal number from low to high, and leaves *out alone otherwise. For "80x" stoi
// stops with used = 2, and the check on s[used] refuses it; text without digits, or a number too
// large for int, throws and ends in the catch.
bool ParseInt(const char* s, int low, int high, int* out) {
  try {
    size_t used = 0;
    int v = std::stoi(s, &used);
    if (s[used] != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
  } catch (...) {
    return false;
  }
}

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    bool ok = true;
    if (a == "--host") {
      o->host = v;
    } else if (a == "--port") {
      ok = ParseInt(v, 0, 65535, &o->port);
    } else if (a == "--connections") {
      ok = ParseInt(v, 1, 20000, &o->connections);
    } else if (a == "--messages") {
      ok = ParseInt(v, 0, 1'000'000, &o->messages);
    } else if (a == "--poll-every") {
      // At least 1, because Member divides by it.
      ok = ParseInt(v, 1, 1'000'000, &o->poll_every);
    } else if (a == "--max-seconds") {
      ok = ParseInt(v, 1, 3600, &o->max_seconds);
    } else {
      return false;
    }
    if (!ok) return false;
  }
  return true;
}

// The room served in this process on a free loopback port.
class LocalServer {
 public:
  // Listens before any of its threads runs, so a client can connect as soon as the constructor
  // returns, and waits in the backlog until it is accepted. Port 0 lets the kernel choose; port()
  // reads the choice back.
  LocalServer()
      : quiet_(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
        room_(quiet_),
        io_(static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    (void)registry_.AddService(&room_);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            asio::error_code ec;
            // Each connection gets a strand of its own, so its handlers do not run at the same
            // time although io_ may have several threads.
            asio::ip::tcp::socket s = co_await acceptor_.async_accept(
                asio::make_strand(io_), asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) continue;
            s.set_option(asio::ip::tcp::no_delay(true), ec);
            rpc::ConnectionServer::Start(registry_, std::move(s));
          }
        },
        asio::detached);
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~LocalServer() {
    // The threads use the members below, so they must finish before those go; destroying a
    // std::thread that is still joinable would also end the process.
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // The order matters: room_ is built from quiet_, and io_ comes after the room and the registry
  // so that it is destroyed before them, along with the coroutines still suspended in it.
  rpc::Log quiet_;
  chat::ChatServer room_;
  rpc::ServiceRegistry registry_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

struct Tally {
  std::vector<double> latencies_us;
  uint64_t errors = 0;
  std::string first_error;
};

// Runs one member's calls in sequence. A call that fails ends the coroutine without a further
// call, so a member counts at most one error. With the default options and no deadline reached it
// makes 1 join, 200 sends, 20 polls and 1 leave, 222 calls in all.
asio::awaitable<void> Member(chat::client::Client& c, int id, const Options& o,
                             Clock::time_point deadline, Tally* tally) {
  const std::string me = "load" + std::to_string(id);
  auto timed = [&](auto&& call) -> asio::awaitable<bool> {
    Clock::time_point start = Clock::now();
    auto r = co_await call();
    // Recorded before the result is checked, so failed calls count among the latencies too.
    tally->latencies_us.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!r.ok()) {
      if (tally->errors++ == 0) tally->first_error = r.status().text();
      co_return false;
    }
    co_return true;
  };
  if (!co_await timed([&] { return c.AsyncJoin(me, asio::use_awaitable); })) co_return;
  // The deadline is tested between messages only: a call under way is not cut short, and the leave
  // still follows.
  for (int m = 0; m < o.messages && Clock::now() < deadline; ++m) {
    chat::Message msg{me, "message " + std::to_string(m) + " from " + me, {}};
    if (!co_await timed([&] { return c.AsyncSendMessage(std::move(msg), asio::use_awaitable); })) {
      co_return;
    }
    if ((m + 1) % o.poll_every == 0) {
      if (!co_await timed([&] { return c.AsyncGetMessages(me, asio::use_awaitable); })) co_return;
    }
  }
  co_await timed([&] { return c.AsyncLeave(me, asio::use_awaitable); });
}

// Picks the nearest sample without interpolating; the input must be in ascending order. With 5
// samples, p50 gives 2.0 + 0.5, so index 2, and p90 gives 3.6 + 0.5, so index 4, the largest.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// Each connection takes a descriptor, or two with --port 0, where the server's end is in this
// process too. Raising the soft limit to the hard one needs no privilege; if it fails, the run
// goes on with the old limit.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    std::cerr << "usage: chat-load [--host 127.0.0.1|::1] [--port P] [--connections N]"
                 " [--messages M] [--poll-every K] [--max-seconds T]\n";
    return 2;
  }
  RaiseOpenFileLimit();

  // Loopback only.
  asio::error_code ec;
  asio::ip::address host = asio::ip::make_address(o.host, ec);
  if (ec || !host.is_loopback()) {
    std::cerr << "chat-load: --host must be a loopback address (127.0.0.1 or ::1)\n";
    return 2;
  }
  // Declared before the clients and their io_context, so that the server is destroyed after them.
  std::optional<LocalServer> local;
  if (o.port == 0) {
    if (!host.is_v4()) {
      std::cerr << "chat-load: --port 0 serves on 127.0.0.1 only\n";
      return 2;
    }
    local.emplace();
    o.port = local->port();
  }

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));
  // Without the guard, run() could return in each thread for want of work before the first
  // Connect.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (unsigned i = 0; i < threads; ++i) runners.emplace_back([&io] { io.run(); });

  std::vector<std::unique_ptr<chat::client::Client>> clients;
  for (int i = 0; i < o.connections; ++i) {
    clients.push_back(std::make_unique<chat::client::Client>(io.get_executor()));
    stream::Status s = clients.back()->Connect(o.host, static_cast<uint16_t>(o.port));
    if (!s.ok()) {
      std::cerr << "chat-load: " << s.text() << "\n";
      // The runners must be joined before main returns, and they only finish once the guard is
      // gone, since it keeps run() from returning.
      clients.clear();
      work.reset();
      for (std::thread& t : runners) t.join();
      return 1;
    }
  }

  // Sized once, before any member starts, since each coroutine keeps a pointer to its own element.
  std::vector<Tally> tallies(static_cast<size_t>(o.connections));
  // Taken after all connections are up, so the time to connect is not part of the rate.
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(o.max_seconds);
  std::vector<std::future<void>> members;
  for (int i = 0; i < o.connections; ++i) {
    members.push_back(asio::co_spawn(
        io.get_executor(), Member(*clients[i], i, o, deadline, &tallies[i]), asio::use_future));
  }
  // Once every member is done, the tallies can be read here without a lock.
  for (auto& m : members) m.get();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  uint64_t errors = 0;
  std::string first_error;
  // The error text kept is the first by member number, not by time.
  for (Tally& t : tallies) {
    all.insert(all.end(), t.latencies_us.begin(), t.latencies_us.end());
    errors += t.errors;
    if (first_error.empty()) first_error = t.first_error;
  }
  std::sort(all.begin(), all.end());
  clients.clear();
  work.reset();
  for (std::thread& t : runners) t.join();

  std::printf("connections %d, messages per connection %d, poll every %d\n", o.connections,
              o.messages, o.poll_every);
  std::printf("calls %zu in %.3f s: %.0f calls/s, errors %llu\n", all.size(), seconds,
              static_cast<double>(all.size()) / seconds, static_cast<unsigned long long>(errors));
  std::printf("latency us: p50 %.0f  p90 %.0f  p99 %.0f  p99.9 %.0f  max %.0f\n",
              Percentile(all, 50), Percentile(all, 90), Percentile(all, 99), Percentile(all, 99.9),
              all.empty() ? 0.0 : all.back());
  if (errors > 0) std::printf("first error: %s\n", first_error.c_str());
  return errors == 0 ? 0 : 1;
}
