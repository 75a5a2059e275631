// The gateway end to end on loopback: a fake chat server (echo, or one that hangs up), the
// gateway in this process or as the chat-web program, and browsers played by a WebSocket client.
#include "chat/gateway/gateway.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace gateway {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Ends the test program when a test hangs: every wait below is on a socket or a log line.
class HangGuard {
 public:
  explicit HangGuard(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "gateway_test: hung for %lld s\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~HangGuard() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// A chat server stand-in on a loopback port: echoes every byte, or closes each connection as
// soon as it has read something.
class FakeServer {
 public:
  enum Mode { kEcho, kHangUp };
  explicit FakeServer(Mode mode)
      : mode_(mode), acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(tcp::socket s, Mode m) : socket(std::move(s)), mode(m) {}
    void Read() {
      socket.async_read_some(net::buffer(buf), [self = shared_from_this()](error_code ec,
                                                                           size_t n) {
        if (ec) return;
        if (self->mode == kHangUp) {
          self->socket.close(ec);
          return;
        }
        net::async_write(self->socket, net::buffer(self->buf, n), [self](error_code ec, size_t) {
          if (!ec) self->Read();
        });
      });
    }
    tcp::socket socket;
    Mode mode;
    char buf[3000];  // not a multiple of anything the gateway or client uses
  };
  void Accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Conn>(std::move(s), mode_)->Read();
      Accept();
    });
  }

  Mode mode_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A loopback port on which nothing listens.
