#include "chat/rpc/connection_server.h"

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

#include "chat/rpc/memory_trim.h"

namespace rpc {

namespace {

base::BufferPool* PoolOf(const ConnectionOptions& options) {
  return options.pool != nullptr ? options.pool : &base::SharedBufferPool();
}

// The texts of the response kept for the next one may hold this much; longer ones are let go.
constexpr size_t kKeptResponseText = 4096;

}  // namespace

ConnectionServer::ConnectionServer(EventLoop& loop, const ServiceRegistry& registry, int fd,
                                   ConnectionOptions options)
    : loop_(loop),
      registry_(registry),
      log_(options.log != nullptr ? options.log : &ProcessLog()),
      fd_(fd),
      reader_(fd, registry, PoolOf(options)),
      writer_(this, PoolOf(options)),
      encoder_(&writer_, &stream::TypeRegistry::Global(),
               options.message_limit != 0 ? options.message_limit : stream::kMaxByteCount),
      backpressure_(options.max_unsent_bytes,
                    options.budget != nullptr ? options.budget : &ProcessOutputBudget()),
      pace_ticks_(options.pace_ticks),
      pace_bytes_(options.pace_bytes) {
  writer_.set_budget(options.budget != nullptr ? options.budget : &ProcessOutputBudget());
}

ConnectionServer::~ConnectionServer() {
  if (fd_ >= 0) ::close(fd_);
  trim_.wanted = reader_.HeldMuch() || writer_.held_much();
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
  server->Rest();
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
  if (ending_ == Ending::kClosed) return;  // an event of the round in which it closed
  const bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
  if (writer_.writing() && ((events & EPOLLOUT) != 0 || failed)) {
    if (writer_.streaming() && !failed) {
      // A streamed reply's slice leaves after the round's other answers.
      loop_.AfterSends(this);
    } else {
      // The write that follows meets a failure and reports it; OnProgress moves the state on.
      writer_.OnWritable();
    }
  }
  if ((events & EPOLLIN) != 0 || failed) {
    if (reading_ == Reading::kIdle) {
      Continue();
    } else if (reading_ == Reading::kAwaiting) {
      reader_.Readable(loop_.io());
    }
  }
  UpdateInterest();
}

bool ConnectionServer::ReadFirst(uint32_t events, SendBatch::Read* read) {
  // The read OnReady's Continue would make: the loop makes it, with those of other connections.
  if (ending_ == Ending::kClosed || reading_ != Reading::kIdle) return false;
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) == 0) return false;
  std::span<uint8_t> room = reader_.ReadRoom();
  if (room.empty()) return false;
  *read = SendBatch::Read{fd_, room.data(), room.size(), 0};
  return true;
}

void ConnectionServer::OnAfterSends() {
  if (ending_ == Ending::kClosed || !writer_.writing()) return;
  writer_.OnWritable();  // OnProgress moves the state on
}

bool ConnectionServer::SendBulk(std::unique_ptr<stream::EncodedElements>* tail,
                                SocketWriter* /*writer*/) {
  EventLoop* loop = &loop_;
  // The outcome comes back to the loop's thread; the connection lives until it has.
  bulk_job_ = loop_.bulk()->Send(
      fd_, std::move(*tail), [loop, self = shared_from_this()](size_t sent, int error) mutable {
        loop->Post([self = std::move(self), sent, error] {
          if (self->ending_ == Ending::kClosed) return;  // closed meanwhile
          self->bulk_job_.reset();
          self->writer_.OnBulkSent(sent, error);  // OnProgress moves the state on
        });
      });
  return true;
}

void ConnectionServer::Abandon() {
  // The loop goes away: the connection closes without a word, and a reader waiting for bytes is
  // destroyed (it holds the server).
  std::shared_ptr<ConnectionServer> keep = shared_from_this();
  Close();
  reader_.Cancel();
}

void ConnectionServer::AwaitWritable(SocketWriter*) { UpdateInterest(); }

