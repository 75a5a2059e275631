/*
 * Carries bytes between one browser's WebSocket and one TCP connection to the chat server. Start
 * answers the upgrade, OnAccept registers the bridge and connects, and OnConnect starts two
 * independent loops: ReadBrowser with OnBrowserRead, and WaitServer with OnServerReadable. Every
 * handler holds a shared_ptr to the bridge, so it lives until the last one has run. Close and
 * EndFromBrowser both set closing_, record the cause and shut the server socket; the operations
 * this aborts find closing_ set and stop.
 */
#include "chat/gateway/websocket_bridge.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

namespace gateway {

Bridge::Bridge(SharedState& gw, Slot slot, tcp::socket browser, std::string peer)
    : gw_(gw),
      slot_(std::move(slot)),
      ws_(std::move(browser)),
      server_(gw.io),
      peer_(std::move(peer)),
      up_size_(kUpFirstChunk),
      last_activity_(Clock::now()) {}

Bridge::~Bridge() {
  // A bridge whose upgrade failed was never put in gw_.bridges and logged no connection, so it has
  // nothing to undo.
  if (!opened_) return;
  gw_.bridges.erase(this);
  gw_.Log("Browser " + peer_ + " disconnected (" + why_ + "): " + std::to_string(to_server_) +
          " bytes to the chat server, " + std::to_string(to_browser_) + " bytes to the browser");
}

void Bridge::Start(http::request<http::empty_body> request) {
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

void Bridge::Close(websocket::close_code code, std::string_view reason, std::string why,
                   Closing cause) {
  if (closing_) return;
  // Set before the sockets are touched, so that the handlers of aborted operations do not report a
  // second cause.
  closing_ = true;
  gw_.metrics.Closed(cause);
  why_ = std::move(why);
  error_code ignored;
  server_.close(ignored);
  // A write the browser does not take would hold the close back; the timer ends both.
  timer_.emplace(gw_.io);
  // Replacing the timer also cancels a connect time limit still running; its handler gets an error
  // and does nothing.
  timer_->expires_after(gw_.limits.handshake_timeout);
  timer_->async_wait([self = shared_from_this()](error_code ec) {
    if (ec) return;
    error_code ignored;
    beast::get_lowest_layer(self->ws_).close(ignored);
  });
  // A close frame holds at most 125 bytes, 2 of them the code, so `reason` may have 123.
  ws_.async_close(websocket::close_reason(code, std::string(reason)),
                  [self = shared_from_this()](error_code) {
                    error_code ignored;
                    beast::get_lowest_layer(self->ws_).close(ignored);
                    if (self->timer_) self->timer_->cancel();
                  });
}

void Bridge::OnAccept(error_code ec) {
  request_ = {};
  if (ec) return;  // never a WebSocket: nothing to log
  opened_ = true;
  ++gw_.metrics.websockets_total;
  gw_.bridges.insert(this);
  gw_.Log("Browser " + peer_ + " connected");
  // The stop may have begun while the upgrade was being answered; then no server connection is
  // opened.
  if (gw_.stopping) {
    Close(websocket::close_code::going_away, "gateway stopping", "gateway stopping",
          Closing::kStopping);
    return;
  }
  timer_.emplace(gw_.io);
  timer_->expires_after(gw_.limits.handshake_timeout);
  timer_->async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->server_.close(ec);  // the connect below fails with operation_aborted
  });
  // The endpoints are tried in turn under the one timer, so the limit covers all attempts
  // together.
  net::async_connect(
      server_, gw_.server_endpoints,
      [self = shared_from_this()](error_code ec, const tcp::endpoint&) { self->OnConnect(ec); });
}

void Bridge::OnConnect(error_code ec) {
  // After Close, timer_ holds the close time limit, which must not be cancelled here.
  if (closing_) return;
  timer_->cancel();
  timer_.reset();
  if (ec) {
    if (ec == net::error::operation_aborted) ec = net::error::timed_out;
    Close(websocket::close_code::try_again_later, "chat server unavailable",
          "chat server unavailable: " + Lowered(ec.message()), Closing::kServerUnavailable);
    return;
  }
  server_.set_option(tcp::no_delay(true), ec);
  // OnServerReadable reads synchronously; on a blocking socket, a read that found no bytes would
  // stall the thread.
  server_.non_blocking(true, ec);
  last_activity_ = Clock::now();
  ReadBrowser();
  WaitServer();
}

