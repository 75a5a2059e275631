// Reads back what a server sent, with the real StreamDecoder: each response's header, then its
// body as the method's reply type, or as the empty record when the header carries an error.
#ifndef RPC_TESTING_RESPONSE_READER_H_
#define RPC_TESTING_RESPONSE_READER_H_

#include <vector>

#include "rpc/header.h"
#include "rpc/testing/raw_client.h"
#include "server/message.h"
#include "stream/status.h"

namespace rpc::testing {

struct DecodedResponse {
  Response header;
  std::vector<chat::Message> list;  // the reply of Join, GetMessages and GetHistory
  bool flag = false;                // the reply of SendMessage and Leave
  stream::Status body;              // how reading the body went
};

// Decodes responses from `bytes` until a header cannot be read; `*end` gets that read's status
// ("EOF" when the bytes end between responses).
std::vector<DecodedResponse> DecodeResponses(const Bytes& bytes, stream::Status* end = nullptr);

}  // namespace rpc::testing

#endif  // RPC_TESTING_RESPONSE_READER_H_
