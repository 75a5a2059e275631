// The gateway's connections. This is the only file of chat-web that includes the HTTP and
// WebSocket library: each file that does takes long to compile.
#include "chat/gateway/gateway.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chat/gateway/log.h"
#include "chat/gateway/origin.h"
#include "chat/gateway/static_files.h"

namespace gateway {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The largest request header a browser sends for the page or the upgrade is a few hundred
// bytes (cookies of other paths of the same host may add some).
constexpr uint32_t kMaxRequestHeader = 16 * 1024;
// The idle sweep looks at every WebSocket this often at most.
constexpr std::chrono::milliseconds kMaxSweepInterval{10'000};
// Between two refused connections' log lines, at least this long: a flood writes one line a
// minute with the count.
constexpr std::chrono::seconds kRefusalLogInterval{60};

std::string HostPort(const tcp::endpoint& endpoint) {
  net::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

std::string_view View(beast::string_view s) { return std::string_view(s.data(), s.size()); }

beast::string_view Beast(std::string_view s) { return beast::string_view(s.data(), s.size()); }

std::string Lowered(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

namespace {

class Bridge;
class HttpSession;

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

}  // namespace

struct Gateway::Impl {
  Impl(Options o, Limits l, LogSink s)
      : options(std::move(o)), limits(l), log(std::move(s)), io(1), signals(io), sweep(io) {}

  void Log(std::string_view message) {
    if (log) {
      log(message);
    } else {
      WriteLog(message);
    }
  }

  void Accept(tcp::acceptor& acceptor);
  void Refuse(tcp::socket socket);
  void ScheduleSweep();
  void DoStop();

  // What the connections point to comes first: the io_context, destroyed after it, destroys
  // the handlers that still hold connections.
  const Options options;
  const Limits limits;
  const LogSink log;
  tcp::resolver::results_type server_endpoints;
  uint16_t port = 0;
  size_t connections = 0;
  bool stopping = false;
  std::unordered_set<HttpSession*> sessions;
  std::unordered_set<Bridge*> bridges;
  size_t refused = 0;
  Clock::time_point last_refusal_log{};
  net::io_context io;
  std::vector<tcp::acceptor> acceptors;
  net::signal_set signals;
  net::steady_timer sweep;
};

namespace {

using Impl = Gateway::Impl;

// A browser's WebSocket and the chat server connection that carries its bytes. Lives while
// one of its operations is pending; ends once both sockets are closed.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(Impl& gw, Slot slot, tcp::socket browser, std::string peer)
      : gw_(gw),
        slot_(std::move(slot)),
        ws_(std::move(browser)),
        server_(gw.io),
        peer_(std::move(peer)),
        last_activity_(Clock::now()) {}

  ~Bridge() {
    if (!opened_) return;
    gw_.bridges.erase(this);
    gw_.Log("Browser " + peer_ + " disconnected (" + why_ + "): " + std::to_string(to_server_) +
            " bytes to the chat server, " + std::to_string(to_browser_) + " bytes to the browser");
  }

  void Start(http::request<http::empty_body> request) {
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = gw_.limits.handshake_timeout;
    timeout.idle_timeout = websocket::stream_base::none();  // the idle sweep's job
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.read_message_max(gw_.limits.max_message);
    ws_.binary(true);
    ws_.auto_fragment(false);
    request_ = std::move(request);
    ws_.async_accept(request_, [self = shared_from_this()](error_code ec) { self->OnAccept(ec); });
  }

  // Starts closing the WebSocket with `code` and `reason` for the browser; `why` goes to the
  // log. Only the first cause counts.
  void Close(websocket::close_code code, std::string_view reason, std::string why) {
    if (closing_) return;
    closing_ = true;
    why_ = std::move(why);
    error_code ignored;
    server_.close(ignored);
    // A write the browser does not take would hold the close back; the timer ends both.
    timer_.emplace(gw_.io);
    timer_->expires_after(gw_.limits.handshake_timeout);
    timer_->async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      error_code ignored;
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
    ws_.async_close(websocket::close_reason(code, std::string(reason)),
                    [self = shared_from_this()](error_code) {
                      error_code ignored;
                      beast::get_lowest_layer(self->ws_).close(ignored);
                      if (self->timer_) self->timer_->cancel();
                    });
  }

  Clock::time_point last_activity() const { return last_activity_; }

 private:
  void OnAccept(error_code ec) {
    request_ = {};
    if (ec) return;  // never a WebSocket: nothing to log
    opened_ = true;
    gw_.bridges.insert(this);
    gw_.Log("Browser " + peer_ + " connected");
    if (gw_.stopping) {
      Close(websocket::close_code::going_away, "gateway stopping", "gateway stopping");
      return;
    }
    timer_.emplace(gw_.io);
    timer_->expires_after(gw_.limits.handshake_timeout);
    timer_->async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->server_.close(ec);  // the connect below fails with operation_aborted
    });
    net::async_connect(
        server_, gw_.server_endpoints,
        [self = shared_from_this()](error_code ec, const tcp::endpoint&) { self->OnConnect(ec); });
  }

  void OnConnect(error_code ec) {
    if (closing_) return;
    timer_->cancel();
    timer_.reset();
    if (ec) {
      if (ec == net::error::operation_aborted) ec = net::error::timed_out;
      Close(websocket::close_code::try_again_later, "chat server unavailable",
            "chat server unavailable: " + Lowered(ec.message()));
      return;
    }
    server_.set_option(tcp::no_delay(true), ec);
    server_.non_blocking(true, ec);
    last_activity_ = Clock::now();
    ReadBrowser();
    WaitServer();
  }

  // Browser to server: a piece of a message read, written whole to the server, then the next.
  void ReadBrowser() {
    if (!up_) up_ = std::make_unique<char[]>(up_size_);
    ws_.async_read_some(
        net::buffer(up_.get(), up_size_),
        [self = shared_from_this()](error_code ec, size_t n) { self->OnBrowserRead(ec, n); });
  }

  void OnBrowserRead(error_code ec, size_t n) {
    if (ec) {
      if (closing_) return;
      if (ec == websocket::error::closed) {
        EndFromBrowser("browser closed the connection, code " + std::to_string(ws_.reason().code));
      } else if (ec == websocket::error::message_too_big) {
        EndFromBrowser("message over " + std::to_string(gw_.limits.max_message) + " bytes");
      } else {
        EndFromBrowser("browser connection lost: " + Lowered(ec.message()));
      }
      return;
    }
    to_server_ += n;
    last_activity_ = Clock::now();
    net::async_write(server_, net::buffer(up_.get(), n),
                     [self = shared_from_this(), n](error_code ec, size_t) {
                       if (ec) {
                         self->ServerGone(ec);
                         return;
                       }
                       self->ResizeUp(n);
                       self->ReadBrowser();
                     });
  }

  // A read that filled the piece asks for a larger one; a small read, after a burst, for the
  // small one again.
  void ResizeUp(size_t n) {
    size_t want = up_size_;
    if (n == up_size_ && up_size_ < kUpChunk) want = std::min(up_size_ * 4, kUpChunk);
    if (n <= kUpFirstChunk && up_size_ > kUpFirstChunk) want = kUpFirstChunk;
    if (want != up_size_) {
      up_.reset();
      up_size_ = want;
    }
  }

  // Server to browser: the buffer exists only while bytes are on their way, so that an idle
  // connection holds none.
  void WaitServer() {
    server_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](error_code ec) { self->OnServerReadable(ec); });
  }

