// What every connection of the gateway shares: the options and limits, the I/O context, the
// sessions open (so that a stop reaches each of them) and the counts the limits keep. One thread
// runs all of it, so nothing here is locked.
#ifndef GATEWAY_SHARED_STATE_H_
#define GATEWAY_SHARED_STATE_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chat/gateway/gateway.h"
#include "chat/gateway/metrics.h"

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

struct SharedState;

// One browser connection's place under the connection limits, the gateway's and its address's,
// handed from the HTTP session to the WebSocket it becomes.
class Slot {
 public:
  // `address` without IPv4 mapping (see Unmapped).
  Slot(SharedState& gw, const net::ip::address& address);
  Slot(Slot&& other) noexcept : gw_(std::exchange(other.gw_, nullptr)), address_(other.address_) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() { Release(); }

  // Gives the place back now; once.
  void Release();
  const net::ip::address& address() const { return address_; }

 private:
  SharedState* gw_;
  net::ip::address address_;
};

// An IPv4-mapped IPv6 address as the IPv4 address it is.
net::ip::address Unmapped(const net::ip::address& address);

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
  std::map<net::ip::address, size_t> per_address;  // connections open from each address
  bool stopping = false;
  std::unordered_set<HttpSession*> sessions;
  // The HTTP sessions that have not yet sent a whole request, oldest first: when the gateway or
  // an address is full, the oldest of them gives its place to the newcomer, so that silent
  // connections never keep out a browser that talks.
  std::list<HttpSession*> silent;
  std::unordered_set<Bridge*> bridges;
  Metrics metrics;
  net::io_context io;
};

}  // namespace gateway

#endif  // GATEWAY_SHARED_STATE_H_
