/*
 * Feeds received bytes to a decoder in pieces no longer than its buffer, and picks the type of
 * each echo reply from the method its header names.
 */
#include "chat/rpc/testing/response_reader.h"

#include <cstring>

namespace rpc::testing {

asio::awaitable<stream::ReadResult> BytesSource::ReadSome(std::span<uint8_t> buf) {
  if (pos_ == bytes_.size()) co_return stream::ReadResult{0, base::EofStatus()};
  size_t n = std::min(buf.size(), bytes_.size() - pos_);
  std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  co_return stream::ReadResult{n, base::Status()};
}

namespace {

asio::awaitable<base::Status> ReadEchoBody(stream::StreamDecoder& decoder, EchoResponse& r) {
  // Echo.Fail replies with a boolean; other methods are read as a string.
  if (r.header.ServiceMethod == "Echo.Fail") co_return co_await decoder.ReadValue(&r.flag);
  co_return co_await decoder.ReadValue(&r.text);
}

}  // namespace

std::vector<EchoResponse> DecodeEchoResponses(const Bytes& bytes, base::Status* end) {
  return DecodeResponsesWith<EchoResponse>(bytes, &ReadEchoBody, end);
}

}  // namespace rpc::testing
