// A browser's HTTP connection: the page's files, until it asks for the WebSocket at /ws and
// becomes a Bridge.
#ifndef GATEWAY_HTTP_SESSION_H_
#define GATEWAY_HTTP_SESSION_H_

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/gateway/shared_state.h"

namespace gateway {

namespace beast = boost::beast;
namespace http = beast::http;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(SharedState& gw, Slot slot, tcp::socket socket, std::string peer);
  ~HttpSession();

  void Start() { ReadRequest(); }
  // Closes the connection; what is pending ends with an error.
  void Cancel() { stream_.close(); }
  // Closes a silent connection to make room for a new one, giving its place back at once.
  void Evict();
  const net::ip::address& address() const { return slot_.address(); }

 private:
  void ReadRequest();
  void OnHeader(error_code ec);
  void Spoke();
  void ServeMetrics(bool keep_alive);
  void Upgrade();
  template <class Response>
  void CommonHeaders(Response& res);
  template <class Response>
  void Send(std::shared_ptr<Response> res, bool keep_alive);
  void SendText(http::status status, std::string_view text, bool keep_alive,
                std::string_view content_type = "text/plain; charset=utf-8");
  void ServeFile(std::string_view target, const http::request<http::empty_body>& req);

  SharedState& gw_;
  Slot slot_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  const std::string peer_;
  std::list<HttpSession*>::iterator silent_at_;  // in gw_.silent while silent_
  bool silent_ = true;
};

}  // namespace gateway

#endif  // GATEWAY_HTTP_SESSION_H_
