// Reads back what a server sent, with the real StreamDecoder: BytesSource hands a decoder bytes
// already received, and DecodeEchoResponses reads each response's header, then its body as the
// reply of the echo service's method, or as the empty record when the header carries an error.
#ifndef RPC_TESTING_RESPONSE_READER_H_
#define RPC_TESTING_RESPONSE_READER_H_

#include <cstddef>
#include <string>
#include <vector>

#include "rpc/header.h"
#include "rpc/testing/raw_client.h"
#include "stream/byte_source.h"
#include "stream/status.h"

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

struct EchoResponse {
  Response header;
  std::string text;     // the reply of Echo.Say and Echo.Pad
  bool flag = false;    // the reply of Echo.Fail
  stream::Status body;  // how reading the body went
};

// Decodes responses from `bytes` until a header cannot be read; `*end` gets that read's status
// ("EOF" when the bytes end between responses).
std::vector<EchoResponse> DecodeEchoResponses(const Bytes& bytes, stream::Status* end = nullptr);

}  // namespace rpc::testing

#endif  // RPC_TESTING_RESPONSE_READER_H_
