// Test support: the room's list replies copied into plain messages, for tests that compare them.
// The room itself replies with MessageList, stored messages shared and not copied.
//
// Example:
//   std::vector<chat::Message> history;
//   ASSERT_TRUE(chat::testing::GetHistory(room, "", &history).ok());
#ifndef SERVER_TESTING_ROOM_COPIES_H_
#define SERVER_TESTING_ROOM_COPIES_H_

#include <string>
#include <vector>

#include "chat/base/status.h"
#include "chat/message/message.h"
#include "chat/server/chat_room.h"
#include "chat/server/history.h"

namespace chat::testing {

// Runs `call` with a list for its reply and copies the list into *reply when it succeeds.
template <class Call>
base::Status CopyReply(Call call, std::vector<Message>* reply) {
  MessageList list;
  base::Status s = call(&list);
  if (s.ok()) *reply = list.ToMessages();
  return s;
}

// ChatServer::Join, GetMessages and GetHistory with the reply copied out. A failure leaves the
// reply untouched.
inline base::Status Join(ChatServer& room, const std::string& id, std::vector<Message>* reply) {
  return CopyReply([&](MessageList* list) { return room.Join(id, list); }, reply);
}

inline base::Status GetMessages(ChatServer& room, const std::string& id,
                                std::vector<Message>* reply) {
  return CopyReply([&](MessageList* list) { return room.GetMessages(id, list); }, reply);
}

inline base::Status GetHistory(ChatServer& room, const std::string& ignored,
                               std::vector<Message>* reply) {
  return CopyReply([&](MessageList* list) { return room.GetHistory(ignored, list); }, reply);
}

}  // namespace chat::testing

#endif  // SERVER_TESTING_ROOM_COPIES_H_
