// Test records with the server's names and fields (stream/ must not depend on the rpc/ and
// server/ folders that hold the real ones), and records of every kind for the readers.
#ifndef STREAM_TESTING_RECORDS_H_
#define STREAM_TESTING_RECORDS_H_

#include <array>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chat/stream/timestamp.h"
#include "chat/stream/type_info.h"

namespace stream::testing {

// Plain structs that describe themselves: StreamType() pairs member pointers with field names in a
// TypeInfo, so generic code can find a member from its description. The description is a
// function-local static, built on the first call, once even with several threads, and handed out
// by reference afterwards. Inner serves as a part of Sample, while Node refers to itself. A member
// added to a struct stays out of its description until it is also listed in StreamType().
struct Request {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  static const TypeInfo& StreamType() {
    static const TypeInfo info = RecordType<Request>(
        "rpc::Request", "Request",
        {Field<&Request::ServiceMethod>("ServiceMethod"), Field<&Request::Seq>("Seq")});
    return info;
  }
};

// The member Timestamp has the same name as its type, so the type is written with its full
// ::stream:: qualification.
struct Message {
  std::string UserID;
  std::string Content;
  ::stream::Timestamp Timestamp;
  static const TypeInfo& StreamType() {
    static const TypeInfo info =
        RecordType<Message>("chat::Message", "Message",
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
        RecordType<Response>("rpc::Response", "Response",
                             {Field<&Response::ServiceMethod>("ServiceMethod"),
                              Field<&Response::Seq>("Seq"), Field<&Response::Error>("Error")});
    return info;
  }
};

// The body of an error response: no fields, no name.
struct EmptyReply {
  static const TypeInfo& StreamType() {
    // The record name is empty and the field list too. A skip reader for such a record has a frame
    // with count 0, so it finishes without building a child; the empty-name check there applies to
    // fields only.
    static const TypeInfo info = RecordType<EmptyReply>("rpc::EmptyReply", "", {});
    return info;
  }
};

using MessageList = std::vector<Message>;

struct Inner {
  int64_t A = 0;
  std::string B;
  static const TypeInfo& StreamType() {
    static const TypeInfo info =
        RecordType<Inner>("test::Inner", "Inner", {Field<&Inner::A>("A"), Field<&Inner::B>("B")});
    return info;
  }
};

// One field of each kind that a reader can fill.
struct Sample {
  bool Bool = false;
  // The widths differ so their limits do too: 200 fits U8 but not I8, and 40000 fits U16 but not
  // I16.
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::complex<float> C64;
  std::complex<double> C128;
  std::string Text;
  std::vector<uint8_t> Bytes;
  std::vector<int32_t> List;
  std::array<uint8_t, 3> Array{};
  std::map<std::string, int64_t> Map;
  std::map<int16_t, uint8_t> Small;
  // Null until set, unlike Nested, which is present in each Sample. The unique_ptr also makes
  // Sample movable but not copyable.
  std::unique_ptr<Inner> Ptr;
  Inner Nested;
  std::vector<Inner> Records;
  OpenValue Any;
  static const TypeInfo& StreamType() {
    static const TypeInfo info =
        RecordType<Sample>("test::Sample", "Sample",
                           {Field<&Sample::Bool>("Bool"),     Field<&Sample::I8>("I8"),
                            Field<&Sample::I16>("I16"),       Field<&Sample::I32>("I32"),
                            Field<&Sample::I64>("I64"),       Field<&Sample::U8>("U8"),
                            Field<&Sample::U16>("U16"),       Field<&Sample::U32>("U32"),
                            Field<&Sample::U64>("U64"),       Field<&Sample::F32>("F32"),
                            Field<&Sample::F64>("F64"),       Field<&Sample::C64>("C64"),
                            Field<&Sample::C128>("C128"),     Field<&Sample::Text>("Text"),
                            Field<&Sample::Bytes>("Bytes"),   Field<&Sample::List>("List"),
                            Field<&Sample::Array>("Array"),   Field<&Sample::Map>("Map"),
                            Field<&Sample::Small>("Small"),   Field<&Sample::Ptr>("Ptr"),
                            Field<&Sample::Nested>("Nested"), Field<&Sample::Records>("Records"),
                            Field<&Sample::Any>("Any")});
    return info;
  }
};

// A record that contains itself.
struct Node {
  std::string Name;
  // A vector or unique_ptr may name Node while it is still incomplete; a plain Node member would
  // not compile.
  std::vector<Node> Children;
  std::unique_ptr<Node> Next;
  static const TypeInfo& StreamType() {
    // Nothing called by this initializer may call Node::StreamType() again: re-entering the
    // initialization of a local static is undefined behaviour. The descriptions of Children and
    // Next must therefore be resolved later.
    static const TypeInfo info =
        RecordType<Node>("test::Node", "Node",
                         {Field<&Node::Name>("Name"), Field<&Node::Children>("Children"),
                          Field<&Node::Next>("Next")});
    return info;
  }
};

}  // namespace stream::testing

#endif  // STREAM_TESTING_RECORDS_H_
