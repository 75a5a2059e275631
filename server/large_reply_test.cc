// End to end over loopback: a history reply far larger than a connection's bound on unsent
// output, to a peer that does not read at first. That the writer holds only a few blocks of such
// a reply at a time is shown by socket_io_test, and the memory of a server answering many of them
// by bench/history-memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chat/rpc/connection_server.h"
#include "chat/rpc/testing/raw_client.h"
#include "chat/server/testing/response_reader.h"
#include "chat/server/testing/room_copies.h"
#include "chat/server/testing/room_server.h"

namespace chat {
namespace {

using rpc::testing::Bytes;
using rpc::testing::RawClient;
using rpc::testing::RequestBytes;
using rpc::testing::SendAndReadToEnd;
using testing::DecodedResponse;
using testing::DecodeResponses;
using testing::RoomServer;

std::vector<DecodedResponse> Exchange(uint16_t port, const Bytes& requests) {
  return DecodeResponses(SendAndReadToEnd(port, requests));
}

TEST(LargeReplyTest, AReplyLargerThanTheBoundArrivesWholeWhileAnotherClientIsServed) {
  rpc::ConnectionOptions options;
  options.max_unsent_bytes = size_t{256} << 10;
  RoomServer server(options);
  MessageList ignored;
  ASSERT_TRUE(server.room().Join("filler", &ignored).ok());
  // About 30 MB: more than the bound, and more than loopback socket buffers take.
  constexpr int kMessages = 30000;
  bool stored = false;
  for (int i = 0; i < kMessages; ++i) {
    std::string content = std::to_string(i) + std::string(1000, 'x');
    ASSERT_TRUE(server.room().SendMessage({"filler", content, {}}, &stored).ok());
  }
  std::vector<Message> history;
  ASSERT_TRUE(testing::GetHistory(server.room(), "", &history).ok());

  RawClient big(server.port());
  ASSERT_TRUE(big.Send(RequestBytes()
                           .Add("ChatServer.GetHistory", 1, std::string())
                           .Add("ChatServer.Join", 2, std::string("late"))
                           .Take()));
  big.ShutdownSend();

  // Another client is served while the large reply waits for its reader.
  std::vector<DecodedResponse> other =
      Exchange(server.port(), RequestBytes()
                                  .Add("ChatServer.Join", 1, std::string("bob"))
                                  .Add("ChatServer.GetMessages", 2, std::string("bob"))
                                  .Take());
  ASSERT_EQ(other.size(), 2u);
  for (const DecodedResponse& d : other) EXPECT_EQ(d.header.Error, "");

  bool closed = false;
  Bytes all = big.ReadToEnd(&closed);
  EXPECT_TRUE(closed);
  std::vector<DecodedResponse> got = DecodeResponses(all);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header.Seq, 1u);
  EXPECT_TRUE(got[0].body.ok()) << got[0].body.text();
  // The history as it was, and perhaps the other client's join notice, which may have come first.
  ASSERT_GE(got[0].list.size(), history.size());
  EXPECT_LE(got[0].list.size(), history.size() + 1);
  EXPECT_TRUE(std::equal(history.begin(), history.end(), got[0].list.begin()));
  // The Join reply left after the whole history reply, and holds it too.
  EXPECT_EQ(got[1].header.Seq, 2u);
  ASSERT_GT(got[1].list.size(), history.size());
  EXPECT_EQ(got[1].list.back().Content, "User [late] joined");
}

// A server stopped while a long reply waits for a peer that does not read stops without waiting
// for it, and closes the connection.
TEST(LargeReplyTest, AServerStopsWhileALongReplyWaitsForItsReader) {
  auto server = std::make_unique<RoomServer>();
  MessageList ignored;
  ASSERT_TRUE(server->room().Join("filler", &ignored).ok());
  constexpr size_t kMessages = 10000;  // about 10 MB: more than loopback socket buffers take
  bool stored = false;
  for (size_t i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(server->room().SendMessage({"filler", std::string(1000, 'x'), {}}, &stored).ok());
  }
  RawClient big(server->port());
  ASSERT_TRUE(big.Send(RequestBytes().Add("ChatServer.GetHistory", 1, std::string()).Take()));
  while (server->CallCount("ChatServer.GetHistory") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server.reset();

  bool closed = false;
  const Bytes all = big.ReadToEnd(&closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(all.size(), kMessages * 1000);
}

}  // namespace
}  // namespace chat
