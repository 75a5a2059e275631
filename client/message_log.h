// MessageLog: a room's messages held compactly, oldest first: the bytes of all contents in a few
// large blocks, each sender's id once, and per message only where its content lies, who sent it
// and when (32 bytes, in pages of 65,536). A million messages of 60 bytes take about 92 MB, where a
// std::vector<Message> takes about 160 MB and a heap block per string.
//
// It is also a reply type: a list of Message on the wire is read straight into it, one message at
// a time, without a std::vector<Message> in between.
//
// Example:
//   auto r = co_await client.AsyncCall<chat::client::MessageLog>("ChatServer.GetHistory",
//                                                               std::string(), use_awaitable);
//   MessageLog& log = r.value();
//   for (size_t i = 0; i < log.size(); ++i) std::cout << log.UserID(i) << ": " << log.Content(i);
#ifndef CLIENT_MESSAGE_LOG_H_
#define CLIENT_MESSAGE_LOG_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat/message/message.h"
#include "chat/stream/timestamp.h"
#include "chat/stream/type_info.h"

namespace chat::client {

class MessageLog {
 public:
  MessageLog() = default;
  MessageLog(MessageLog&& other) noexcept;
  MessageLog& operator=(MessageLog&& other) noexcept;
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  size_t size() const {
    Seal();
    return count_;
  }
  bool empty() const { return size() == 0; }

  void Append(const Message& m) { Append(m.UserID, m.Content, m.Timestamp); }
  void Append(std::string_view user_id, std::string_view content,
              const stream::Timestamp& timestamp);
  void Clear();

  // REQUIRES: i < size(). The views stay valid while the log lives and is not cleared.
  std::string_view UserID(size_t i) const;
  std::string_view Content(size_t i) const;
  stream::Timestamp Timestamp(size_t i) const;
  Message At(size_t i) const;

  // Whether message i is `m`; with `ignore_time`, its sender and content alone are compared.
  bool Same(size_t i, const Message& m, bool ignore_time = false) const;
  bool Same(size_t i, const MessageLog& other, size_t j, bool ignore_time = false) const;

  // Bytes held, for figures.
  size_t MemoryUsed() const;

  // A list of chat::Message, read into the log.
  static const stream::TypeInfo& StreamType();

 private:
  struct Entry {
    int64_t seconds;
    uint32_t nanos;
    uint32_t user;    // in users_
    uint32_t block;   // in blocks_
    uint32_t offset;  // in the block
    uint32_t size;
    uint16_t zone;  // in zones_
  };
  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    size_t used = 0;
  };

  // While the log is read from the wire, the message being read sits in scratch_ and is
  // appended when the next one begins, or at the first look at the log.
  void Seal() const { const_cast<MessageLog*>(this)->SealNow(); }
  void SealNow();
  static void* AppendScratch(void* log);
  uint32_t UserIndex(std::string_view user_id);
  uint16_t ZoneIndex(const stream::Zone& zone);

  // In pages of kPage entries: the log grows without copying what it holds.
  static constexpr size_t kPageBits = 16, kPage = size_t{1} << kPageBits;
  const Entry& EntryAt(size_t i) const { return pages_[i >> kPageBits][i & (kPage - 1)]; }
  std::vector<std::unique_ptr<Entry[]>> pages_;
  size_t count_ = 0;
  std::vector<Block> blocks_;
  std::vector<std::unique_ptr<const std::string>> users_;
  std::unordered_map<std::string_view, uint32_t> user_index_;
  std::vector<stream::Zone> zones_;
  Message scratch_;
  bool scratch_pending_ = false;
};

}  // namespace chat::client

#endif  // CLIENT_MESSAGE_LOG_H_
