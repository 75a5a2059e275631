#include "chat/rpc/request_reader.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace rpc {
namespace {

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// `values` made for `m`, in their empty state.
void PrepareValues(CallValues& values, const MethodEntry& m) {
  // By type, not by method: types live as long as the program, a registry's methods do not.
  if (values.arg_type != m.arg_type || values.reply_type != m.reply_type) {
    values.arg = stream::MakeValue(*m.arg_type);
    values.reply = stream::MakeValue(*m.reply_type);
    values.arg_type = m.arg_type;
    values.reply_type = m.reply_type;
    return;
  }
  m.arg_type->reset(values.arg.get());
  m.reply_type->reset(values.reply.get());
}

// The quick path's header: one per thread will do, since a quick request is answered before
// any other is read.
Request& QuickHeader() {
  thread_local Request header;
  header.ServiceMethod.clear();
  header.Seq = 0;
  return header;
}

// The quick path's values for `m`: one set per method type and thread, shared by the
// connections of the loop.
CallValues& QuickValues(const MethodEntry& m) {
  thread_local std::vector<CallValues> sets;  // one per method called on this thread
  for (CallValues& v : sets) {
    if (v.arg_type == m.arg_type && v.reply_type == m.reply_type) {
      PrepareValues(v, m);
      return v;
    }
  }
  sets.emplace_back();
  PrepareValues(sets.back(), m);
  return sets.back();
}

}  // namespace

RequestReader::RequestReader(int fd, const ServiceRegistry& registry, base::BufferPool* pool)
    : fd_(fd), registry_(registry), source_(this), decoder_(&source_, pool) {}

asio::awaitable<void> RequestReader::Source::WaitReadable() {
  // Bytes already waiting are reported by the loop's next round.
  co_await reader_->bytes_.Wait();
}

asio::awaitable<stream::ReadResult> RequestReader::Source::ReadSome(std::span<uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::recv(reader_->fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) reader_->received_ += static_cast<uint64_t>(n);
    if (n > 0) co_return stream::ReadResult{static_cast<size_t>(n), base::Status()};
    if (n == 0) co_return stream::ReadResult{0, base::EofStatus()};
    const int error = errno;
    if (error == EINTR) continue;
    if (!WouldBlock(error)) {
      co_return stream::ReadResult{
          0,
          base::Status::ConnectionError(std::error_code(error, std::system_category()).message())};
    }
    co_await reader_->bytes_.Wait();
  }
}

bool RequestReader::Fill() {
  if (ahead_ != Ahead::kNone) return std::exchange(ahead_, Ahead::kNone) == Ahead::kBytes;
  std::span<uint8_t> space = decoder_.Space();
  if (space.empty()) {
    // Never the case (a message that fits the buffer is whole once the buffer is full), but a
    // read into no room would say nothing; the awaitable path handles any size.
    peer_done_ = true;
    return true;
  }
  const ssize_t n = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
  return Received(n >= 0 ? n : -errno);
}

bool RequestReader::Received(ssize_t result) {
  if (result > 0) {
    decoder_.Add(static_cast<size_t>(result));
    received_ += static_cast<uint64_t>(result);
    return true;
  }
  if (result == -EAGAIN || result == -EWOULDBLOCK || result == -EINTR) return false;
  // The end of the stream or a failure: the awaitable path meets it again when the buffer is
  // used up, and tells the decoder's story of it.
  peer_done_ = true;
  return true;
}

RequestReader::Outcome RequestReader::Next() {
  using Now = stream::StreamDecoder::Now;
  if (!refused_.ok()) refused_ = base::Status();
  Request& header = QuickHeader();
  header_ = &header;
  base::Status s;
  switch (decoder_.ReadValueNow(&header, &s)) {
    case Now::kNeedBytes:
      if (!peer_done_) return Outcome::kNeedBytes;
      [[fallthrough]];
    case Now::kAwait:
      resume_ = Resume::kHeader;
      return Outcome::kSuspended;
    case Now::kDone:
      break;
  }
  if (!s.ok()) return Outcome::kEnded;  // silently

  if (!Resolve()) {
    Suspend(Resume::kArgument);  // Finish drops the argument
    return Outcome::kSuspended;
  }
  CallValues& values = QuickValues(*method_.method);
  switch (decoder_.ReadValueNow(values.arg.get(), *method_.method->arg_type, &s)) {
    case Now::kNeedBytes:
    case Now::kAwait:
      Suspend(Resume::kArgument);
      return Outcome::kSuspended;
    case Now::kDone:
      break;
  }
  values_ = &values;
  if (!s.ok()) refused_ = std::move(s);
  return Outcome::kReady;
}

void RequestReader::Suspend(Resume at) {
  resume_ = at;
  if (header_ != &own_header_) {
    own_header_ = *header_;
    header_ = &own_header_;
  }
}

asio::awaitable<bool> RequestReader::Finish() {
  if (resume_ == Resume::kHeader) {
    if (!refused_.ok()) refused_ = base::Status();
    own_header_.ServiceMethod.clear();
    own_header_.Seq = 0;
    header_ = &own_header_;
    base::Status s = co_await decoder_.ReadValue(&own_header_);
    if (!s.ok()) co_return false;
    (void)Resolve();
  }
  resume_ = Resume::kHeader;
  if (!refused_.ok()) {
    // The argument is consumed and dropped; a failure to do so shows at the next header.
    (void)co_await decoder_.SkipValue();
    values_ = nullptr;
    co_return true;
  }
  PrepareValues(own_values_, *method_.method);
  values_ = &own_values_;
  base::Status s = co_await decoder_.ReadValue(own_values_.arg.get(), *method_.method->arg_type);
  if (!s.ok()) refused_ = std::move(s);
  co_return true;
}

bool RequestReader::Resolve() {
  // A connection mostly calls the method of its previous request again.
  if (method_.Names(header_->ServiceMethod)) return true;
  refused_ = registry_.Resolve(header_->ServiceMethod, &method_);
  return refused_.ok();
}

bool RequestReader::Rest() {
  if (decoder_.buffered() != 0) return false;
  // An idle connection keeps no values, and no text that a peer sent, which may be long. Those
  // of the awaitable path only: most connections never made any.
  if (own_values_.arg_type != nullptr || own_values_.reply_type != nullptr) {
    own_values_ = CallValues{};
  }
  if (own_header_.ServiceMethod.capacity() > std::string().capacity()) own_header_ = Request{};
  if (!refused_.ok()) refused_ = base::Status();
  return true;
}

}  // namespace rpc
