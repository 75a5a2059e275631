// A browser's WebSocket and the chat server connection that carries its bytes, both ways,
// unchanged and in any pieces. Each direction reads again only once the other side has taken
// what was read, so a slow side slows its peer instead of filling the gateway's memory.
#ifndef GATEWAY_WEBSOCKET_BRIDGE_H_
#define GATEWAY_WEBSOCKET_BRIDGE_H_

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/gateway/metrics.h"
#include "chat/gateway/shared_state.h"

namespace gateway {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Lives while one of its operations is pending; ends once both sockets are closed.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(SharedState& gw, Slot slot, tcp::socket browser, std::string peer);
  ~Bridge();

  // Answers the upgrade `request`, then connects to the chat server.
  void Start(http::request<http::empty_body> request);

  // Starts closing the WebSocket with `code` and `reason` for the browser; `why` goes to the
  // log. Only the first cause counts.
  void Close(websocket::close_code code, std::string_view reason, std::string why, Closing cause);

  Clock::time_point last_activity() const { return last_activity_; }

 private:
  void OnAccept(error_code ec);
  void OnConnect(error_code ec);
  void ReadBrowser();
  void OnBrowserRead(error_code ec, size_t n);
  void ResizeUp(size_t n);
  void WaitServer();
  void OnServerReadable(error_code ec);
  void ServerGone(error_code ec);
  void EndFromBrowser(std::string why, Closing cause);

  SharedState& gw_;
  Slot slot_;
  websocket::stream<tcp::socket> ws_;
  tcp::socket server_;
  const std::string peer_;
  http::request<http::empty_body> request_;  // only until the upgrade is answered
  std::optional<net::steady_timer> timer_;   // the connect, then the close, time limit
  std::unique_ptr<char[]> up_;
  size_t up_size_;
  std::unique_ptr<char[]> down_;
  uint64_t to_server_ = 0;
  uint64_t to_browser_ = 0;
  Clock::time_point last_activity_;
  std::string why_;
  bool opened_ = false;
  bool closing_ = false;
};

}  // namespace gateway

#endif  // GATEWAY_WEBSOCKET_BRIDGE_H_
