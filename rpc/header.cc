#include "chat/rpc/header.h"

namespace rpc {

const stream::TypeInfo& Request::StreamType() {
  static const stream::TypeInfo info =
      stream::RecordType<Request>("rpc::Request", "Request",
                                  {stream::Field<&Request::ServiceMethod>("ServiceMethod"),
                                   stream::Field<&Request::Seq>("Seq")});
  return info;
}

const stream::TypeInfo& Response::StreamType() {
  static const stream::TypeInfo info = stream::RecordType<Response>(
      "rpc::Response", "Response",
      {stream::Field<&Response::ServiceMethod>("ServiceMethod"),
       stream::Field<&Response::Seq>("Seq"), stream::Field<&Response::Error>("Error")});
  return info;
}

const stream::TypeInfo& EmptyReply::StreamType() {
  static const stream::TypeInfo info = stream::RecordType<EmptyReply>("rpc::EmptyReply", "", {});
  return info;
}

}  // namespace rpc
