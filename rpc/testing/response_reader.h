// Reads back what a server sent, with the real StreamDecoder: BytesSource hands a decoder bytes
// already received, and DecodeResponsesWith reads each response's header, then its body as the
// method's reply, or as the empty record when the header carries an error. DecodeEchoResponses
// does so for the echo service.
#ifndef RPC_TESTING_RESPONSE_READER_H_
#define RPC_TESTING_RESPONSE_READER_H_

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "chat/base/status.h"
#include "chat/rpc/header.h"
#include "chat/rpc/testing/raw_client.h"
#include "chat/stream/byte_source.h"
#include "chat/stream/decoder.h"

namespace rpc::testing {

// Gives `bytes` (which must outlive it), then "EOF".
class BytesSource : public stream::ByteSource {
 public:
  explicit BytesSource(const Bytes& bytes) : bytes_(bytes) {}
  asio::awaitable<stream::ReadResult> ReadSome(std::span<uint8_t> buf) override;

 private:
  const Bytes& bytes_;
  size_t pos_ = 0;
};

// Reads the body of a response whose header is in r.header and carries no error.
template <class R>
using BodyReader = asio::awaitable<base::Status> (*)(stream::StreamDecoder& decoder, R& r);

// Decodes responses of type R (with members `header` and `body`, the status of reading the
// body) from `bytes` until a header cannot be read; `*end` gets that read's status ("EOF" when
// the bytes end between responses).
template <class R>
std::vector<R> DecodeResponsesWith(const Bytes& bytes, BodyReader<R> read_body,
                                   base::Status* end = nullptr) {
  std::vector<R> out;
  base::Status last;
  auto read_all = [&]() -> asio::awaitable<void> {
    BytesSource source(bytes);
    stream::StreamDecoder decoder(&source);
    for (;;) {
      R r;
      base::Status s = co_await decoder.ReadValue(&r.header);
      if (!s.ok()) {
        last = std::move(s);
        co_return;
      }
      if (!r.header.Error.empty()) {
        EmptyReply empty;  // any record fits; a list or a boolean does not
        r.body = co_await decoder.ReadValue(&empty);
      } else {
        r.body = co_await read_body(decoder, r);
      }
      out.push_back(std::move(r));
    }
  };
  asio::io_context io;
  asio::co_spawn(io, read_all, asio::detached);
  io.run();
  if (end != nullptr) *end = last;
  return out;
}

struct EchoResponse {
  Response header;
  std::string text;   // the reply of Echo.Say and Echo.Pad
  bool flag = false;  // the reply of Echo.Fail
  base::Status body;  // how reading the body went
};

std::vector<EchoResponse> DecodeEchoResponses(const Bytes& bytes, base::Status* end = nullptr);

}  // namespace rpc::testing

#endif  // RPC_TESTING_RESPONSE_READER_H_