uint16_t ClosedPort() {
  net::io_context io;
  tcp::acceptor a(io, {net::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The gateway in this process, on its own thread, with its log lines kept.
class TestGateway {
 public:
  TestGateway(uint16_t server_port, const std::string& web_root, Limits limits = {},
              const std::function<void(Options&)>& adjust = {}) {
    Options o;
    o.listen_host = "127.0.0.1";
    o.listen_port = 0;
    o.server_host = "127.0.0.1";
    o.server_port = server_port;
    o.web_root = web_root;
    if (adjust) adjust(o);
    gateway_ = std::make_unique<Gateway>(o, limits, [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
    std::string error;
    if (!gateway_->Listen(&error)) ADD_FAILURE() << error;
    thread_ = std::thread([this] { gateway_->Run(false); });
  }
  ~TestGateway() {
    gateway_->Stop();
    thread_.join();
  }
  uint16_t port() const { return gateway_->port(); }
  void Stop() { gateway_->Stop(); }
  void Join() {
    thread_.join();
    thread_ = std::thread([] {});
  }

  // The first log line that contains `text`, once it is written.
  std::string WaitLine(std::string_view text) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string found;
    cv_.wait(lock, [&] {
      for (const std::string& l : lines_) {
        if (l.find(text) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::unique_ptr<Gateway> gateway_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A browser's WebSocket to the gateway at `port`.
struct Browser {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};

  // Connects and asks for the upgrade; the error of the handshake.
  error_code Open(uint16_t port, std::string_view origin = "http://127.0.0.1") {
    error_code ec;
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return ec;
    std::string host = "127.0.0.1:" + std::to_string(port);
    std::string want_origin = origin == "http://127.0.0.1" ? "http://" + host : std::string(origin);
    ws.set_option(websocket::stream_base::decorator([want_origin](websocket::request_type& req) {
      if (!want_origin.empty()) req.set(http::field::origin, want_origin);
    }));
    ws.binary(true);
    ws.handshake(host, "/ws", ec);
    return ec;
  }

  // Reads until the gateway closes; its close code and reason.
  websocket::close_reason ReadToClose() {
    beast::flat_buffer buf;
    error_code ec;
    while (!ec) ws.read(buf, ec);
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    return ws.reason();
  }
};

// The status of a WebSocket upgrade request with header Origin `origin` (none when empty),
// read as plain HTTP: a refusal's status.
http::status UpgradeStatus(uint16_t port, const std::string& origin) {
  net::io_context io;
  tcp::socket s(io);
  s.connect({net::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req(http::verb::get, "/ws", 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  if (!origin.empty()) req.set(http::field::origin, origin);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 101 has no body to wait for
  http::read_header(s, buf, parser);
  return parser.get().result();
}

std::string TempWebRoot() {
  char tmpl[] = "/tmp/gateway_e2e.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/index.html") << "<!doctype html><title>chat</title>";
  std::ofstream(dir + "/app.js") << "console.log(1);";
  return dir;
}

class GatewayTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(root_); }
  HangGuard guard_{60s};
  std::string root_ = TempWebRoot();
};

TEST_F(GatewayTest, BytesRoundTripInAnyPieces) {
  FakeServer server(FakeServer::kEcho);
  TestGateway gw(server.port(), root_);
  Browser b;
  ASSERT_FALSE(b.Open(gw.port()));

  // Messages of many sizes, some larger than the gateway's pieces and the echo's reads.
  std::mt19937 rng(21);
  std::string sent;
  for (size_t size : {1, 2, 7, 100, 255, 256, 257, 1024, 4097, 16384, 16385, 70000, 3, 200000, 1}) {
    std::string msg(size, '\0');
    for (char& c : msg) c = static_cast<char>(rng());
    ASSERT_EQ(b.ws.write(net::buffer(msg)), size);
    sent += msg;
  }
  std::string got;
  beast::flat_buffer buf;
  while (got.size() < sent.size()) {
    b.ws.read(buf);
    got += beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
  }
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);

  b.ws.close(websocket::close_code::normal);
  std::string line = gw.WaitLine("disconnected");
  EXPECT_NE(line.find("Browser 127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(line.find("(browser closed the connection, code 1000): " + std::to_string(sent.size()) +
                      " bytes to the chat server, " + std::to_string(sent.size()) +
                      " bytes to the browser"),
            std::string::npos)
      << line;
  EXPECT_NE(gw.WaitLine("connected").find("Browser 127.0.0.1:"), std::string::npos);
}

TEST_F(GatewayTest, ChatServerDownClosesWith1013) {
  TestGateway gw(ClosedPort(), root_);
  Browser b;
  ASSERT_FALSE(b.Open(gw.port()));
  websocket::close_reason r = b.ReadToClose();
  EXPECT_EQ(r.code, 1013);
  EXPECT_EQ(r.reason, "chat server unavailable");
  EXPECT_NE(gw.WaitLine("disconnected").find("(chat server unavailable: connection refused)"),
            std::string::npos);
}

TEST_F(GatewayTest, ChatServerGoneClosesWith1012) {
  FakeServer server(FakeServer::kHangUp);
  TestGateway gw(server.port(), root_);
  Browser b;
  ASSERT_FALSE(b.Open(gw.port()));
  b.ws.write(net::buffer(std::string("hello")));
  websocket::close_reason r = b.ReadToClose();
  EXPECT_EQ(r.code, 1012);
  EXPECT_EQ(r.reason, "chat server closed the connection");
  EXPECT_NE(gw.WaitLine("disconnected").find("(chat server closed the connection): 5 bytes"),
            std::string::npos);
}

TEST_F(GatewayTest, Origins) {
  FakeServer server(FakeServer::kEcho);
  TestGateway gw(server.port(), root_);
  struct Case {
    const char* origin;  // "" sends none
    bool accepted;
  } cases[] = {
      {"http://127.0.0.1", true},  // the gateway's own host and port
      {"", true},
      {"http://evil.example", false},
      {"http://127.0.0.1:1", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    Browser b;
    error_code ec = b.Open(gw.port(), c.origin);
    if (c.accepted) {
      EXPECT_FALSE(ec) << ec.message();
    } else {
      EXPECT_EQ(ec, websocket::error::upgrade_declined);
      std::string origin = c.origin;
      EXPECT_EQ(UpgradeStatus(gw.port(), origin), http::status::forbidden);
    }
  }
}

TEST_F(GatewayTest, ConnectionLimit) {
  FakeServer server(FakeServer::kEcho);
  Limits limits;
  limits.max_connections = 2;
  TestGateway gw(server.port(), root_, limits);
  Browser a, b;
  ASSERT_FALSE(a.Open(gw.port()));
  ASSERT_FALSE(b.Open(gw.port()));
  EXPECT_EQ(UpgradeStatus(gw.port(), ""), http::status::service_unavailable);
  // A place freed is a place for the next browser.
  a.ws.close(websocket::close_code::normal);
  gw.WaitLine("disconnected");
  Browser d;
  EXPECT_FALSE(d.Open(gw.port()));
}

TEST_F(GatewayTest, MessageTooLargeClosesWith1009) {
  FakeServer server(FakeServer::kEcho);
  Limits limits;
  limits.max_message = 10000;
  TestGateway gw(server.port(), root_, limits);
  Browser b;
  ASSERT_FALSE(b.Open(gw.port()));
  error_code ec;
  b.ws.write(net::buffer(std::string(10001, 'x')), ec);
  // The gateway closes while the rest of the message may still be on its way, so the client
  // may see its connection reset after the close frame: the frame's code is what counts.
  beast::flat_buffer buf;
  while (!ec) b.ws.read(buf, ec);
  websocket::close_reason r = b.ws.reason();
  EXPECT_EQ(r.code, 1009) << ec.message();
  EXPECT_NE(gw.WaitLine("disconnected").find("(message over 10000 bytes)"), std::string::npos);
}

TEST_F(GatewayTest, IdleClosesWith1001) {
  FakeServer server(FakeServer::kEcho);
  Limits limits;
  limits.idle_timeout = 200ms;
  TestGateway gw(server.port(), root_, limits);
  Browser b;
  ASSERT_FALSE(b.Open(gw.port()));
  websocket::close_reason r = b.ReadToClose();
  EXPECT_EQ(r.code, 1001);
  EXPECT_EQ(r.reason, "idle");
}

TEST_F(GatewayTest, StopClosesWith1001) {
  FakeServer server(FakeServer::kEcho);
  TestGateway gw(server.port(), root_);
  Browser b;
  ASSERT_FALSE(b.Open(gw.port()));
  b.ws.write(net::buffer(std::string("x")));
  beast::flat_buffer buf;
  b.ws.read(buf);  // connected through to the server
  gw.Stop();
  websocket::close_reason r = b.ReadToClose();
  EXPECT_EQ(r.code, 1001);
  EXPECT_EQ(r.reason, "gateway stopping");
  gw.Join();  // Run returned
  EXPECT_NE(gw.WaitLine("disconnected").find("(gateway stopping)"), std::string::npos);
}

// One HTTP exchange on a fresh connection.
http::response<http::string_body> Fetch(uint16_t port, http::verb method, std::string target,
                                        std::string if_none_match = {},
                                        std::string accept_encoding = {}) {
  net::io_context io;
  beast::tcp_stream s(io);
  s.connect({net::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  if (!if_none_match.empty()) req.set(http::field::if_none_match, if_none_match);
  if (!accept_encoding.empty()) req.set(http::field::accept_encoding, accept_encoding);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  if (method == http::verb::head) parser.skip(true);
  http::read(s, buf, parser);
  return parser.release();
}

TEST_F(GatewayTest, Files) {
  TestGateway gw(ClosedPort(), root_);
  struct Case {
    http::verb method;
    const char* target;
    http::status status;
    const char* type;
    const char* body;
  } cases[] = {
      {http::verb::get, "/", http::status::ok, "text/html; charset=utf-8",
       "<!doctype html><title>chat</title>"},
      {http::verb::get, "/app.js?v=1", http::status::ok, "text/javascript; charset=utf-8",
       "console.log(1);"},
      {http::verb::head, "/app.js", http::status::ok, "text/javascript; charset=utf-8", ""},
      {http::verb::get, "/missing.js", http::status::not_found, "text/plain; charset=utf-8",
       nullptr},
      {http::verb::get, "/%2e%2e/etc/passwd", http::status::bad_request, nullptr, nullptr},
      {http::verb::get, "/ws", http::status::upgrade_required, nullptr, nullptr},
      {http::verb::post, "/", http::status::method_not_allowed, nullptr, nullptr},
      {http::verb::put, "/app.js", http::status::method_not_allowed, nullptr, nullptr},
      {http::verb::delete_, "/app.js", http::status::method_not_allowed, nullptr, nullptr},
      {http::verb::options, "*", http::status::method_not_allowed, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    auto res = Fetch(gw.port(), c.method, c.target);
    EXPECT_EQ(res.result(), c.status);
    if (c.type != nullptr) {
      EXPECT_EQ(res[http::field::content_type], c.type);
    }
    if (c.body != nullptr) {
      EXPECT_EQ(res.body(), c.body);
    }
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    if (c.status == http::status::ok) {
      EXPECT_EQ(res[http::field::cache_control], "no-cache");
      EXPECT_FALSE(res[http::field::etag].empty());
    }
    if (c.status == http::status::method_not_allowed) {
      EXPECT_EQ(res[http::field::allow], "GET, HEAD");
    }
  }
  // HEAD tells the length of what GET sends; an unchanged file is not sent again.
  auto head = Fetch(gw.port(), http::verb::head, "/app.js");
  EXPECT_EQ(head[http::field::content_length], "15");
  std::string etag(head[http::field::etag]);
  EXPECT_EQ(Fetch(gw.port(), http::verb::get, "/app.js", etag).result(),
            http::status::not_modified);
  EXPECT_EQ(Fetch(gw.port(), http::verb::get, "/app.js", "\"other\"").result(), http::status::ok);
}

// A compressed copy beside a file goes to browsers that accept gzip; either answer says that
// it depends on Accept-Encoding.
TEST_F(GatewayTest, CompressedCopies) {
  std::ofstream(root_ + "/app.js.gz") << "compressed";
  TestGateway gw(ClosedPort(), root_);
  auto gz = Fetch(gw.port(), http::verb::get, "/app.js", "", "gzip, deflate, br");
  EXPECT_EQ(gz.result(), http::status::ok);
  EXPECT_EQ(gz.body(), "compressed");
  EXPECT_EQ(gz[http::field::content_encoding], "gzip");
  EXPECT_EQ(gz[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(gz[http::field::vary], "Accept-Encoding");
  auto plain = Fetch(gw.port(), http::verb::get, "/app.js", "", "br");
  EXPECT_EQ(plain.body(), "console.log(1);");
  EXPECT_EQ(plain[http::field::content_encoding], "");
  EXPECT_EQ(plain[http::field::vary], "Accept-Encoding");
  EXPECT_NE(plain[http::field::etag], gz[http::field::etag]);
  auto head = Fetch(gw.port(), http::verb::head, "/app.js", "", "gzip");
  EXPECT_EQ(head[http::field::content_length], "10");
  EXPECT_EQ(head[http::field::content_encoding], "gzip");
  std::string etag(gz[http::field::etag]);
  EXPECT_EQ(Fetch(gw.port(), http::verb::get, "/app.js", etag, "gzip").result(),
            http::status::not_modified);
  // No copy, no Vary.
  EXPECT_EQ(Fetch(gw.port(), http::verb::get, "/", "", "gzip")[http::field::vary], "");
}

// Sends `request` as it is from `from` (a loopback address) and reads the answer's status
// line and header; the status, or 0 when the gateway closed without one.
int RawStatus(uint16_t port, const std::string& request, const char* from = "127.0.0.1") {
  net::io_context io;
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind({net::ip::make_address(from), 0});
  s.connect({net::ip::make_address("127.0.0.1"), port});
  net::write(s, net::buffer(request));
  std::string got;
  char buf[4096];
  error_code ec;
  while (got.find("\r\n\r\n") == std::string::npos && !ec) {
    got.append(buf, s.read_some(net::buffer(buf), ec));
  }
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

std::string Upgrade(const std::string& host, const std::string& origin) {
  return "GET /ws HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n";
}

std::string Get(const std::string& host, const std::string& more = "") {
  return "GET / HTTP/1.1\r\nHost: " + host + "\r\n" + more + "\r\n";
}

// A page on a name that an attacker's DNS points at the gateway (DNS rebinding) sends that
// name as Host and Origin alike: refused before any file or WebSocket. IP addresses, localhost,
// this machine's name and the names given are answered.
TEST_F(GatewayTest, HostNames) {
  FakeServer server(FakeServer::kEcho);
  TestGateway gw(server.port(), root_, {},
                 [](Options& o) { o.allow_hosts = {"chat.example.org"}; });
  std::string port = std::to_string(gw.port());
  char self[256] = {};
  ASSERT_EQ(::gethostname(self, sizeof self - 1), 0);
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {Upgrade("attacker.example:" + port, "http://attacker.example:" + port), 403},
      {Get("attacker.example:" + port), 403},
      {Get("127.0.0.1.attacker.example"), 403},
      {Upgrade("127.0.0.1:" + port, "http://127.0.0.1:" + port), 101},
      {Upgrade("localhost:" + port, "http://localhost:" + port), 101},
      {Upgrade("Chat.Example.Org", "http://chat.example.org"), 101},
      {Get("[::1]:" + port), 200},
      {Get(std::string(self) + ":" + port), 200},
      {"GET / HTTP/1.0\r\n\r\n", 200},  // no Host: not a browser
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(RawStatus(gw.port(), c.request), c.status);
  }
  EXPECT_NE(gw.WaitLine("refused: host attacker.example:" + port), "");
}

// No request here has a body: a Transfer-Encoding of any kind is refused, so that no proxy in
// front can read a request's end elsewhere than the gateway.
TEST_F(GatewayTest, TransferCodingsRefused) {
  TestGateway gw(ClosedPort(), root_);
  for (const char* coding : {"xchunked", "chunked, identity", "identity", "chunked", "gzip"}) {
    SCOPED_TRACE(coding);
    std::string te = "Transfer-Encoding: " + std::string(coding) + "\r\n";
    EXPECT_EQ(RawStatus(gw.port(), Get("127.0.0.1", te) + "0\r\n\r\n"), 400);
  }
  EXPECT_EQ(RawStatus(gw.port(), Get("127.0.0.1")), 200);
}

// A client must wait for the 101 before it sends frames; one that sends a frame in the same
// packet as its request is told so instead of losing the frame.
TEST_F(GatewayTest, FrameWithTheHandshakeRefused) {
  FakeServer server(FakeServer::kEcho);
  TestGateway gw(server.port(), root_);
  // A masked binary frame of "hi" (key 0): FIN + binary, MASK + length 2, key, payload.
  const std::string frame("\x82\x82\0\0\0\0hi", 8);
  std::string host = "127.0.0.1:" + std::to_string(gw.port());
  EXPECT_EQ(RawStatus(gw.port(), Upgrade(host, "http://" + host) + frame), 400);
  EXPECT_NE(gw.WaitLine("8 bytes sent before the WebSocket opened"), "");
}

// A connection from `from` that sends nothing.
std::unique_ptr<tcp::socket> Silent(net::io_context& io, uint16_t port, const char* from) {
  auto s = std::make_unique<tcp::socket>(io);
  s->open(tcp::v4());
  s->bind({net::ip::make_address(from), 0});
  s->connect({net::ip::make_address("127.0.0.1"), port});
  return s;
}

// Whether the gateway has closed `s` (read until the end).
bool ClosedByGateway(tcp::socket& s) {
  char buf[512];
  error_code ec;
  while (!ec) s.read_some(net::buffer(buf), ec);
  return ec == net::error::eof || ec == net::error::connection_reset;
}

// /metrics, read from an address of its own so as not to count against the others.
std::string MetricsPage(uint16_t port) {
  auto res = [&] {
    net::io_context io;
    beast::tcp_stream s(io);
    s.socket().open(tcp::v4());
    s.socket().bind({net::ip::make_address("127.0.0.9"), 0});
    s.connect({net::ip::make_address("127.0.0.1"), port});
    http::request<http::empty_body> req(http::verb::get, "/metrics", 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> r;
    http::read(s, buf, r);
    return r;
  }();
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  return res.body();
}

// 4,100 connections from one address that send nothing: the address holds 64 places at most,
// each newcomer from it taking the place of its oldest silent one, and a browser from another
// address gets the page.
TEST_F(GatewayTest, SilentCrowdFromOneAddress) {
  Limits limits;
  limits.first_request_timeout = std::chrono::minutes(10);  // only eviction closes them here
  TestGateway gw(ClosedPort(), root_, limits);
  net::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> crowd;
  for (int i = 0; i < 4100; ++i) crowd.push_back(Silent(io, gw.port(), "127.0.0.1"));
  EXPECT_EQ(RawStatus(gw.port(), Get("127.0.0.1"), "127.0.0.2"), 200);
  std::string page = MetricsPage(gw.port());
  EXPECT_NE(page.find("chat_web_closed_total{reason=\"evicted\"} 4036\n"), std::string::npos)
      << page;
  EXPECT_NE(page.find("chat_web_connections_total 4102\n"), std::string::npos) << page;
  EXPECT_TRUE(ClosedByGateway(*crowd.front()));
}

// A full gateway: silent connections give their places to newcomers; a WebSocket and an HTTP
// connection that has asked for something keep theirs.
TEST_F(GatewayTest, SilentGiveWayToTalking) {
  FakeServer server(FakeServer::kEcho);
  Limits limits;
  limits.max_connections = 4;
  limits.first_request_timeout = std::chrono::minutes(10);
  TestGateway gw(server.port(), root_, limits);
  Browser ws;
  ASSERT_FALSE(ws.Open(gw.port()));
  net::io_context io;
  beast::tcp_stream kept(io);
  kept.connect({net::ip::make_address("127.0.0.1"), gw.port()});
  auto fetch = [&] {
    http::request<http::empty_body> req(http::verb::get, "/app.js", 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(kept, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(kept, buf, res);
    return res.result();
  };
  EXPECT_EQ(fetch(), http::status::ok);
  std::vector<std::unique_ptr<tcp::socket>> crowd;
  for (int i = 0; i < 10; ++i) crowd.push_back(Silent(io, gw.port(), "127.0.0.3"));
  EXPECT_EQ(RawStatus(gw.port(), Get("127.0.0.1"), "127.0.0.2"), 200);
  EXPECT_EQ(fetch(), http::status::ok);
  ws.ws.write(net::buffer(std::string("still here")));
  beast::flat_buffer buf;
  ws.ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "still here");
  for (size_t i = 0; i + 2 < crowd.size(); ++i) EXPECT_TRUE(ClosedByGateway(*crowd[i])) << i;
}

// Every place of an address taken by connections that talk: the next from it gets 429, one
// from elsewhere its page.
TEST_F(GatewayTest, PlacesPerAddress) {
  FakeServer server(FakeServer::kEcho);
  TestGateway gw(server.port(), root_, {}, [](Options& o) { o.max_per_address = 2; });
  Browser a, b;
  ASSERT_FALSE(a.Open(gw.port()));
  ASSERT_FALSE(b.Open(gw.port()));
  EXPECT_EQ(RawStatus(gw.port(), Get("127.0.0.1")), 429);
  EXPECT_EQ(RawStatus(gw.port(), Get("127.0.0.1"), "127.0.0.2"), 200);
  EXPECT_NE(gw.WaitLine("Refused 1 browser connection(s): 2 connections open from 127.0.0.1"), "");
  // A silent one of the address gives way to the next from it.
  a.ws.close(websocket::close_code::normal);
  gw.WaitLine("disconnected");
  net::io_context io;
  auto silent = Silent(io, gw.port(), "127.0.0.1");
  EXPECT_EQ(RawStatus(gw.port(), Get("127.0.0.1")), 200);
  EXPECT_TRUE(ClosedByGateway(*silent));
  EXPECT_NE(MetricsPage(gw.port()).find("chat_web_refused_total{reason=\"address\"} 1\n"),
            std::string::npos);
}

TEST_F(GatewayTest, SilentConnectionClosed) {
  Limits limits;
  limits.first_request_timeout = 100ms;
  TestGateway gw(ClosedPort(), root_, limits);
  net::io_context io;
  auto silent = Silent(io, gw.port(), "127.0.0.1");
  EXPECT_TRUE(ClosedByGateway(*silent));
  // So is one that sends a request's beginning only.
  auto slow = Silent(io, gw.port(), "127.0.0.1");
  net::write(*slow, net::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  EXPECT_TRUE(ClosedByGateway(*slow));
  EXPECT_NE(MetricsPage(gw.port()).find("chat_web_closed_total{reason=\"silent\"} 2\n"),
            std::string::npos);
}

// The chat-web program: a bad command line, and SIGTERM with a browser connected.
struct Process {
  pid_t pid = -1;
  int err = -1;  // its standard error
  std::string Read() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(err, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(err, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~Process() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      Wait();
    }
    if (err >= 0) ::close(err);
  }
};

Process Spawn(std::vector<std::string> args) {
  args.insert(args.begin(), CHAT_WEB_BINARY);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  Process p;
  EXPECT_EQ(::posix_spawn(&p.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  p.err = fds[0];
  return p;
}

TEST_F(GatewayTest, ProgramBadCommandLine) {
  Process p = Spawn({"--listen", "nowhere"});
  std::string err = p.Read();
  EXPECT_EQ(p.Wait(), 2);
  EXPECT_NE(err.find("--listen wants"), std::string::npos) << err;
  EXPECT_NE(err.find("usage: chat-web"), std::string::npos) << err;
}

TEST_F(GatewayTest, ProgramStopsOnSigterm) {
  FakeServer server(FakeServer::kEcho);
  Process p = Spawn({"--listen", "127.0.0.1:0", "--server",
                     "127.0.0.1:" + std::to_string(server.port()), "--web-root", root_});
  std::string line = p.ReadLine();
  // "YYYY/MM/DD HH:MM:SS Web gateway started on 127.0.0.1:PORT"
  ASSERT_EQ(line.size() > 20 ? line.substr(20, 33) : line, "Web gateway started on 127.0.0.1:");
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[13], ':');
  uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  Browser b;
  ASSERT_FALSE(b.Open(port));
  b.ws.write(net::buffer(std::string("x")));
  beast::flat_buffer buf;
  b.ws.read(buf);
  ::kill(p.pid, SIGTERM);
  websocket::close_reason r = b.ReadToClose();
  EXPECT_EQ(r.code, 1001);
  EXPECT_EQ(r.reason, "gateway stopping");
  EXPECT_EQ(p.Wait(), 0);
  std::string rest = p.Read();
  EXPECT_NE(rest.find("(gateway stopping): 1 bytes to the chat server, 1 bytes to the browser"),
            std::string::npos)
      << rest;
  EXPECT_NE(rest.find("Web gateway stopped"), std::string::npos) << rest;
}

}  // namespace
}  // namespace gateway
