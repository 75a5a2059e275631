// The header records of every call and answer on a connection, and the empty record that stands
// in for the reply of every error response. Their field names and order are part of the wire
// form (doc/protocol.md); fields holding zero or empty values are left out when written.
//
// Example:
//   rpc::Request req;
//   co_await decoder.ReadValue(&req);            // ServiceMethod "ChatServer.Join", Seq 1
//   rpc::Response resp{req.ServiceMethod, req.Seq, ""};
//   encoder.WriteValue(resp);
#ifndef RPC_HEADER_H_
#define RPC_HEADER_H_

#include <cstdint>
#include <string>

#include "chat/stream/type_info.h"

namespace rpc {

// Sent by the client in front of each argument.
struct Request {
  std::string ServiceMethod;  // "Service.Method", as in "ChatServer.Join"
  uint64_t Seq = 0;           // the caller's; the server only copies it

  static const stream::TypeInfo& StreamType();  // record "Request"
};

// Sent by the server in front of each reply.
struct Response {
  std::string ServiceMethod;  // copied from the request
  uint64_t Seq = 0;           // copied from the request
  std::string Error;          // empty on success; else the reply is an EmptyReply

  static const stream::TypeInfo& StreamType();  // record "Response"
};

// The body of every error response, whatever the method's reply type: a record without fields
// and without a name.
struct EmptyReply {
  static const stream::TypeInfo& StreamType();
};

}  // namespace rpc

#endif  // RPC_HEADER_H_
