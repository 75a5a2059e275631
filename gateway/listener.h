// Accepts browsers' connections on the gateway's port and hands each to an HttpSession, or
// refuses it, when the gateway is full, with a short answer written without waiting.
#ifndef GATEWAY_LISTENER_H_
#define GATEWAY_LISTENER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chat/gateway/metrics.h"
#include "chat/gateway/shared_state.h"

namespace gateway {

class Listener {
 public:
  explicit Listener(SharedState& gw) : gw_(gw) {}

  // Starts listening where the options say; false, with `*error` set, when that fails.
  bool Listen(std::string* error);
  uint16_t port() const { return port_; }

  // Accepts until Close.
  void Start();
  void Close();

 private:
  void Accept(tcp::acceptor& acceptor);
  void Admit(tcp::socket socket);
  // Closes the oldest silent HTTP connection, from `address` when given; false when none.
  bool EvictSilent(const net::ip::address* address);
  void Refuse(tcp::socket socket, Refusal why, const net::ip::address& address);

  SharedState& gw_;
  std::vector<tcp::acceptor> acceptors_;
  uint16_t port_ = 0;
  // Per reason, refusals not yet logged and when the last line was written.
  size_t refused_[2] = {};
  Clock::time_point last_refusal_log_[2] = {};
};

}  // namespace gateway

#endif  // GATEWAY_LISTENER_H_