  void OnServerReadable(error_code ec) {
    if (ec) {
      ServerGone(ec);
      return;
    }
    if (!down_) down_ = std::make_unique<char[]>(kDownChunk);
    size_t n = server_.read_some(net::buffer(down_.get(), kDownChunk), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      WaitServer();
      return;
    }
    if (ec) {
      ServerGone(ec);
      return;
    }
    to_browser_ += n;
    last_activity_ = Clock::now();
    ws_.async_write(net::buffer(down_.get(), n),
                    [self = shared_from_this()](error_code ec, size_t) {
                      if (ec) {
                        if (!self->closing_)
                          self->EndFromBrowser("browser connection lost: " + Lowered(ec.message()));
                        return;
                      }
                      self->down_.reset();
                      self->WaitServer();
                    });
  }

  void ServerGone(error_code ec) {
    if (closing_) return;
    std::string why = "chat server closed the connection";
    if (ec != net::error::eof) why = "chat server connection lost: " + Lowered(ec.message());
    Close(websocket::close_code::service_restart, "chat server closed the connection", why);
  }

  // The WebSocket has ended on the browser's side (the library has answered a close frame or
  // sent one of its own); the server connection goes too.
  void EndFromBrowser(std::string why) {
    closing_ = true;
    why_ = std::move(why);
    error_code ignored;
    server_.close(ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  Impl& gw_;
  Slot slot_;
  websocket::stream<tcp::socket> ws_;
  tcp::socket server_;
  const std::string peer_;
  http::request<http::empty_body> request_;  // only until the upgrade is answered
  std::optional<net::steady_timer> timer_;   // the connect, then the close, time limit
  std::unique_ptr<char[]> up_;
  size_t up_size_ = kUpFirstChunk;
  std::unique_ptr<char[]> down_;
  uint64_t to_server_ = 0;
  uint64_t to_browser_ = 0;
  Clock::time_point last_activity_;
  std::string why_;
  bool opened_ = false;
  bool closing_ = false;
};

// A browser's HTTP connection: files, until it asks for the WebSocket.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Impl& gw, Slot slot, tcp::socket socket, std::string peer)
      : gw_(gw), slot_(std::move(slot)), stream_(std::move(socket)), peer_(std::move(peer)) {
    gw_.sessions.insert(this);
  }
  ~HttpSession() { gw_.sessions.erase(this); }

  void Start() { ReadRequest(); }
  void Cancel() { stream_.close(); }

 private:
  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(kMaxRequestHeader);
    stream_.expires_after(gw_.limits.http_idle_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (ec) return;  // closed, timed out or malformed: the connection ends
    const http::request<http::empty_body>& req = parser_->get();
    std::string_view target = View(req.target());
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/ws" && websocket::is_upgrade(req)) {
      Upgrade();
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      SendText(http::status::method_not_allowed, "GET and HEAD only\n", false);
      return;
    }
    if (!parser_->is_done()) {
      SendText(http::status::bad_request, "a request for a file has no body\n", false);
      return;
    }
    if (path == "/ws") {
      SendText(http::status::upgrade_required, "WebSocket only\n", req.keep_alive());
      return;
    }
    ServeFile(target, req);
  }

