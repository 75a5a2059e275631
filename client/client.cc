/*
 * Carries calls over one TCP socket: a request is written on the connection's strand, its
 * completion is stored under a sequence number, and a reading coroutine takes it out again when
 * the response with that number arrives. The start functions and Close dispatch onto the strand,
 * so the state, the encoder and the table of calls need no lock. A connection moves forward
 * through its states and cannot be reopened once lost. The reading coroutine shares ownership of
 * the connection, so a client has to close it to end the reading.
 */
#include "chat/client/client.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <unordered_map>

#include "chat/rpc/header.h"
#include "chat/rpc/socket_io.h"
#include "chat/stream/decoder.h"
#include "chat/stream/encoder.h"

namespace chat::client {
namespace internal {

// The client's side of one connection. Everything runs on its strand: calls write under it,
// one reading task reads the responses and completes the calls by Seq.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(asio::any_io_executor executor)
      : strand_(asio::make_strand(executor)),
        socket_(strand_),
        source_(&socket_),
        port_(&socket_, &strand_),
        writer_(&port_, &base::SharedBufferPool()),
        decoder_(&source_, &base::SharedBufferPool()),
        encoder_(&writer_) {}

  // Returns the strand, not the executor passed in, so a handler without an executor of its own
  // completes on the strand too, and no response is read while it runs.
  const asio::any_io_executor& executor() const { return strand_; }

  void Connect(std::string host, uint16_t port, Done done) {
    // One attempt per connection: after a failed connect or a loss, this answers with the stored
    // status instead of trying again.
    if (state_ != State::kNew) {
      done(state_ == State::kLost ? lost_ : base::Status::Error("client: already connected"));
      return;
    }
    state_ = State::kConnecting;
    asio::co_spawn(strand_, ConnectAndRead(std::move(host), port, std::move(done)), asio::detached);
  }

  void Call(std::string service_method, const stream::TypeInfo& arg_type, const void* arg,
            const stream::TypeInfo& reply_type, void* reply, Done done) {
    if (state_ != State::kOpen) {
      done(state_ == State::kLost ? lost_ : base::Status::Error("client: not connected"));
      return;
    }
    uint64_t seq = next_seq_++;
    rpc::Request request;
    request.ServiceMethod = std::move(service_method);
    request.Seq = seq;
    base::Status s = encoder_.WriteValue(request);
    if (s.ok()) s = encoder_.WriteValue(arg, arg_type);
    if (s.ok()) s = writer_.Flush();
    if (!s.ok()) {
      if (writer_.failed()) {
        // The socket failed under the write: the connection is lost, as the reader would say.
        Lose(writer_.failure().text());
        done(lost_);
        return;
      }
      // Part of the request may be out already, so the stream cannot be trusted any more.
      done(s);
      // The failing call has its own error by now; the others in flight get the same text behind
      // the "connection lost" prefix.
      Lose(s.text());
      return;
    }
    // Registering after the flush cannot miss the response: the reader needs this strand, so it
    // cannot look up `seq` before this function returns.
    pending_.emplace(seq, Pending{&reply_type, reply, std::move(done)});
  }

  void Close() { Lose("closed"); }

 private:
  enum class State { kNew, kConnecting, kOpen, kLost };
  // `reply` points into storage that the client's `done` keeps alive through its capture, so
  // `done` must outlive the reading of the reply.
  struct Pending {
    const stream::TypeInfo* reply_type;
    void* reply;
    Done done;
  };

