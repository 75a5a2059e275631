#include "rpc/connection_server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "rpc/memory_trim.h"

namespace rpc {

namespace {

stream::BufferPool* PoolOf(const ConnectionOptions& options) {
  return options.pool != nullptr ? options.pool : &stream::SharedBufferPool();
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The texts of the response kept for the next one may hold this much; longer ones are let go.
constexpr size_t kKeptResponseText = 4096;

}  // namespace

ConnectionServer::ConnectionServer(EventLoop& loop, const ServiceRegistry& registry, int fd,
                                   ConnectionOptions options)
    : loop_(loop),
      registry_(registry),
      log_(options.log != nullptr ? options.log : &ProcessLog()),
      fd_(fd),
      source_(this),
      writer_(this, PoolOf(options)),
      decoder_(&source_, PoolOf(options)),
      encoder_(&writer_, &stream::TypeRegistry::Global(),
               options.message_limit_for_testing != 0 ? options.message_limit_for_testing
                                                      : stream::kMaxByteCount),
      backpressure_(options.max_unsent_bytes) {
  writer_.OnProgress([](void* self) { static_cast<ConnectionServer*>(self)->OnOutput(); }, this);
}

ConnectionServer::~ConnectionServer() {
  if (fd_ >= 0) ::close(fd_);
  trim_.wanted = decoder_.HeldMuch();
}

ConnectionServer::TrimWhenGone::~TrimWhenGone() {
  // What the connection held is freed by now; the trim runs off this thread.
  if (wanted) ReleaseFreedMemorySoon();
}

void ConnectionServer::Start(EventLoop& loop, const ServiceRegistry& registry, int fd,
                             ConnectionOptions options) {
  auto server = std::make_shared<ConnectionServer>(loop, registry, fd, options);
  // Registered once, for bytes; the interest changes only when the state asks for other things.
  if (!loop.Watch(fd, server.get(), EventLoop::kIn)) return;  // the destructor closes it
  server->interest_ = EventLoop::kIn;
  server->self_ = server;
  server->WaitForBytes();
}

void ConnectionServer::Adopt(EventLoop& loop, const ServiceRegistry& registry,
                             asio::ip::tcp::socket socket, ConnectionOptions options) {
  asio::error_code ec;
  const int fd = socket.release(ec);
  if (ec) return;
  // Closed here if the loop goes away before it runs the start.
  struct Owned {
    explicit Owned(int fd) : fd(fd) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
  };
  auto owned = std::make_shared<Owned>(fd);
  loop.Post([&loop, &registry, owned, options] {
    Start(loop, registry, std::exchange(owned->fd, -1), options);
  });
}

void ConnectionServer::OnReady(uint32_t events) {
  if (state_ == State::kClosed) return;  // an event of the round in which it closed
  const bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
  if (writer_.writing() && ((events & EPOLLOUT) != 0 || failed)) {
    // The write that follows meets a failure and reports it; OnOutput moves the state on.
    writer_.OnWritable();
  }
  if ((events & EPOLLIN) != 0 || failed) {
    if (state_ == State::kWaiting) {
      Continue();
    } else if (state_ == State::kAwaiting && readable_.waiting()) {
      readable_.Wake(loop_.io());
    }
  }
  UpdateInterest();
}

void ConnectionServer::Abandon() {
  // The loop goes away: the connection closes without a word, and a reader waiting for bytes is
  // destroyed (it holds the server).
  std::shared_ptr<ConnectionServer> keep = shared_from_this();
  Close();
  readable_.Cancel();
}

void ConnectionServer::AwaitWritable(SocketWriter*) { UpdateInterest(); }

void ConnectionServer::UpdateInterest() {
  if (state_ == State::kClosed) return;
  uint32_t want = 0;
  if (state_ == State::kWaiting || state_ == State::kAwaiting) want |= EventLoop::kIn;
  if (writer_.writing()) want |= EventLoop::kOut;
  if (want == interest_) return;
  interest_ = want;
  loop_.Change(fd_, this, want);
}

asio::awaitable<void> ConnectionServer::Source::WaitReadable() {
  // Bytes already waiting are reported by the loop's next round.
  co_await server_->readable_.Wait();
}

asio::awaitable<stream::ReadResult> ConnectionServer::Source::ReadSome(std::span<uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::recv(server_->fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) co_return stream::ReadResult{static_cast<size_t>(n), stream::Status()};
    if (n == 0) co_return stream::ReadResult{0, stream::EofStatus()};
    const int error = errno;
    if (error == EINTR) continue;
    if (!WouldBlock(error)) {
      co_return stream::ReadResult{0,
                                   stream::Status::ConnectionError(
                                       std::error_code(error, std::system_category()).message())};
    }
    co_await server_->readable_.Wait();
  }
}

void ConnectionServer::WaitForBytes() {
  state_ = State::kWaiting;
  if (decoder_.buffered() == 0) {
    // Between requests: an idle connection keeps no values and no buffers.
    own_ = CallValues{};
    request_ = Request{};
    if (!resolved_.ok()) {
      // Its text holds the name the peer sent, which may be long.
      resolved_ = stream::Status();
      method_ = ResolvedMethod{};
    }
    if (writer_.idle()) encoder_.ReleaseBuffer();
  }
}

void ConnectionServer::Continue() {
  std::span<uint8_t> space = decoder_.Space();
  if (space.empty()) {
    // Never the case (a message that fits the buffer is whole once the buffer is full), but a
    // read into no room would say nothing; the awaitable reader handles any size.
    StartAwaiting();
    return;
  }
  const ssize_t n = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
  if (n > 0) decoder_.Add(static_cast<size_t>(n));
  if (n < 0 && (WouldBlock(errno) || errno == EINTR)) {
    WaitForBytes();
    return;
  }
  // The end of the stream or a failure: the awaitable reader meets it again when the buffer is
  // used up, and tells the decoder's story of it.
  if (n <= 0) peer_done_ = true;
  Serve();
}

void ConnectionServer::Serve() {
  for (;;) {
    Stop stop;
    {
      // The log lines of the batch's calls leave in one write, before the first of its answers.
      Log::Gather gather;
      stop = ServeBuffered();
    }
    (void)writer_.Flush();  // the answers of the batch leave in one gather write
    switch (stop) {
      case Stop::kNeedBytes:
        if (!peer_done_) {
          WaitForBytes();
          return;
        }
        [[fallthrough]];
      case Stop::kAwait:
        StartAwaiting();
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

    thread_local Request quick;
    serving_ = &quick;
    quick.ServiceMethod.clear();
    quick.Seq = 0;
    stream::Status s;
    switch (decoder_.ReadValueNow(&quick, &s)) {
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
      KeepRequest();
      step_ = Step::kArgument;  // the awaitable reader drops the argument and answers
      return Stop::kAwait;
    }
    CallValues& values = LoopValues();
    switch (decoder_.ReadValueNow(values.arg.get(), *method_.method->arg_type, &s)) {
      case Now::kNeedBytes:
      case Now::kAwait:
        KeepRequest();
        step_ = Step::kArgument;
        return Stop::kAwait;
      case Now::kDone:
        break;
    }
    if (s.ok()) {
      RunCall(values);
    } else {
      SendResponse(s.text(), nullptr, nullptr);
    }
    if (state_ == State::kClosing) return Stop::kClosing;
  }
}

void ConnectionServer::StartAwaiting() {
  state_ = State::kAwaiting;
  asio::co_spawn(
      loop_.executor(), [self = shared_from_this()] { return self->ReadAwaiting(); },
      asio::detached);
}

asio::awaitable<void> ConnectionServer::ReadAwaiting() {
  std::shared_ptr<ConnectionServer> self = shared_from_this();
  if (step_ == Step::kHeader) {
    serving_ = &request_;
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
    PrepareValues(own_);
    stream::Status s = co_await decoder_.ReadValue(own_.arg.get(), *method_.method->arg_type);
    if (s.ok()) {
      RunCall(own_);
    } else {
      SendResponse(s.text(), nullptr, nullptr);
    }
  }
  if (state_ == State::kClosing) {
    FinishClosing();
  } else {
    Serve();
  }
  UpdateInterest();
}

void ConnectionServer::KeepRequest() {
  if (serving_ == &request_) return;
  request_ = *serving_;
  serving_ = &request_;
}

void ConnectionServer::Resolve() {
  // A connection mostly calls the method of its previous request again.
  if (resolved_.ok() && method_.method != nullptr) {
    const std::string& name = serving_->ServiceMethod;
    const std::string& service = method_.service->name;
    const std::string& method = method_.method->name;
    if (name.size() == service.size() + 1 + method.size() && name[service.size()] == '.' &&
        name.compare(0, service.size(), service) == 0 &&
        name.compare(service.size() + 1, method.size(), method) == 0) {
      return;
    }
  }
  resolved_ = registry_.Resolve(serving_->ServiceMethod, &method_);
  if (!resolved_.ok()) method_ = ResolvedMethod{};
}

void ConnectionServer::PrepareValues(CallValues& values) {
  const MethodEntry* m = method_.method;
  // By type, not by method: types live as long as the program, a registry's methods do not.
  if (values.arg_type != m->arg_type || values.reply_type != m->reply_type) {
    values.arg = stream::MakeValue(*m->arg_type);
    values.reply = stream::MakeValue(*m->reply_type);
    values.arg_type = m->arg_type;
    values.reply_type = m->reply_type;
    return;
  }
  m->arg_type->reset(values.arg.get());
  m->reply_type->reset(values.reply.get());
}

ConnectionServer::CallValues& ConnectionServer::LoopValues() {
  thread_local std::vector<CallValues> sets;  // one per method called on this thread
  const MethodEntry* m = method_.method;
  for (CallValues& v : sets) {
    if (v.arg_type == m->arg_type && v.reply_type == m->reply_type) {
      PrepareValues(v);
      return v;
    }
  }
  sets.emplace_back();
  PrepareValues(sets.back());
  return sets.back();
}

void ConnectionServer::RunCall(CallValues& values) {
  std::string error = registry_.Invoke(method_, values.arg.get(), values.reply.get());
  SendResponse(error, values.reply.get(), method_.method->reply_type);
}

void ConnectionServer::SendResponse(const std::string& error, const void* reply,
                                    const stream::TypeInfo* reply_type) {
  // Everything runs on the loop's thread: header and body are one uninterrupted step.
  if (state_ == State::kClosing || state_ == State::kClosed) return;
  thread_local Response response;  // encoded at once: one per thread will do
  response.ServiceMethod.assign(serving_->ServiceMethod);
  response.Seq = serving_->Seq;
  response.Error.assign(error);
  stream::Status s = encoder_.WriteValue(response);
  if (response.ServiceMethod.capacity() + response.Error.capacity() > kKeptResponseText) {
    // A peer's long method name is not kept for the life of the thread.
    response = Response{};
  }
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
  closing_line_ = std::make_unique<std::string>(std::move(line));
}

void ConnectionServer::FinishClosing() {
  if (writer_.failed()) {
    // The connection failed under the flush: nothing is logged, and reading goes on until it
    // fails.
    Serve();
    return;
  }
  if (!writer_.idle()) return;  // OnOutput comes back
  log_->Write(*closing_line_);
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
  UpdateInterest();
}

void ConnectionServer::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  loop_.Forget(fd_, this);
  ::close(fd_);
  fd_ = -1;
  // The server may be inside one of its own calls: it is let go once they have returned.
  asio::post(loop_.executor(), [self = std::move(self_)] {});
}

}  // namespace rpc
