// Message: one chat message, a plain value: the argument of SendMessage, and what callers in this
// process get back. The room itself keeps each stored message once, in its wire form (see
// History), and never changes it.
//
// Example:
//   chat::Message m{"ann", "hello", stream::Timestamp::Now()};
#ifndef MESSAGE_MESSAGE_H_
#define MESSAGE_MESSAGE_H_

#include <string>
#include <string_view>

#include "chat/stream/timestamp.h"
#include "chat/stream/type_info.h"

namespace chat {

// The sender of the room's own notices (who joined, who left). A member may take the same id:
// it is a convention for display, not a mark of authority.
inline constexpr std::string_view kSystemUser = "SYSTEM";

// The field order is part of the wire form: fields are numbered in declaration order.
struct Message {
  std::string UserID;  // the sender; kSystemUser for the room's own notices
  std::string Content;
  stream::Timestamp Timestamp;  // when the room stored it

  friend bool operator==(const Message&, const Message&) = default;

  static const stream::TypeInfo& StreamType();
};

}  // namespace chat

#endif  // MESSAGE_MESSAGE_H_
