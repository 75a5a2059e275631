// Test records with the declared names and fields of the server's headers, chat message and
// empty reply, so that the stream's own tests can pin the bytes the server sends; and a
// Destination that keeps every message and can be told to fail.
#ifndef STREAM_TEST_RECORDS_H_
#define STREAM_TEST_RECORDS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stream/encoder.h"
#include "stream/status.h"
#include "stream/test_bytes.h"
#include "stream/timestamp.h"
#include "stream/type_info.h"

namespace stream::testing {

struct Message {
  std::string UserID;
  std::string Content;
  stream::Timestamp Timestamp;

  static const TypeInfo& StreamType() {
    static const TypeInfo info =
        RecordType<Message>("testing::Message", "Message",
                            {Field<&Message::UserID>("UserID"), Field<&Message::Content>("Content"),
                             Field<&Message::Timestamp>("Timestamp")});
    return info;
  }
};

struct Response {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  std::string Error;

  static const TypeInfo& StreamType() {
    static const TypeInfo info =
        RecordType<Response>("testing::Response", "Response",
                             {Field<&Response::ServiceMethod>("ServiceMethod"),
                              Field<&Response::Seq>("Seq"), Field<&Response::Error>("Error")});
    return info;
  }
};

struct Request {
  std::string ServiceMethod;
  uint64_t Seq = 0;

  static const TypeInfo& StreamType() {
    static const TypeInfo info = RecordType<Request>(
        "testing::Request", "Request",
        {Field<&Request::ServiceMethod>("ServiceMethod"), Field<&Request::Seq>("Seq")});
    return info;
  }
};

// The body of an error response: no fields, no name.
struct EmptyReply {
  static const TypeInfo& StreamType() {
    static const TypeInfo info = RecordType<EmptyReply>("testing::EmptyReply", "", {});
    return info;
  }
};

using MessageList = std::vector<Message>;

// Keeps each write as one message, in hex. ForceError makes the write `after` writes from
// now fail with `status`, once.
class FakeDestination : public Destination {
 public:
  Status Write(std::span<const uint8_t> bytes) override {
    if (fail_in_ && (*fail_in_)-- == 0) {
      fail_in_.reset();
      return fail_with_;
    }
    messages.push_back(Hex(bytes));
    return Status();
  }

  void ForceError(Status status, int after = 0) {
    fail_with_ = std::move(status);
    fail_in_ = after;
  }

  std::vector<std::string> Take() { return std::exchange(messages, {}); }

  std::vector<std::string> messages;

 private:
  std::optional<int> fail_in_;
  Status fail_with_;
};

// Spaced hex of a text, for building expected messages.
inline std::string HexOf(std::string_view text) { return Hex(text); }

}  // namespace stream::testing

#endif  // STREAM_TEST_RECORDS_H_
