#include "server/chat_room.h"

#include <utility>

namespace chat {
namespace {

constexpr std::string_view kSystemUser = "SYSTEM";

stream::Status NotFound(const std::string& id) {
  return stream::Status::Error("client " + id + " not found");
}

Message Notice(std::string content) {
  return Message{std::string(kSystemUser), std::move(content), stream::Timestamp::Now()};
}

}  // namespace

std::vector<rpc::MethodDef<ChatServer>> ChatServer::Methods() {
  return {
      {"GetHistory", &ChatServer::GetHistory},
      {"GetMessages", &ChatServer::GetMessages},
      {"Join", &ChatServer::Join},
      {"Leave", &ChatServer::Leave},
      {"SendMessage", &ChatServer::SendMessage},
  };
}

void ChatServer::StoreAndOffer(Message m, const std::string* skip) {
  history.push_back(std::move(m));
  const Message& stored = history.back();
  for (const auto& [id, client] : clients) {
    if (skip != nullptr && id == *skip) continue;
    client->Messages.TryPut(stored);
  }
}

stream::Status ChatServer::Join(const std::string& id, std::vector<Message>* reply) {
  std::lock_guard<std::mutex> lock(mu);
  // Replacing drops the old record from the table; a drain holding it keeps it to the end.
  clients.insert_or_assign(id, std::make_shared<Client>(id));
  StoreAndOffer(Notice("User [" + id + "] joined"), &id);
  *reply = history;
  log_.Write("User [" + id + "] joined. Total clients: " + std::to_string(clients.size()));
  return {};
}

stream::Status ChatServer::SendMessage(const Message& msg, bool* reply) {
  std::lock_guard<std::mutex> lock(mu);
  if (!clients.contains(msg.UserID)) return NotFound(msg.UserID);
  // The caller's timestamp is discarded: the stored copy carries the room's time.
  StoreAndOffer(Message{msg.UserID, msg.Content, stream::Timestamp::Now()}, &msg.UserID);
  *reply = true;
  log_.Write("Message from [" + msg.UserID + "]: " + msg.Content);
  return {};
}

stream::Status ChatServer::GetMessages(const std::string& id, std::vector<Message>* reply) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = clients.find(id);
    if (it != clients.end()) client = it->second;
  }
  if (client == nullptr) return NotFound(id);
  // Takes until the inbox is found empty; puts that land meanwhile are taken too.
  reply->clear();
  Message m;
  while (client->Messages.TryTake(&m)) reply->push_back(std::move(m));
  return {};
}

stream::Status ChatServer::Leave(const std::string& id, bool* reply) {
  std::lock_guard<std::mutex> lock(mu);
  if (clients.erase(id) == 0) {
    *reply = false;
    return {};
  }
  // The leaver is gone from the table already, so everyone left gets the notice.
  StoreAndOffer(Notice("User [" + id + "] left"), nullptr);
  *reply = true;
  log_.Write("User [" + id + "] left. Total clients: " + std::to_string(clients.size()));
  return {};
}

stream::Status ChatServer::GetHistory(const std::string& ignored, std::vector<Message>* reply) {
  std::lock_guard<std::mutex> lock(mu);
  *reply = history;
  return {};
}

}  // namespace chat
