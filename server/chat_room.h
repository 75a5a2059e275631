// ChatServer: the one chat room of the process, with its member table, each member's inbox and
// the complete history, and the five operations that clients call remotely (service
// "ChatServer"). Everything is held in memory only.
//
// Locking: `mu` guards `clients` and `history`; Join, SendMessage, Leave and GetHistory hold it
// for their whole run, log line included, and GetMessages only for its lookup. Lock order: `mu`,
// then an inbox's own lock or the log's lock. Puts into inboxes happen only under `mu`, so each
// inbox receives messages in history order.
//
// Example:
//   chat::ChatServer room;
//   std::vector<chat::Message> history;
//   room.Join("ann", &history);  // logs "User [ann] joined. Total clients: 1"
#ifndef SERVER_CHAT_ROOM_H_
#define SERVER_CHAT_ROOM_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rpc/log.h"
#include "rpc/service_registry.h"
#include "server/inbox.h"
#include "server/message.h"
#include "stream/status.h"

namespace chat {

// One current member. Shared between the member table and any GetMessages drain that looked it
// up, so a drain keeps its record even when the member leaves or joins again meanwhile.
struct Client {
  explicit Client(std::string id) : ID(std::move(id)) {}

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
  stream::Status Join(const std::string& id, std::vector<Message>* reply);
  // Stores `msg` with the room's time and offers it to every member but its sender; fails with
  // "client <UserID> not found" when the sender is not a member.
  stream::Status SendMessage(const Message& msg, bool* reply);
  // Empties `id`'s inbox into the reply, oldest first; fails with "client <id> not found".
  stream::Status GetMessages(const std::string& id, std::vector<Message>* reply);
  // Removes `id` and stores and offers "User [id] left"; replies false when `id` is no member.
  stream::Status Leave(const std::string& id, bool* reply);
  // Replies with the whole history; the argument is not read.
  stream::Status GetHistory(const std::string& ignored, std::vector<Message>* reply);

 private:
  // REQUIRES: mu held. Appends `m` to the history and offers a copy to every member whose id
  // is not `skip` (none when `skip` is null); a full inbox drops it for that member only.
  void StoreAndOffer(Message m, const std::string* skip);

  rpc::Log& log_;
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Client>> clients;
  std::vector<Message> history;
};

}  // namespace chat

#endif  // SERVER_CHAT_ROOM_H_
