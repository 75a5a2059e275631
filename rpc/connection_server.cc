#include "rpc/connection_server.h"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace rpc {

stream::BufferPool& ConnectionBufferPool() {
  static stream::BufferPool pool;
  return pool;
}

namespace {

// A strand of an io_context fits inside an any_io_executor; a strand of an any_io_executor does
// not, and would cost a heap block for every copy of the executor.
asio::any_io_executor ConnectionStrand(const asio::any_io_executor& ex) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  if (ex.target<IoStrand>() != nullptr) return ex;
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

}  // namespace

ConnectionServer::ConnectionServer(const ServiceRegistry& registry, asio::ip::tcp::socket socket,
                                   ConnectionOptions options)
    : registry_(registry),
      options_(options),
      strand_(ConnectionStrand(socket.get_executor())),
      socket_(std::move(socket)),
      source_(&socket_),
      writer_(&socket_, &strand_,
              options_.pool != nullptr ? options_.pool : &ConnectionBufferPool()),
      decoder_(&source_, options_.pool != nullptr ? options_.pool : &ConnectionBufferPool()),
      encoder_(&writer_) {
  if (options_.message_limit_for_testing != 0) {
    encoder_.SetMessageLimitForTesting(options_.message_limit_for_testing);
  }
  writer_.OnProgress([](void* self) { static_cast<ConnectionServer*>(self)->OnWriteProgress(); },
                     this);
}

ConnectionServer::~ConnectionServer() = default;

void ConnectionServer::Start(const ServiceRegistry& registry, asio::ip::tcp::socket socket,
                             ConnectionOptions options) {
  auto server = std::make_shared<ConnectionServer>(registry, std::move(socket), options);
  server->writer_.KeepAlive(server);
  asio::any_io_executor strand = server->strand_;
  asio::co_spawn(
      strand, [server = std::move(server)] { return server->Run(); }, asio::detached);
}

asio::awaitable<void> ConnectionServer::Run() {
  std::shared_ptr<ConnectionServer> self = shared_from_this();
  for (;;) {
    // A peer that does not take its responses gets no more of its requests read.
    while (OverBound()) co_await Sleep();

    // At a message boundary with no byte waiting (a new connection, or one whose peer is
    // between requests), the task ends instead of waiting; see WaitForBytes.
    Request request;
    source_.ParkIfIdle(true);
    stream::Status header = co_await decoder_.ReadValue(&request);
    const bool idle = source_.idle();
    source_.ParkIfIdle(false);
    if (idle) {
      parked_ = true;
      ReleaseIfIdle();
      WaitForBytes();
      co_return;
    }
    if (!header.ok()) break;  // ends the connection, silently

    ResolvedMethod method;
    stream::Status resolved = registry_.Resolve(request.ServiceMethod, &method);
    if (!resolved.ok()) {
      // The argument is consumed and dropped; a failure to do so shows at the next header.
      (void)co_await decoder_.SkipValue();
      SendResponse(request.ServiceMethod, request.Seq, resolved.text(), nullptr, nullptr);
      continue;
    }

    const stream::TypeInfo& arg_type = *method.method->arg_type;
    stream::ValuePtr arg = stream::MakeValue(arg_type);
    stream::Status read = co_await decoder_.ReadValue(arg.get(), arg_type);
    if (!read.ok()) {
      SendResponse(request.ServiceMethod, request.Seq, read.text(), nullptr, nullptr);
      continue;
    }

    StartCall(Call{std::move(request.ServiceMethod), request.Seq, method, std::move(arg),
                   stream::MakeValue(*method.method->reply_type)});
  }

  // Draining: the calls in flight still answer, and what they wrote still leaves.
  while (calls_in_flight_ > 0 || (!writer_.idle() && !writer_.failed())) co_await Sleep();
  Close();
  // A write cut short by the close still has its completion handler to run.
  while (writer_.writing()) co_await Sleep();
}

void ConnectionServer::WaitForBytes() {
  // The only thing an idle connection holds besides its objects: this wait, which keeps the
  // server alive and starts the reading task again. A failed or cancelled wait does too: the
  // look that follows then finds the end of the stream or the failure, and the connection ends.
  socket_.async_wait(
      asio::ip::tcp::socket::wait_read,
      asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code&) {
        self->parked_ = false;
        asio::co_spawn(
            self->strand_, [self] { return self->Run(); }, asio::detached);
      }));
}