  asio::awaitable<void> ConnectAndRead(std::string host, uint16_t port, Done done) {
    // Keeps the connection alive across every suspension below, even when the client has dropped
    // its pointer.
    std::shared_ptr<Connection> self = shared_from_this();
    // Done here and not in the constructor, where no shared_ptr owns the object yet and
    // weak_from_this() would be empty.
    port_.KeepAlive(weak_from_this());
    asio::error_code ec;
    asio::ip::tcp::resolver resolver(strand_);
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    // After a Close during the resolve the socket is closed already, and connecting would open it
    // again.
    if (!ec && state_ == State::kConnecting) {
      co_await asio::async_connect(socket_, endpoints,
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
    if (state_ != State::kConnecting) {  // closed meanwhile
      done(lost_);
      co_return;
    }
    if (ec) {
      // Set directly and not through Lose, so that the text names the failed connect. No call can
      // be pending, since Call refuses until the state is kOpen.
      state_ = State::kLost;
      lost_ = base::Status::ConnectionError("client: connect to " + host + " port " +
                                            std::to_string(port) + ": " + ec.message());
      // Overwrites `ec`, so the message above has to be built first.
      socket_.close(ec);
      done(lost_);
      co_return;
    }
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    // Set before `done` runs, so that a call started from inside it is accepted.
    state_ = State::kOpen;
    done(base::Status());
    co_await ReadResponses();
  }

  asio::awaitable<void> ReadResponses() {
    while (state_ == State::kOpen) {
      rpc::Response response;
      base::Status s = co_await decoder_.ReadValue(&response);
      if (!s.ok()) {
        Lose(s.text());
        co_return;
      }
      auto it = pending_.find(response.Seq);
      if (it == pending_.end()) {  // not ours: drop the body
        s = co_await decoder_.SkipValue();
        if (!s.ok()) Lose(s.text());
        continue;
      }
      // Taken out of the table before the body is read: a Lose during that wait would otherwise
      // complete the same call a second time.
      Pending call = std::move(it->second);
      pending_.erase(it);
      if (!response.Error.empty()) {
        s = co_await decoder_.SkipValue();  // the empty record
        call.done(base::Status::Error(std::move(response.Error)));
        if (!s.ok()) Lose(s.text());
        continue;
      }
      // A reply that cannot be read fails its call only: the next read starts at the next
      // message.
      call.done(co_await decoder_.ReadValue(call.reply, *call.reply_type));
    }
  }

  // Ends the connection, once: every call in flight, and every later one, fails.
  void Lose(const std::string& reason) {
    // The first reason wins. After a Close the pending read fails as well, and its error must not
    // replace "closed".
    if (state_ == State::kLost) return;
    state_ = State::kLost;
    lost_ = base::Status::ConnectionError("client: connection lost: " + reason);
    asio::error_code ignored;
    socket_.close(ignored);
    // The callbacks run over a local map, so whatever they start cannot disturb the loop.
    std::unordered_map<uint64_t, Pending> pending;
    pending.swap(pending_);
    for (auto& [seq, call] : pending) call.done(lost_);
  }

  // The order matters: members are initialized as declared, and each of the socket, source, port,
  // writer and coders is built from ones above it.
  asio::any_io_executor strand_;
  asio::ip::tcp::socket socket_;
  rpc::SocketSource source_;
  rpc::AsioWritePort port_;
  rpc::SocketWriter writer_;
  stream::StreamDecoder decoder_;
  stream::StreamEncoder encoder_;
  State state_ = State::kNew;
  base::Status lost_;
  uint64_t next_seq_ = 1;
  std::unordered_map<uint64_t, Pending> pending_;
};

std::shared_ptr<Connection> NewConnection(asio::any_io_executor executor) {
  return std::make_shared<Connection>(std::move(executor));
}

// Lets the templates in the header reach the executor while Connection is only declared there.
asio::any_io_executor ExecutorOf(const Connection& connection) { return connection.executor(); }

void StartConnect(const std::shared_ptr<Connection>& connection, std::string host, uint16_t port,
                  Done done) {
  asio::dispatch(connection->executor(),
                 [c = connection, host = std::move(host), port, done = std::move(done)]() mutable {
                   c->Connect(std::move(host), port, std::move(done));
                 });
}

void StartCall(const std::shared_ptr<Connection>& connection, std::string service_method,
               const stream::TypeInfo& arg_type, const void* arg,
               const stream::TypeInfo& reply_type, void* reply, Done done) {
  // The type descriptions are captured by reference and `arg` and `reply` as pointers, so they
  // must outlive the queued call.
  asio::dispatch(connection->executor(),
                 [c = connection, method = std::move(service_method), &arg_type, arg, &reply_type,
                  reply, done = std::move(done)]() mutable {
                   c->Call(std::move(method), arg_type, arg, reply_type, reply, std::move(done));
                 });
}

void Close(const std::shared_ptr<Connection>& connection) {
  asio::dispatch(connection->executor(), [c = connection] { c->Close(); });
}

}  // namespace internal

Client::Client(asio::any_io_executor executor)
    : connection_(internal::NewConnection(std::move(executor))) {}

Client::Client() : own_context_(std::make_unique<asio::io_context>(1)) {
  // The work guard must exist before the thread starts, or run() could find nothing to do and
  // return at once.
  own_work_.emplace(own_context_->get_executor());
  connection_ = internal::NewConnection(own_context_->get_executor());
  own_thread_ = std::thread([context = own_context_.get()] { context->run(); });
}

Client::~Client() {
  Close();
  // With its own thread, the client waits here until the closed connection's handlers have run, so
  // it must not be destroyed on that thread. With a caller's executor nothing is waited for, and
  // calls in flight fail once that context runs the close.
  if (own_context_) {
    own_work_.reset();
    own_thread_.join();
  }
  connection_.reset();
}

}  // namespace chat::client
