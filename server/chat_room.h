// ChatServer: the one chat room of the process, with its member table, each member's inbox and
// the complete history, and the five operations that clients call remotely (service
// "ChatServer"). Everything is held in memory only.
//
// Each message is stored once (see History); the inboxes are places in the history and the list
// replies share its bytes, so storing and offering a message costs the same whatever the number
// of members, and a reply of the whole history is taken in constant time and written out after
// the lock is released.
//
// Locking: `mu` guards `clients` and `history`, which clang checks (see base/mutex.h); Join,
// SendMessage and Leave hold it for their whole run, log line included; GetHistory holds it to
// take its snapshot and GetMessages for its lookup. Lock order: `mu`, then the log's lock. A take
// from an inbox runs under the inbox's own lock only.
//
// Example:
//   chat::ChatServer room;
//   chat::MessageList history;
//   room.Join("ann", &history);  // logs "User [ann] joined. Total clients: 1"
#ifndef SERVER_CHAT_ROOM_H_
#define SERVER_CHAT_ROOM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat/base/mutex.h"
#include "chat/base/status.h"
#include "chat/message/message.h"
#include "chat/rpc/log.h"
#include "chat/rpc/service_registry.h"
#include "chat/server/history.h"
#include "chat/server/inbox.h"

namespace chat {

// One current member. Shared between the member table and any GetMessages drain that looked it
// up, so a drain keeps its record even when the member leaves or joins again meanwhile.
struct Client {
  Client(std::string id, uint64_t number, HistoryPos start)
      : ID(std::move(id)), Messages(number, start) {}

  const std::string ID;  // always the key under which the record sits in the member table
  Inbox Messages;
};

class ChatServer {
 public:
  static constexpr std::string_view kServiceName = "ChatServer";
  // The five operations, for rpc::ServiceRegistry::AddService.
  static std::vector<rpc::MethodDef<ChatServer>> Methods();

  // `log` receives the join, message and leave lines and must outlive the room.
  explicit ChatServer(rpc::Log& log = rpc::ProcessLog()) : log_(log) {}
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  // Makes `id` a member with a new, empty inbox (replacing any member of that id and its inbox),
  // stores and offers the notice "User [id] joined", and replies with the whole history.
  base::Status Join(const std::string& id, MessageList* reply) EXCLUDES(mu);
  // Stores `msg` with the room's time and offers it to every member but its sender; fails with
  // "client <UserID> not found" when the sender is not a member.
  base::Status SendMessage(const Message& msg, bool* reply) EXCLUDES(mu);
  // Empties `id`'s inbox into the reply, oldest first; fails with "client <id> not found".
  base::Status GetMessages(const std::string& id, MessageList* reply) EXCLUDES(mu);
  // Removes `id` and stores and offers "User [id] left"; replies false when `id` is no member.
  base::Status Leave(const std::string& id, bool* reply) EXCLUDES(mu);
  // Replies with the whole history; the argument is not read.
  base::Status GetHistory(const std::string& ignored, MessageList* reply) EXCLUDES(mu);

 private:
  rpc::Log& log_;
  base::Mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Client>> clients GUARDED_BY(mu);
  // Storing a message in it offers the message to every member's inbox at once: each member
  // but the one it names as sender finds it after its inbox's place.
  History history GUARDED_BY(mu);
  uint64_t last_member_ GUARDED_BY(mu) = 0;  // members are numbered from 1; 0 names no member
};

}  // namespace chat

#endif  // SERVER_CHAT_ROOM_H_
