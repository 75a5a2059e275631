/*
 * Supplies the room's part of response decoding: the method name in the header picks which field
 * the body is read into, a flag for SendMessage and Leave, otherwise the message list.
 */
#include "chat/server/testing/response_reader.h"

#include <string_view>

#include "chat/rpc/testing/response_reader.h"
#include "chat/stream/decoder.h"

namespace chat::testing {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a shorter `s` the subtraction would wrap and substr would
  // throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

asio::awaitable<base::Status> ReadRoomBody(stream::StreamDecoder& decoder, DecodedResponse& r) {
  if (EndsWith(r.header.ServiceMethod, ".SendMessage") ||
      EndsWith(r.header.ServiceMethod, ".Leave")) {
    co_return co_await decoder.ReadValue(&r.flag);
  }
  co_return co_await decoder.ReadValue(&r.list);
}

}  // namespace

std::vector<DecodedResponse> DecodeResponses(const Bytes& bytes, base::Status* end) {
  return rpc::testing::DecodeResponsesWith<DecodedResponse>(bytes, &ReadRoomBody, end);
}

}  // namespace chat::testing
