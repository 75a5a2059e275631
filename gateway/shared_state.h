// What every connection of the gateway shares: the options and limits, the I/O context, the
// sessions open (so that a stop reaches each of them) and the counts the limits keep. One thread
// runs all of it, so nothing here is locked.
#ifndef GATEWAY_SHARED_STATE_H_
#define GATEWAY_SHARED_STATE_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chat/gateway/gateway.h"

namespace gateway {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

class Bridge;
class HttpSession;

// "ADDR:PORT" or "[V6]:PORT", an IPv4-mapped address shown as IPv4.
std::string HostPort(const tcp::endpoint& endpoint);

// An error message as the log writes it, in the middle of a line: its first letter lower-case.
std::string Lowered(std::string text);

// One browser connection's place under the connection limit, handed from the HTTP session to
// the WebSocket it becomes.
class Slot {
 public:
  explicit Slot(size_t* count) : count_(count) { ++*count_; }
  Slot(Slot&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (count_ != nullptr) --*count_;
  }

 private:
  size_t* count_;
};

struct SharedState {
  SharedState(Options o, Limits l, LogSink s);

  void Log(std::string_view message);

  // What the connections point to comes first: the io_context, destroyed after it, destroys
  // the handlers that still hold connections.
  const Options options;
  const Limits limits;
  const LogSink log;
  // The host names answered besides IP addresses and localhost: the options' and the machine's.
  const std::vector<std::string> allowed_hosts;
  tcp::resolver::results_type server_endpoints;
  size_t connections = 0;
  bool stopping = false;
  std::unordered_set<HttpSession*> sessions;
  std::unordered_set<Bridge*> bridges;
  net::io_context io;
};

}  // namespace gateway

#endif  // GATEWAY_SHARED_STATE_H_