  void Upgrade() {
    const http::request<http::empty_body>& req = parser_->get();
    auto origin = req.find(http::field::origin);
    bool has_origin = origin != req.end();
    std::string_view origin_value = has_origin ? View(origin->value()) : std::string_view();
    auto host = req.find(http::field::host);
    std::string_view host_value = host != req.end() ? View(host->value()) : std::string_view();
    if (!OriginAllowed(has_origin, origin_value, host_value, gw_.options.allow_origins)) {
      gw_.Log("Browser " + peer_ + " refused: WebSocket from origin " +
              std::string(origin_value.substr(0, 200)));
      SendText(http::status::forbidden, "this page's origin may not use the chat\n", false);
      return;
    }
    if (gw_.stopping) {
      SendText(http::status::service_unavailable, "the gateway is stopping\n", false);
      return;
    }
    stream_.expires_never();
    auto bridge = std::make_shared<Bridge>(gw_, std::move(slot_), stream_.release_socket(), peer_);
    bridge->Start(parser_->release());
  }

  template <class Response>
  void CommonHeaders(Response& res) {
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Content-Security-Policy", "frame-ancestors 'none'");
  }

  template <class Response>
  void Send(std::shared_ptr<Response> res, bool keep_alive) {
    res->keep_alive(keep_alive);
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

  void SendText(http::status status, std::string_view text, bool keep_alive) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    CommonHeaders(*res);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::cache_control, "no-store");
    if (status == http::status::method_not_allowed) res->set(http::field::allow, "GET, HEAD");
    if (parser_->get().method() != http::verb::head) res->body() = std::string(text);
    res->prepare_payload();
    if (parser_->get().method() == http::verb::head) res->content_length(text.size());
    Send(std::move(res), keep_alive);
  }

  void ServeFile(std::string_view target, const http::request<http::empty_body>& req) {
    StaticFile file = OpenStaticFile(gw_.options.web_root, target);
    if (file.outcome == StaticFile::kBadRequest) {
      SendText(http::status::bad_request, "bad path\n", false);
      return;
    }
    if (file.outcome == StaticFile::kNotFound) {
      SendText(http::status::not_found, "not found\n", req.keep_alive());
      return;
    }
    beast::file body_file;
    body_file.native_handle(file.fd);  // owns it from here
    // The page keeps its file names from one version to the next, so the browser asks again
    // each time (no-cache) and gets a short 304 while the file is unchanged.
    auto headers = [&](auto& res) {
      CommonHeaders(res);
      res.set(http::field::cache_control, "no-cache");
      res.set(http::field::etag, file.etag);
    };
    auto if_none_match = req.find(http::field::if_none_match);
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
      res->content_length(file.size);
      Send(std::move(res), req.keep_alive());
      return;
    }
    auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, 11);
    headers(*res);
    res->set(http::field::content_type, Beast(file.content_type));
    error_code ec;
    res->body().reset(std::move(body_file), ec);
    if (ec) {
      SendText(http::status::internal_server_error, "cannot read the file\n", false);
      return;
    }
    res->prepare_payload();
    Send(std::move(res), req.keep_alive());
  }

  Impl& gw_;
  Slot slot_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kMaxRequestHeader};
  std::optional<http::request_parser<http::empty_body>> parser_;
  const std::string peer_;
};

}  // namespace