void ConnectionServer::StartCall(Call call) {
  ++calls_in_flight_;
  asio::post(strand_, [self = shared_from_this(), call = std::move(call)]() mutable {
    self->RunCall(call);
  });
}

void ConnectionServer::RunCall(Call& call) {
  if (OverBound() || !deferred_.empty()) {
    // Runs when the output has drained (RunDeferredCalls), so that its reply is not one more
    // piece of output held for a peer that is not reading.
    deferred_.push_back(std::move(call));
    return;
  }
  std::string error = registry_.Invoke(call.method, call.arg.get(), call.reply.get());
  SendResponse(call.service_method, call.seq, error, call.reply.get(),
               call.method.method->reply_type);
  --calls_in_flight_;
  ReleaseIfIdle();
  Wake();
}

void ConnectionServer::ReleaseIfIdle() {
  // The last response of a busy spell is out of the encoder: an idle connection keeps no
  // message buffer.
  if (parked_ && calls_in_flight_ == 0) encoder_.ReleaseBuffer();
}

void ConnectionServer::RunDeferredCalls() {
  size_t i = 0;
  std::vector<Call> calls = std::move(deferred_);
  deferred_.clear();
  while (i < calls.size() && !OverBound()) RunCall(calls[i++]);
  // Those not run keep their order in front of any deferred meanwhile (there are none: RunCall
  // defers only while deferred_ is not empty or the output is over the bound).
  for (; i < calls.size(); ++i) deferred_.push_back(std::move(calls[i]));
}

bool ConnectionServer::OverBound() const {
  return writer_.unsent() > options_.max_unsent_bytes && !writer_.failed() && !closed_;
}

void ConnectionServer::SendResponse(const std::string& service_method, uint64_t seq,
                                    const std::string& error, const void* reply,
                                    const stream::TypeInfo* reply_type) {
  // Running on the strand is the send lock: header, body and flush are one uninterrupted step.
  if (closing_ || closed_) return;
  Response response;
  response.ServiceMethod = service_method;
  response.Seq = seq;
  response.Error = error;
  stream::Status s = encoder_.WriteValue(response);
  if (!s.ok()) {
    FailEncoding("rpc: strm error encoding response: " + s.text());
    return;
  }
  if (!error.empty()) {
    static const EmptyReply kEmptyReply;
    reply = &kEmptyReply;
    reply_type = &EmptyReply::StreamType();
  }
  s = encoder_.WriteValue(reply, *reply_type);
  if (!s.ok()) {
    FailEncoding("rpc: strm error encoding body: " + s.text());
    return;
  }
  // A failed write is kept by the writer and fails every later write; reading goes on.
  (void)writer_.Flush();
}

void ConnectionServer::FailEncoding(std::string line) {
  // A failure of the connection itself ends nothing here: the writer keeps it.
  if (writer_.failed()) return;
  if (!writer_.Flush().ok()) return;
  // The encoder failed for a reason of its own. What the buffer held still leaves; then the
  // line is logged and the connection closed, unless sending that output fails.
  closing_ = true;
  closing_line_ = std::move(line);
  FinishClosing();
}

void ConnectionServer::FinishClosing() {
  if (writer_.failed()) {
    closing_ = false;  // the connection failed under the flush: nothing is logged
    return;
  }
  if (!writer_.idle()) return;  // OnWriteProgress calls again
  closing_ = false;
  (options_.log != nullptr ? *options_.log : ProcessLog()).Write(closing_line_);
  Close();
}

void ConnectionServer::OnWriteProgress() {
  if (closing_) FinishClosing();
  if (!deferred_.empty() && !OverBound()) RunDeferredCalls();
  Wake();
}

void ConnectionServer::Close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  socket_.close(ignored);
  // Calls that were waiting for the output to drain now answer into a closed connection.
  if (!deferred_.empty()) RunDeferredCalls();
  Wake();
}

asio::awaitable<void> ConnectionServer::Sleep() {
  if (!wake_) wake_ = std::make_unique<asio::steady_timer>(strand_);
  wake_->expires_at(asio::steady_timer::time_point::max());
  asio::error_code ignored;
  co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

void ConnectionServer::Wake() {
  if (wake_) wake_->cancel();
}

}  // namespace rpc
