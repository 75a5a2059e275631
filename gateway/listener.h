// Accepts browsers' connections on the gateway's port and hands each to an HttpSession, or
// refuses it, when the gateway is full, with a short answer written without waiting.
#ifndef GATEWAY_LISTENER_H_
#define GATEWAY_LISTENER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
  void Refuse(tcp::socket socket);

  SharedState& gw_;
  std::vector<tcp::acceptor> acceptors_;
  uint16_t port_ = 0;
  size_t refused_ = 0;
  Clock::time_point last_refusal_log_{};
};

}  // namespace gateway

#endif  // GATEWAY_LISTENER_H_