void ConnectionServer::UpdatePace() {
  // Paced while a request begun waits for bytes of the peer's: part of one is buffered, or the
  // awaitable reader waits for the rest. Held, draining or idle between requests, it is not.
  const bool waits =
      ending_ == Ending::kOpen && pace_ticks_ != 0 &&
      (reading_ == Reading::kAwaiting || (reading_ == Reading::kIdle && reader_.buffered() > 0));
  if (!waits) {
    loop_.Unpace(this);
    return;
  }
  if (!EventLoop::paced(*this) || answered_ != answered_mark_) {
    // A request began since the clock last looked: its ticks start now.
    ticks_ = 0;
    bytes_mark_ = reader_.received();
    answered_mark_ = answered_;
    loop_.Pace(this);
  }
}

void ConnectionServer::OnPaceTick() {
  const uint64_t got = reader_.received() - bytes_mark_;
  bytes_mark_ = reader_.received();
  if (++ticks_ <= pace_ticks_ || got >= pace_bytes_) return;
  // A reader woken for bytes that have come goes on: they are the peer's pace.
  if (reading_ == Reading::kAwaiting && !reader_.waiting()) return;
  Stall();
}

void ConnectionServer::Stall() {
  std::shared_ptr<ConnectionServer> keep = shared_from_this();
  loop_.Unpace(this);
  if (reading_ == Reading::kAwaiting) reader_.Cancel();
  EndReading();
  UpdateInterest();
}

void ConnectionServer::UpdateInterest() {
  if (ending_ == Ending::kClosed) return;
  UpdatePace();
  uint32_t want = 0;
  if (reading_ == Reading::kIdle || reading_ == Reading::kAwaiting) want |= EventLoop::kIn;
  if (writer_.writing()) want |= EventLoop::kOut;
  if (want == interest_) return;
  interest_ = want;
  loop_.Change(fd_, this, want);
}

void ConnectionServer::Rest() {
  reading_ = Reading::kIdle;
  // Between requests: an idle connection keeps no values and no buffers (the encoder holds
  // none between writes).
  (void)reader_.Rest();
}

void ConnectionServer::Continue() {
  if (!reader_.Fill()) {
    Rest();
    return;
  }
  Serve();
}

void ConnectionServer::Serve() {
  for (;;) {
    {
      // The log lines of the batch's calls leave in one write, before the first of its answers.
      Log::Gather gather;
      ServeBuffered();
    }
    (void)writer_.Flush();  // the answers of the batch leave in one gather write
    switch (reading_) {
      case Reading::kIdle:
        Rest();
        return;
      case Reading::kAwaiting:
        StartAwaiting();
        return;
      case Reading::kHeld:
        if (backpressure_.Resume(writer_)) continue;  // the flush took it all
        return;                                       // OnProgress resumes it
      case Reading::kServing:
      case Reading::kStopped:
        break;
    }
    if (ending_ == Ending::kDraining) {
      EndReading();
    } else if (ending_ == Ending::kLogging) {
      FinishClosing();
    }
    return;
  }
}

void ConnectionServer::ServeBuffered() {
  reading_ = Reading::kServing;
  for (;;) {
    if (!backpressure_.Admit(writer_)) {
      reading_ = Reading::kHeld;
      return;
    }
    switch (reader_.Next()) {
      case RequestReader::Outcome::kReady:
        Answer();
        if (ending_ != Ending::kOpen) {
          reading_ = Reading::kStopped;
          return;
        }
        break;
      case RequestReader::Outcome::kNeedBytes:
        reading_ = Reading::kIdle;
        return;
      case RequestReader::Outcome::kSuspended:
        reading_ = Reading::kAwaiting;
        return;
      case RequestReader::Outcome::kEnded:
        reading_ = Reading::kStopped;
        ending_ = Ending::kDraining;
        return;
    }
  }
}

void ConnectionServer::StartAwaiting() {
  reading_ = Reading::kAwaiting;
  asio::co_spawn(
      loop_.executor(), [self = shared_from_this()] { return self->ReadAwaiting(); },
      asio::detached);
}

