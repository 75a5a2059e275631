/*
 * Builds Message's type description once, on the first call, listing the fields in the struct's
 * order, as the wire form requires.
 */
#include "chat/message/message.h"

namespace chat {

const stream::TypeInfo& Message::StreamType() {
  static const stream::TypeInfo info = stream::RecordType<Message>(
      "chat::Message", "Message",
      {stream::Field<&Message::UserID>("UserID"), stream::Field<&Message::Content>("Content"),
       stream::Field<&Message::Timestamp>("Timestamp")});
  return info;
}

}  // namespace chat
