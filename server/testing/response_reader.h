// Reads back what the room's server sent, with the real StreamDecoder: each response's header, then
// its body as the method's reply type, or as the empty record when the header carries an error.
#ifndef SERVER_TESTING_RESPONSE_READER_H_
#define SERVER_TESTING_RESPONSE_READER_H_

#include <vector>

#include "chat/base/status.h"
#include "chat/message/message.h"
#include "chat/rpc/header.h"
#include "chat/rpc/testing/raw_client.h"

namespace chat::testing {

using ::rpc::testing::Bytes;

struct DecodedResponse {
  rpc::Response header;
  std::vector<Message> list;  // the reply of Join, GetMessages and GetHistory
  bool flag = false;          // the reply of SendMessage and Leave
  base::Status body;          // how reading the body went
};

// Decodes responses from `bytes` until a header cannot be read; `*end` gets that read's status
// ("EOF" when the bytes end between responses).
std::vector<DecodedResponse> DecodeResponses(const Bytes& bytes, base::Status* end = nullptr);

}  // namespace chat::testing

#endif  // SERVER_TESTING_RESPONSE_READER_H_
