/*
 * Reads HTTP requests from one browser connection, one at a time, and answers them with files,
 * metrics or short texts, or hands the socket to a Bridge. ReadRequest starts a header read,
 * OnHeader checks and routes the request, and Send writes the answer, then reads the next request
 * or closes. The handler of the pending operation holds the shared pointer that keeps the session
 * alive, while SharedState keeps bare pointers, so a handler that starts nothing new lets the
 * session end. Until its first whole header arrives, a session is listed as silent and can be
 * evicted.
 */
#include "chat/gateway/http_session.h"

#include <boost/beast/websocket.hpp>

#include "chat/gateway/metrics.h"
#include "chat/gateway/origin.h"
#include "chat/gateway/static_files.h"
#include "chat/gateway/websocket_bridge.h"

namespace gateway {
namespace {

// The largest request header a browser sends for the page or the upgrade is a few hundred
// bytes (cookies of other paths of the same host may add some).
constexpr uint32_t kMaxRequestHeader = 16 * 1024;

// A view of a request field borrows the parser's memory: it must not be used once ReadRequest has
// replaced the parser or Upgrade has released the request.
std::string_view View(beast::string_view s) { return std::string_view(s.data(), s.size()); }

beast::string_view Beast(std::string_view s) { return beast::string_view(s.data(), s.size()); }

}  // namespace

// Joining at the tail keeps gw_.silent ordered from oldest to newest, so the listener, searching
// from the front, evicts the one that has waited longest.
HttpSession::HttpSession(SharedState& gw, Slot slot, tcp::socket socket, std::string peer)
    : gw_(gw),
      slot_(std::move(slot)),
      stream_(std::move(socket)),
      buffer_(kMaxRequestHeader),
      peer_(std::move(peer)),
      silent_at_(gw_.silent.insert(gw_.silent.end(), this)) {
  gw_.sessions.insert(this);
}

HttpSession::~HttpSession() {
  Spoke();
  gw_.sessions.erase(this);
}

// Runs on the first header, on eviction and on destruction. The flag lets only the first call
// erase, since silent_at_ is invalid afterwards.
void HttpSession::Spoke() {
  if (!silent_) return;
  silent_ = false;
  gw_.silent.erase(silent_at_);
}

// Leaving the silent list first also clears silent_, so the read that ends because of this is not
// counted as kSilent too. The slot is released here because the object lives on until its pending
// handler has run, and the newcomer needs the place now.
void HttpSession::Evict() {
  Spoke();
  gw_.metrics.Closed(Closing::kEvicted);
  slot_.Release();
  stream_.close();
}

void HttpSession::ReadRequest() {
  // A parser handles a single message, so each request gets a new one; buffer_ stays, as it may
  // already hold the start of the next request.
  parser_.emplace();
  parser_->header_limit(kMaxRequestHeader);
  stream_.expires_after(silent_ ? gw_.limits.first_request_timeout : gw_.limits.http_idle_timeout);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
}

void HttpSession::OnHeader(error_code ec) {
  if (ec) {  // closed, timed out or malformed: the connection ends
    if (ec == beast::error::timeout && silent_) gw_.metrics.Closed(Closing::kSilent);
    return;
  }
  // Only a complete header counts as speaking: a browser that has sent half of one can still be
  // evicted.
  Spoke();
  const http::request<http::empty_body>& req = parser_->get();
  // No request here has a body, so a Transfer-Encoding (whatever its codings) is a mistake or
  // an attempt to make a proxy in front and the gateway see different requests.
  if (req.find(http::field::transfer_encoding) != req.end()) {
    SendText(http::status::bad_request, "a request for a file has no body\n", false);
    return;
  }
  // Before anything is served: a name the gateway is not meant for may be an attacker's that
  // resolves here (see HostAllowed).
  if (auto host = req.find(http::field::host);
      host != req.end() && !HostAllowed(View(host->value()), gw_.allowed_hosts)) {
    gw_.metrics.Refused(Refusal::kHost);
    gw_.Log("Browser " + peer_ + " refused: host " +
            std::string(View(host->value()).substr(0, 200)));
    SendText(http::status::forbidden, "this gateway does not answer to that host name\n", false);
    return;
  }
  std::string_view target = View(req.target());
  // Routing ignores the query: "/ws?x=1" gives "/ws", and without a '?' find returns npos, which
  // keeps the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/ws" && websocket::is_upgrade(req)) {
    Upgrade();
    return;
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    SendText(http::status::method_not_allowed, "GET and HEAD only\n", false);
    return;
  }
  // After the header alone the parser is done unless a Content-Length above zero announced a body.
  // The answer closes the connection, as unread body bytes would be taken for the next request.
  if (!parser_->is_done()) {
    SendText(http::status::bad_request, "a request for a file has no body\n", false);
    return;
  }
  if (path == "/ws") {
    SendText(http::status::upgrade_required, "WebSocket only\n", req.keep_alive());
    return;
  }
  if (path == "/metrics") {
    ServeMetrics(req.keep_alive());
    return;
  }
  ServeFile(target, req);
}

