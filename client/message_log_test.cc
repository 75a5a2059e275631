// MessageLog read from the wire and compared as the follower compares it.
#include "chat/client/message_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/client/client.h"
#include "chat/server/testing/room_server.h"

namespace chat::client {
namespace {

TEST(MessageLogTest, ReadsAHistoryAsTheVectorDoes) {
  chat::testing::RoomServer server;
  Client ann;
  ASSERT_TRUE(ann.Connect("127.0.0.1", server.port()).ok());
  ASSERT_TRUE(ann.Join("ann").ok());
  // Empty, long (larger than a block) and multi-line contents, and ids of every length.
  const std::vector<Message> sent = {{"ann", "", {}},
                                     {"ann", std::string(3 << 20, 'x'), {}},
                                     {"ann", "two\nlines", {}},
                                     {"ann", "after the big one", {}}};
  for (const Message& m : sent) ASSERT_TRUE(ann.SendMessage(m).ok());
  ASSERT_TRUE(ann.Join("").ok());

  Result<std::vector<Message>> plain = ann.GetHistory();
  ASSERT_TRUE(plain.ok());
  Result<MessageLog> log = ann.Call<MessageLog>("ChatServer.GetHistory", std::string());
  ASSERT_TRUE(log.ok()) << log.status().text();
  ASSERT_EQ(log.value().size(), plain.value().size());
  ASSERT_EQ(plain.value().size(), 6u);
  for (size_t i = 0; i < plain.value().size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log.value().At(i), plain.value()[i]);
    EXPECT_TRUE(log.value().Same(i, plain.value()[i]));
  }
  EXPECT_EQ(log.value().UserID(5), "SYSTEM");
  EXPECT_EQ(log.value().Content(5), "User [] joined");

  // Moved, it keeps every message; sameness ignores the timestamp only when asked.
  MessageLog moved = std::move(log.value());
  EXPECT_EQ(moved.size(), 6u);
  Message changed = plain.value()[2];
  EXPECT_FALSE(moved.Same(2, {changed.UserID, changed.Content + "!", changed.Timestamp}));
  changed.Timestamp = stream::Timestamp::Now();
  EXPECT_FALSE(moved.Same(2, changed));
  EXPECT_TRUE(moved.Same(2, changed, /*ignore_time=*/true));
}

}  // namespace
}  // namespace chat::client
