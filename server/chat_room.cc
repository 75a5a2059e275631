#include "chat/server/chat_room.h"

#include <charconv>
#include <utility>

namespace chat {
namespace {

base::Status NotFound(const std::string& id) {
  return base::Status::Error("client " + id + " not found");
}

Message Notice(const char* before, const std::string& id, const char* after) {
  std::string content;
  content.reserve(id.size() + 16);
  content.append(before).append(id).append(after);
  return Message{std::string(kSystemUser), std::move(content), stream::Timestamp::Now()};
}

// A count in decimal, for a log line.
struct Decimal {
  explicit Decimal(size_t n) : size(std::to_chars(buf, buf + sizeof buf, n).ptr - buf) {}
  std::string_view view() const { return {buf, size}; }
  char buf[24];
  size_t size;
};

}  // namespace

std::vector<rpc::MethodDef<ChatServer>> ChatServer::Methods() {
  using ListMethod = base::Status (ChatServer::*)(const std::string&, MessageList*);
  return {
      {"GetHistory", static_cast<ListMethod>(&ChatServer::GetHistory)},
      {"GetMessages", static_cast<ListMethod>(&ChatServer::GetMessages)},
      {"Join", static_cast<ListMethod>(&ChatServer::Join)},
      {"Leave", &ChatServer::Leave},
      {"SendMessage", &ChatServer::SendMessage},
  };
}

base::Status ChatServer::Join(const std::string& id, MessageList* reply) {
  base::MutexLock lock(&mu);
  const uint64_t member = ++last_member_;
  auto [it, added] = clients.try_emplace(id);
  // Replacing drops the old record from the table; a drain holding it keeps it to the end, and
  // nothing stored from here on reaches it.
  if (!added) it->second->Messages.Close(history.End(), mu);
  // The notice names the new member as its sender, so that it alone is not offered it.
  history.Append(Notice("User [", id, "] joined"), member);
  it->second = std::make_shared<Client>(id, member, history.End());
  *reply = history.Snapshot();
  log_.Write({"User [", id, "] joined. Total clients: ", Decimal(clients.size()).view()});
  return {};
}

base::Status ChatServer::SendMessage(const Message& msg, bool* reply) {
  base::MutexLock lock(&mu);
  auto it = clients.find(msg.UserID);
  if (it == clients.end()) return NotFound(msg.UserID);
  // The caller's timestamp is discarded: the stored copy carries the room's time.
  history.Append(msg.UserID, msg.Content, stream::Timestamp::Now(), it->second->Messages.member());
  *reply = true;
  log_.Write({"Message from [", msg.UserID, "]: ", msg.Content});
  return {};
}

base::Status ChatServer::GetMessages(const std::string& id, MessageList* reply) {
  std::shared_ptr<Client> client;
  HistoryPos limit;
  const std::shared_ptr<internal::ChunkStore>* store;  // the history's, which never changes
  {
    base::MutexLock lock(&mu);
    auto it = clients.find(id);
    if (it == clients.end()) return NotFound(id);
    const Inbox& inbox = it->second->Messages;
    limit = inbox.Limit(history.End(), mu);
    // The commonest poll finds nothing new: it needs no hold on the record and no take.
    if (inbox.MayHold(limit)) client = it->second;
    store = &history.store();
  }
  if (client == nullptr) {
    *reply = MessageList();
    return {};
  }
  // Takes what was offered up to the lookup; what is stored meanwhile waits for the next take.
  *reply = client->Messages.TakeAll(*store, limit);
  return {};
}

base::Status ChatServer::Leave(const std::string& id, bool* reply) {
  base::MutexLock lock(&mu);
  auto it = clients.find(id);
  if (it == clients.end()) {
    *reply = false;
    return {};
  }
  it->second->Messages.Close(history.End(), mu);
  clients.erase(it);
  // The leaver is gone from the table already, so everyone left gets the notice.
  history.Append(Notice("User [", id, "] left"), 0);
  *reply = true;
  log_.Write({"User [", id, "] left. Total clients: ", Decimal(clients.size()).view()});
  return {};
}

base::Status ChatServer::GetHistory(const std::string& ignored, MessageList* reply) {
  MessageList snapshot;
  {
    base::MutexLock lock(&mu);
    snapshot = history.Snapshot();
  }
  *reply = std::move(snapshot);  // the old reply, if any, is let go outside the lock
  return {};
}

}  // namespace chat