void HttpSession::Upgrade() {
  const http::request<http::empty_body>& req = parser_->get();
  auto origin = req.find(http::field::origin);
  bool has_origin = origin != req.end();
  std::string_view origin_value = has_origin ? View(origin->value()) : std::string_view();
  auto host = req.find(http::field::host);
  std::string_view host_value = host != req.end() ? View(host->value()) : std::string_view();
  if (!OriginAllowed(has_origin, origin_value, host_value, gw_.options.allow_origins)) {
    gw_.metrics.Refused(Refusal::kOrigin);
    gw_.Log("Browser " + peer_ + " refused: WebSocket from origin " +
            std::string(origin_value.substr(0, 200)));
    SendText(http::status::forbidden, "this page's origin may not use the chat\n", false);
    return;
  }
  if (gw_.stopping) {
    SendText(http::status::service_unavailable, "the gateway is stopping\n", false);
    return;
  }
  // Frames may follow only the answer; bytes that came with the request would otherwise be
  // dropped with the HTTP buffer.
  if (buffer_.size() != 0) {
    gw_.Log("Browser " + peer_ + " refused: " + std::to_string(buffer_.size()) +
            " bytes sent before the WebSocket opened");
    SendText(http::status::bad_request, "WebSocket frames sent before the upgrade was answered\n",
             false);
    return;
  }
  // The HTTP deadline is lifted before the socket leaves the stream. The slot moves along with the
  // socket, and the request is released last because the checks above still read it through the
  // parser.
  stream_.expires_never();
  auto bridge = std::make_shared<Bridge>(gw_, std::move(slot_), stream_.release_socket(), peer_);
  bridge->Start(parser_->release());
}

template <class Response>
void HttpSession::CommonHeaders(Response& res) {
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
}

template <class Response>
void HttpSession::Send(std::shared_ptr<Response> res, bool keep_alive) {
  res->keep_alive(keep_alive);
  // The write only refers to the message, so the handler holds res to keep it alive until the last
  // byte is out.
  http::async_write(stream_, *res, [self = shared_from_this(), res](error_code ec, size_t) {
    if (ec || !res->keep_alive()) {
      error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->stream_.close();
      return;
    }
    self->ReadRequest();
  });
}

void HttpSession::ServeMetrics(bool keep_alive) {
  if (!MetricsAllowed(address().to_string(), gw_.options.metrics_from)) {
    SendText(http::status::forbidden,
             "metrics only to loopback and the addresses given with --metrics-from\n", keep_alive);
    return;
  }
  SendText(http::status::ok, FormatMetrics(gw_.metrics, gw_.connections, gw_.bridges.size()),
           keep_alive, "text/plain; version=0.0.4; charset=utf-8");
}

void HttpSession::SendText(http::status status, std::string_view text, bool keep_alive,
                           std::string_view content_type) {
  auto res = std::make_shared<http::response<http::string_body>>(status, 11);
  CommonHeaders(*res);
  res->set(http::field::content_type, Beast(content_type));
  res->set(http::field::cache_control, "no-store");
  if (status == http::status::method_not_allowed) res->set(http::field::allow, "GET, HEAD");
  // For HEAD the body stays empty, and the length is set after prepare_payload, which would have
  // made it 0: "not found\n" is announced as 10 bytes with none sent.
  if (parser_->get().method() != http::verb::head) res->body() = std::string(text);
  res->prepare_payload();
  if (parser_->get().method() == http::verb::head) res->content_length(text.size());
  Send(std::move(res), keep_alive);
}

void HttpSession::ServeFile(std::string_view target, const http::request<http::empty_body>& req) {
  auto accept_encoding = req.find(http::field::accept_encoding);
  bool gzip = accept_encoding != req.end() && AcceptsGzip(View(accept_encoding->value()));
  StaticFile file = OpenStaticFile(gw_.options.web_root, target, gzip);
  if (file.outcome == StaticFile::kBadRequest) {
    SendText(http::status::bad_request, "bad path\n", false);
    return;
  }
  if (file.outcome == StaticFile::kNotFound) {
    SendText(http::status::not_found, "not found\n", req.keep_alive());
    return;
  }
  // Taking the descriptor before the 304 and HEAD answers means those early returns close it too.
  beast::file body_file;
  body_file.native_handle(file.fd);  // owns it from here
  // The page keeps its file names from one version to the next, so the browser asks again
  // each time (no-cache) and gets a short 304 while the file is unchanged.
  auto headers = [&](auto& res) {
    CommonHeaders(res);
    res.set(http::field::cache_control, "no-cache");
    res.set(http::field::etag, file.etag);
    // Set even when the plain file is sent, so that a cache does not give one form to a browser
    // that asked for the other.
    if (file.has_gzip) res.set(http::field::vary, "Accept-Encoding");
  };
  auto if_none_match = req.find(http::field::if_none_match);
  // The whole header value is compared, so a list of several tags does not match and gets the full
  // answer.
  if (if_none_match != req.end() &&
      (View(if_none_match->value()) == file.etag || View(if_none_match->value()) == "*")) {
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::not_modified, 11);
    headers(*res);
    Send(std::move(res), req.keep_alive());
    return;
  }
  if (req.method() == http::verb::head) {
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
    headers(*res);
    res->set(http::field::content_type, Beast(file.content_type));
    if (file.gzip) res->set(http::field::content_encoding, "gzip");
    res->content_length(file.size);
    Send(std::move(res), req.keep_alive());
    return;
  }
  auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, 11);
  headers(*res);
  res->set(http::field::content_type, Beast(file.content_type));
  if (file.gzip) res->set(http::field::content_encoding, "gzip");
  error_code ec;
  // Moving the file into the body also reads its size, which can fail; prepare_payload below takes
  // Content-Length from it.
  res->body().reset(std::move(body_file), ec);
  if (ec) {
    SendText(http::status::internal_server_error, "cannot read the file\n", false);
    return;
  }
  res->prepare_payload();
  Send(std::move(res), req.keep_alive());
}

}  // namespace gateway