// Browser to server: a piece of a message read, written whole to the server, then the next.
void Bridge::ReadBrowser() {
  if (!up_) up_ = std::make_unique<char[]>(up_size_);
  ws_.async_read_some(
      net::buffer(up_.get(), up_size_),
      [self = shared_from_this()](error_code ec, size_t n) { self->OnBrowserRead(ec, n); });
}

void Bridge::OnBrowserRead(error_code ec, size_t n) {
  if (ec) {
    if (closing_) return;
    if (ec == websocket::error::closed) {
      EndFromBrowser("browser closed the connection, code " + std::to_string(ws_.reason().code),
                     Closing::kBrowser);
    } else if (ec == websocket::error::message_too_big) {
      EndFromBrowser("message over " + std::to_string(gw_.limits.max_message) + " bytes",
                     Closing::kTooBig);
    } else {
      EndFromBrowser("browser connection lost: " + Lowered(ec.message()), Closing::kBrowserLost);
    }
    return;
  }
  to_server_ += n;
  gw_.metrics.bytes_to_server += n;
  last_activity_ = Clock::now();
  // up_ must stay untouched until this write completes, so resizing and the next read wait for its
  // handler.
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
void Bridge::ResizeUp(size_t n) {
  // With sample sizes of 1,000 for kUpFirstChunk and 10,000 for kUpChunk, full reads grow the
  // piece to 4,000, then 10,000; a later read of 1,000 or less returns it to 1,000, and one of
  // 5,000 leaves it alone.
  size_t want = up_size_;
  if (n == up_size_ && up_size_ < kUpChunk) want = std::min(up_size_ * 4, kUpChunk);
  if (n <= kUpFirstChunk && up_size_ > kUpFirstChunk) want = kUpFirstChunk;
  if (want != up_size_) {
    // The buffer and up_size_ change together: ReadBrowser allocates the new size when it finds
    // up_ empty.
    up_.reset();
    up_size_ = want;
  }
}

// Server to browser: the buffer exists only while bytes are on their way, so that an idle
// connection holds none.
void Bridge::WaitServer() {
  server_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](error_code ec) { self->OnServerReadable(ec); });
}

void Bridge::OnServerReadable(error_code ec) {
  if (ec) {
    ServerGone(ec);
    return;
  }
  if (!down_) down_ = std::make_unique<char[]>(kDownChunk);
  size_t n = server_.read_some(net::buffer(down_.get(), kDownChunk), ec);
  // A socket can be reported readable and still have no bytes; that is no failure, so wait again.
  if (ec == net::error::would_block || ec == net::error::try_again) {
    WaitServer();
    return;
  }
  if (ec) {
    ServerGone(ec);
    return;
  }
  to_browser_ += n;
  gw_.metrics.bytes_to_browser += n;
  last_activity_ = Clock::now();
  ws_.async_write(net::buffer(down_.get(), n), [self = shared_from_this()](error_code ec, size_t) {
    if (ec) {
      if (!self->closing_)
        self->EndFromBrowser("browser connection lost: " + Lowered(ec.message()),
                             Closing::kBrowserLost);
      return;
    }
    // Freed only now, as the write was still using it; waiting again only here also keeps to one
    // write at a time.
    self->down_.reset();
    self->WaitServer();
  });
}

void Bridge::ServerGone(error_code ec) {
  // Closing server_ ourselves also fails its pending operations, which must not count as a lost
  // server.
  if (closing_) return;
  std::string why = "chat server closed the connection";
  if (ec != net::error::eof) why = "chat server connection lost: " + Lowered(ec.message());
  Close(websocket::close_code::service_restart, "chat server closed the connection", why,
        ec == net::error::eof ? Closing::kServer : Closing::kServerLost);
}

// The WebSocket has ended on the browser's side (the library has answered a close frame or
// sent one of its own); the server connection goes too.
void Bridge::EndFromBrowser(std::string why, Closing cause) {
  // Unlike Close, this does not test closing_: callers must, or a second cause would be counted
  // and why_ overwritten.
  closing_ = true;
  gw_.metrics.Closed(cause);
  why_ = std::move(why);
  error_code ignored;
  server_.close(ignored);
  beast::get_lowest_layer(ws_).close(ignored);
}

}  // namespace gateway
