#include "rpc/connection_server.h"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <typeinfo>
#include <utility>

namespace rpc {

stream::BufferPool& ConnectionBufferPool() {
  static stream::BufferPool pool;
  return pool;
}

namespace {

// A strand of an io_context fits inside an any_io_executor; a strand of an any_io_executor does
// not, and would cost a heap block for every copy of the executor. The type is compared by
// target_type: any_io_executor::target does not check it.
asio::any_io_executor ConnectionExecutor(const asio::any_io_executor& ex, bool one_thread) {
  using IoExecutor = asio::io_context::executor_type;
  using IoStrand = asio::strand<IoExecutor>;
  if (ex.target_type() == typeid(IoStrand)) return ex;
  if (ex.target_type() == typeid(IoExecutor)) {
    if (one_thread) return ex;
    return asio::make_strand(*ex.target<IoExecutor>());
  }
  return asio::make_strand(ex);
}

stream::BufferPool* PoolOf(const ConnectionOptions& options) {
  return options.pool != nullptr ? options.pool : &ConnectionBufferPool();
}

bool WouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

ConnectionServer::ConnectionServer(const ServiceRegistry& registry, asio::ip::tcp::socket socket,
                                   ConnectionOptions options)
    : registry_(registry),
      options_(options),
      executor_(ConnectionExecutor(socket.get_executor(), options.one_thread)),
      socket_(std::move(socket)),
      source_(&socket_),
      writer_(&socket_, &executor_, PoolOf(options_)),
      decoder_(&source_, PoolOf(options_)),
      encoder_(&writer_),
      backpressure_(options_.max_unsent_bytes) {
  if (options_.message_limit_for_testing != 0) {
    encoder_.SetMessageLimitForTesting(options_.message_limit_for_testing);
  }
  writer_.OnProgress([](void* self) { static_cast<ConnectionServer*>(self)->OnOutput(); }, this);
  // Reads and writes look without waiting; the asynchronous operations do not mind.
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
}

ConnectionServer::~ConnectionServer() = default;

void ConnectionServer::Start(const ServiceRegistry& registry, asio::ip::tcp::socket socket,
                             ConnectionOptions options) {
  auto server = std::make_shared<ConnectionServer>(registry, std::move(socket), options);
  server->writer_.KeepAlive(server);
  // Nothing else knows the socket yet, so the wait may start from here.
  server->WaitForBytes();
}

void ConnectionServer::WaitForBytes() {
  state_ = State::kWaiting;
  if (decoder_.buffered() == 0) {
    // Between requests: an idle connection keeps no values and no buffers.
    arg_.reset();
    reply_.reset();
    values_of_ = nullptr;
    if (writer_.idle()) encoder_.ReleaseBuffer();
  }
  // The wait keeps the server alive. A failed wait continues too: the read that follows meets
  // the failure, and the connection ends.
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     asio::bind_executor(executor_, [self = shared_from_this()](
                                                        const asio::error_code&) {
                       if (self->state_ == State::kWaiting) self->Continue();
                     }));
}

void ConnectionServer::Continue() {
  std::span<uint8_t> space = decoder_.Space();
  if (space.empty()) {
    // Never the case (a message that fits the buffer is whole once the buffer is full), but a
    // read into no room would say nothing; the awaitable reader handles any size.
    state_ = State::kAwaiting;
    asio::co_spawn(
        executor_, [self = shared_from_this()] { return self->ReadAwaiting(); }, asio::detached);
    return;
  }
  asio::error_code ec;
  const size_t n = socket_.read_some(asio::buffer(space.data(), space.size()), ec);
  decoder_.Add(n);
  if (WouldBlock(ec)) {
    WaitForBytes();
    return;
  }
  // The end of the stream or a failure: the awaitable reader meets it again when the buffer is
  // used up, and tells the decoder's story of it.
  if (ec) peer_done_ = true;
  Serve();
}

void ConnectionServer::Serve() {
  for (;;) {
    const Stop stop = ServeBuffered();
    (void)writer_.Flush();  // the answers of the batch leave in one gather write
    switch (stop) {
      case Stop::kNeedBytes:
        if (!peer_done_) {
          WaitForBytes();
          return;
        }
        [[fallthrough]];
      case Stop::kAwait:
        state_ = State::kAwaiting;
        asio::co_spawn(
            executor_, [self = shared_from_this()] { return self->ReadAwaiting(); },
            asio::detached);
        return;
      case Stop::kHeld:
        if (backpressure_.Resume(writer_)) continue;  // the flush took it all
        state_ = State::kHeld;                        // OnOutput resumes it
        return;
      case Stop::kEnded:
        EndReading();
        return;
      case Stop::kClosing:
        FinishClosing();
        return;
    }
  }
}

ConnectionServer::Stop ConnectionServer::ServeBuffered() {
  using Now = stream::StreamDecoder::Now;
  state_ = State::kServing;
  for (;;) {
    if (!backpressure_.Admit(writer_)) return Stop::kHeld;

    request_.ServiceMethod.clear();
    request_.Seq = 0;
    stream::Status s;
    switch (decoder_.ReadValueNow(&request_, &s)) {
      case Now::kNeedBytes:
        return Stop::kNeedBytes;
      case Now::kAwait:
        step_ = Step::kHeader;
        return Stop::kAwait;
      case Now::kDone:
        break;
    }
    if (!s.ok()) return Stop::kEnded;  // silently

    Resolve();
    if (!resolved_.ok()) {
      step_ = Step::kArgument;  // the awaitable reader drops the argument and answers
      return Stop::kAwait;
    }
    PrepareValues();
    switch (decoder_.ReadValueNow(arg_.get(), *method_.method->arg_type, &s)) {
      case Now::kNeedBytes:
      case Now::kAwait:
        step_ = Step::kArgument;
        return Stop::kAwait;
      case Now::kDone:
        break;
    }
    if (s.ok()) {
      RunCall();
    } else {
      SendResponse(s.text(), nullptr, nullptr);
    }
    if (state_ == State::kClosing) return Stop::kClosing;
  }
}

asio::awaitable<void> ConnectionServer::ReadAwaiting() {
  std::shared_ptr<ConnectionServer> self = shared_from_this();
  if (step_ == Step::kHeader) {
    request_.ServiceMethod.clear();
    request_.Seq = 0;
    stream::Status s = co_await decoder_.ReadValue(&request_);
    if (!s.ok()) {
      EndReading();
      co_return;
    }
    Resolve();
  }
  step_ = Step::kHeader;
  if (!resolved_.ok()) {
    // The argument is consumed and dropped; a failure to do so shows at the next header.
    (void)co_await decoder_.SkipValue();
    SendResponse(resolved_.text(), nullptr, nullptr);
  } else {
    PrepareValues();
    stream::Status s = co_await decoder_.ReadValue(arg_.get(), *method_.method->arg_type);
    if (s.ok()) {
      RunCall();
    } else {
      SendResponse(s.text(), nullptr, nullptr);
    }
  }
  if (state_ == State::kClosing) {
    FinishClosing();
    co_return;
  }
  Serve();
}

void ConnectionServer::Resolve() {
  // A connection mostly calls the method of its previous request again.
  if (resolved_.ok() && method_.method != nullptr) {
    const std::string& name = request_.ServiceMethod;
    const std::string& service = method_.service->name;
    const std::string& method = method_.method->name;
    if (name.size() == service.size() + 1 + method.size() && name[service.size()] == '.' &&
        name.compare(0, service.size(), service) == 0 &&
        name.compare(service.size() + 1, method.size(), method) == 0) {
      return;
    }
  }
  resolved_ = registry_.Resolve(request_.ServiceMethod, &method_);
  if (!resolved_.ok()) method_ = ResolvedMethod{};
}

void ConnectionServer::PrepareValues() {
  const MethodEntry* m = method_.method;
  if (values_of_ != m) {
    arg_ = stream::MakeValue(*m->arg_type);
    reply_ = stream::MakeValue(*m->reply_type);
    values_of_ = m;
    return;
  }
  m->arg_type->reset(arg_.get());
  m->reply_type->reset(reply_.get());
}

void ConnectionServer::RunCall() {
  std::string error = registry_.Invoke(method_, arg_.get(), reply_.get());
  SendResponse(error, reply_.get(), method_.method->reply_type);
}

void ConnectionServer::SendResponse(const std::string& error, const void* reply,
                                    const stream::TypeInfo* reply_type) {
  // Everything runs on the connection's executor: header and body are one uninterrupted step.
  if (state_ == State::kClosing || state_ == State::kClosed) return;
  response_.ServiceMethod.assign(request_.ServiceMethod);
  response_.Seq = request_.Seq;
  response_.Error.assign(error);
  stream::Status s = encoder_.WriteValue(response_);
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
  // A failed write is kept by the writer and fails every later write; reading goes on. The
  // flush comes at the end of the batch.
}

void ConnectionServer::FailEncoding(std::string line) {
  // A failure of the connection itself ends nothing here: the writer keeps it.
  if (writer_.failed()) return;
  if (!writer_.Flush().ok()) return;
  // The encoder failed for a reason of its own. What the buffer held still leaves; then the
  // line is logged and the connection closed, unless sending that output fails.
  state_ = State::kClosing;
  closing_line_ = std::move(line);
}

void ConnectionServer::FinishClosing() {
  if (writer_.failed()) {
    // The connection failed under the flush: nothing is logged, and reading goes on until it
    // fails.
    Serve();
    return;
  }
  if (!writer_.idle()) return;  // OnOutput comes back
  (options_.log != nullptr ? *options_.log : ProcessLog()).Write(closing_line_);
  Close();
}

void ConnectionServer::EndReading() {
  // Nothing more is read; what was written still leaves.
  state_ = State::kDraining;
  if (writer_.idle() || writer_.failed()) Close();  // else OnOutput closes it
}

void ConnectionServer::OnOutput() {
  switch (state_) {
    case State::kHeld:
      if (backpressure_.Resume(writer_)) Serve();
      break;
    case State::kDraining:
      if (writer_.idle() || writer_.failed()) Close();
      break;
    case State::kClosing:
      FinishClosing();
      break;
    case State::kWaiting:
      // The last response of a busy spell is out: an idle connection keeps no message buffer.
      if (decoder_.buffered() == 0 && writer_.idle()) encoder_.ReleaseBuffer();
      break;
    case State::kServing:
    case State::kAwaiting:
    case State::kClosed:
      break;
  }
}

void ConnectionServer::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  asio::error_code ignored;
  socket_.close(ignored);
}

}  // namespace rpc