void Gateway::Impl::Accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([this, &acceptor](error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      // Out of descriptors or memory: wait a little instead of spinning on the error.
      auto pause = std::make_shared<net::steady_timer>(io, std::chrono::milliseconds(100));
      pause->async_wait([this, &acceptor, pause](error_code) {
        if (!stopping) Accept(acceptor);
      });
      return;
    }
    if (connections >= limits.max_connections) {
      Refuse(std::move(socket));
    } else {
      error_code peer_ec;
      tcp::endpoint peer = socket.remote_endpoint(peer_ec);
      socket.set_option(tcp::no_delay(true), peer_ec);
      std::make_shared<HttpSession>(*this, Slot(&connections), std::move(socket), HostPort(peer))
          ->Start();
    }
    Accept(acceptor);
  });
}

// Over the limit: a short answer the browser can show, written without waiting, and the end.
void Gateway::Impl::Refuse(tcp::socket socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 29\r\nConnection: close\r\nRetry-After: 10\r\n\r\n"
      "too many browsers connected\r\n";
  error_code ec;
  socket.non_blocking(true, ec);
  // The request read first, where it has come, so that closing sends no reset that could
  // overtake the answer.
  char drain[4096];
  socket.read_some(net::buffer(drain), ec);
  socket.write_some(net::buffer(kBusy.data(), kBusy.size()), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
  ++refused;
  Clock::time_point now = Clock::now();
  if (now - last_refusal_log >= kRefusalLogInterval) {
    Log("Refused " + std::to_string(refused) +
        " browser connection(s): " + std::to_string(limits.max_connections) + " connections open");
    refused = 0;
    last_refusal_log = now;
  }
}

void Gateway::Impl::ScheduleSweep() {
  auto interval = std::min(kMaxSweepInterval, limits.idle_timeout / 2);
  sweep.expires_after(interval);
  sweep.async_wait([this](error_code ec) {
    if (ec || stopping) return;
    Clock::time_point now = Clock::now();
    std::vector<std::shared_ptr<Bridge>> idle;
    for (Bridge* b : bridges) {
      if (now - b->last_activity() >= limits.idle_timeout) idle.push_back(b->shared_from_this());
    }
    for (auto& b : idle) b->Close(websocket::close_code::going_away, "idle", "idle");
    ScheduleSweep();
  });
}

void Gateway::Impl::DoStop() {
  if (stopping) return;
  stopping = true;
  error_code ignored;
  for (tcp::acceptor& a : acceptors) a.close(ignored);
  signals.cancel(ignored);
  sweep.cancel();
  std::vector<std::shared_ptr<HttpSession>> s;
  for (HttpSession* h : sessions) s.push_back(h->shared_from_this());
  for (auto& h : s) h->Cancel();
  std::vector<std::shared_ptr<Bridge>> b;
  for (Bridge* br : bridges) b.push_back(br->shared_from_this());
  for (auto& br : b) {
    br->Close(websocket::close_code::going_away, "gateway stopping", "gateway stopping");
  }
}

Gateway::Gateway(Options options, Limits limits, LogSink log)
    : impl_(std::make_unique<Impl>(std::move(options), limits, std::move(log))) {}

Gateway::~Gateway() = default;

uint16_t Gateway::port() const { return impl_->port; }

bool Gateway::Listen(std::string* error) {
  Impl& gw = *impl_;
  const Options& o = gw.options;
  error_code ec;
  tcp::resolver resolver(gw.io);
  gw.server_endpoints = resolver.resolve(o.server_host, std::to_string(o.server_port),
                                         tcp::resolver::numeric_service, ec);
  if (ec || gw.server_endpoints.empty()) {
    *error = "Resolve error: chat server " + o.server_host + ": " + Lowered(ec.message());
    return false;
  }
  std::string asked =
      o.listen_host.find(':') != std::string::npos ? "[" + o.listen_host + "]" : o.listen_host;
  asked += ':';  // in two steps: g++ 12 warns falsely on ":" + string
  asked += std::to_string(o.listen_port);
  auto fail = [&](std::string_view call) {
    *error = "Listen error: listen tcp " + asked + ": " + std::string(call) + ": " +
             Lowered(ec.message());
    gw.acceptors.clear();
    return false;
  };
  tcp::endpoint endpoint;
  tcp::acceptor acceptor(gw.io);
  if (o.listen_host.empty()) {
    // Every address: one IPv6 socket that takes IPv4 too, or IPv4 alone without IPv6.
    endpoint = tcp::endpoint(tcp::v6(), o.listen_port);
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
      error_code ignored;
      acceptor.set_option(net::ip::v6_only(false), ignored);
    } else {
      endpoint = tcp::endpoint(tcp::v4(), o.listen_port);
      acceptor.open(tcp::v4(), ec);
    }
  } else {
    net::ip::address address = net::ip::make_address(o.listen_host, ec);
    if (ec) return fail("address");
    endpoint = tcp::endpoint(address, o.listen_port);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket");
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  gw.port = acceptor.local_endpoint(ec).port();
  gw.acceptors.push_back(std::move(acceptor));
  std::string bound = o.listen_host.empty() ? "" : asked.substr(0, asked.rfind(':'));
  gw.Log("Web gateway started on " + bound + ":" + std::to_string(gw.port));
  return true;
}

void Gateway::Run(bool handle_signals) {
  Impl& gw = *impl_;
  if (handle_signals) {
    gw.signals.add(SIGTERM);
    gw.signals.add(SIGINT);
    gw.signals.async_wait([&gw](error_code ec, int) {
      if (!ec) gw.DoStop();
    });
  }
  for (tcp::acceptor& a : gw.acceptors) gw.Accept(a);
  gw.ScheduleSweep();
  gw.io.run();
}

void Gateway::Stop() {
  net::post(impl_->io, [&gw = *impl_] { gw.DoStop(); });
}

}  // namespace gateway
