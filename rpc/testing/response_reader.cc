#include "rpc/testing/response_reader.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstring>

#include "stream/decoder.h"

namespace rpc::testing {

asio::awaitable<stream::ReadResult> BytesSource::ReadSome(std::span<uint8_t> buf) {
  if (pos_ == bytes_.size()) co_return stream::ReadResult{0, stream::EofStatus()};
  size_t n = std::min(buf.size(), bytes_.size() - pos_);
  std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  co_return stream::ReadResult{n, stream::Status()};
}

namespace {

asio::awaitable<void> ReadAll(const Bytes& bytes, std::vector<EchoResponse>* out,
                              stream::Status* end) {
  BytesSource source(bytes);
  stream::StreamDecoder decoder(&source);
  for (;;) {
    EchoResponse r;
    stream::Status s = co_await decoder.ReadValue(&r.header);
    if (!s.ok()) {
      *end = s;
      co_return;
    }
    if (!r.header.Error.empty()) {
      EmptyReply empty;
      r.body = co_await decoder.ReadValue(&empty);
    } else if (r.header.ServiceMethod == "Echo.Fail") {
      r.body = co_await decoder.ReadValue(&r.flag);
    } else {
      r.body = co_await decoder.ReadValue(&r.text);
    }
    out->push_back(std::move(r));
  }
}

}  // namespace

std::vector<EchoResponse> DecodeEchoResponses(const Bytes& bytes, stream::Status* end) {
  std::vector<EchoResponse> out;
  stream::Status last;
  asio::io_context io;
  asio::co_spawn(io, ReadAll(bytes, &out, &last), asio::detached);
  io.run();
  if (end != nullptr) *end = last;
  return out;
}

}  // namespace rpc::testing
