#include "server/testing/response_reader.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <string_view>

#include "rpc/testing/response_reader.h"
#include "stream/decoder.h"

namespace chat::testing {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

asio::awaitable<void> ReadAll(const Bytes& bytes, std::vector<DecodedResponse>* out,
                              stream::Status* end) {
  rpc::testing::BytesSource source(bytes);
  stream::StreamDecoder decoder(&source);
  for (;;) {
    DecodedResponse r;
    stream::Status s = co_await decoder.ReadValue(&r.header);
    if (!s.ok()) {
      *end = s;
      co_return;
    }
    if (!r.header.Error.empty()) {
      rpc::EmptyReply empty;  // any record fits; a list or a boolean does not
      r.body = co_await decoder.ReadValue(&empty);
    } else if (EndsWith(r.header.ServiceMethod, ".SendMessage") ||
               EndsWith(r.header.ServiceMethod, ".Leave")) {
      r.body = co_await decoder.ReadValue(&r.flag);
    } else {
      r.body = co_await decoder.ReadValue(&r.list);
    }
    out->push_back(std::move(r));
  }
}

}  // namespace

std::vector<DecodedResponse> DecodeResponses(const Bytes& bytes, stream::Status* end) {
  std::vector<DecodedResponse> out;
  stream::Status last;
  asio::io_context io;
  asio::co_spawn(io, ReadAll(bytes, &out, &last), asio::detached);
  io.run();
  if (end != nullptr) *end = last;
  return out;
}

}  // namespace chat::testing