asio::awaitable<void> ConnectionServer::ReadAwaiting() {
  std::shared_ptr<ConnectionServer> self = shared_from_this();
  if (!co_await reader_.Finish()) {
    EndReading();
  } else {
    Answer();
    if (ending_ == Ending::kLogging) {
      FinishClosing();
    } else {
      Serve();
    }
  }
  UpdateInterest();
}

void ConnectionServer::Answer() {
  ++answered_;
  const Request& header = reader_.header();
  if (!reader_.refused().ok()) {
    SendResponse(header, reader_.refused().text(), nullptr, nullptr);
    return;
  }
  const ResolvedMethod& method = reader_.method();
  CallValues& values = reader_.values();
  std::string error = registry_.Invoke(method, values.arg.get(), values.reply.get());
  SendResponse(header, error, values.reply.get(), method.method->reply_type);
}

void ConnectionServer::SendResponse(const Request& header, const std::string& error,
                                    const void* reply, const stream::TypeInfo* reply_type) {
  // Everything runs on the loop's thread: header and body are one uninterrupted step.
  if (ending_ == Ending::kLogging || ending_ == Ending::kClosed) return;
  thread_local Response response;  // encoded at once: one per thread will do
  response.ServiceMethod.assign(header.ServiceMethod);
  response.Seq = header.Seq;
  response.Error.assign(error);
  if (!error.empty()) {
    static const EmptyReply kEmptyReply;
    reply = &kEmptyReply;
    reply_type = &EmptyReply::StreamType();
  }
  // The header and the reply reach the writer in one piece; a reply that fails leaves its
  // header written, as it was.
  bool body_failed = false;
  base::Status s =
      encoder_.WriteValues(&response, Response::StreamType(), reply, *reply_type, &body_failed);
  if (response.ServiceMethod.capacity() + response.Error.capacity() > kKeptResponseText) {
    // A peer's long method name is not kept for the life of the thread.
    response = Response{};
  }
  if (!s.ok()) {
    FailEncoding(
        (body_failed ? "rpc: strm error encoding body: " : "rpc: strm error encoding response: ") +
        s.text());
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
  ending_ = Ending::kLogging;
  closing_line_ = std::make_unique<std::string>(std::move(line));
}

void ConnectionServer::FinishClosing() {
  if (writer_.failed()) {
    // The connection failed under the flush: nothing is logged, and reading goes on until it
    // fails.
    ending_ = Ending::kOpen;
    closing_line_.reset();
    Serve();
    return;
  }
  if (!writer_.idle()) return;  // OnProgress comes back
  log_->Write(*closing_line_);
  Close();
}

void ConnectionServer::EndReading() {
  // Nothing more is read; what was written still leaves.
  reading_ = Reading::kStopped;
  ending_ = Ending::kDraining;
  if (writer_.idle() || writer_.failed()) Close();  // else OnProgress closes it
}

void ConnectionServer::OnProgress() {
  switch (ending_) {
    case Ending::kOpen:
      if (reading_ == Reading::kHeld && backpressure_.Resume(writer_)) Serve();
      break;
    case Ending::kDraining:
      if (writer_.idle() || writer_.failed()) Close();
      break;
    case Ending::kLogging:
      FinishClosing();
      break;
    case Ending::kClosed:
      break;
  }
  UpdateInterest();
}

void ConnectionServer::Close() {
  if (ending_ == Ending::kClosed) return;
  ending_ = Ending::kClosed;
  reading_ = Reading::kStopped;
  loop_.Forget(fd_, this);
  loop_.Unpace(this);
  if (bulk_job_ != nullptr) {
    // The loop goes away while a tail is being sent: the socket is the sender's no more.
    loop_.bulk()->Cancel(bulk_job_);
    bulk_job_.reset();
  }
  ::close(fd_);
  fd_ = -1;
  // The server may be inside one of its own calls: it is let go once they have returned.
  asio::post(loop_.executor(), [self = std::move(self_)] {});
}

}  // namespace rpc
