// The client library against the chat room served in-process on a loopback port.
#include "chat/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "chat/server/testing/room_server.h"

namespace chat::client {
namespace {

using ::chat::testing::RoomServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Reduces each message to "user: text", so {"ann", "hello", {}} becomes "ann: hello". The third
// field is left out, and expectations do not depend on it.
std::vector<std::string> Lines(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(m.UserID + ": " + m.Content);
  return out;
}

// An io_context run by two threads for clients made with an executor; stopped by the destructor.
class ClientThreads {
 public:
  // The guard is initialized before the threads start, so run() cannot return early for lack of
  // work.
  ClientThreads() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Nothing stops the context by force: run() returns when no work is left, and an open
  // connection's pending read counts as work. Clients must therefore be destroyed first, which the
  // tests get by declaring them after this object.
  ~ClientThreads() {
    work_.reset();
    for (std::thread& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Two clients go through the room's methods in a fixed order, because each expected inbox and
// history depends on the calls before it.
TEST(ClientTest, AllFiveMethods) {
  RoomServer server;
  Client ann, bob;
  ASSERT_TRUE(ann.Connect("127.0.0.1", server.port()).ok());
  ASSERT_TRUE(bob.Connect("localhost", server.port()).ok());

  Result<std::vector<Message>> joined = ann.Join("ann");
  ASSERT_TRUE(joined.ok()) << joined.status().text();
  EXPECT_THAT(Lines(joined.value()), ElementsAre("SYSTEM: User [ann] joined"));
  joined = bob.Join("bob");
  ASSERT_TRUE(joined.ok());
  // A join is answered with the history so far, including the member's own notice, so bob sees
  // ann's join as well as his own.
  EXPECT_THAT(Lines(joined.value()),
              ElementsAre("SYSTEM: User [ann] joined", "SYSTEM: User [bob] joined"));

  Result<bool> sent = ann.SendMessage({"ann", "hello", {}});
  ASSERT_TRUE(sent.ok()) << sent.status().text();
  EXPECT_TRUE(sent.value());
  Result<std::vector<Message>> got = bob.GetMessages("bob");
  ASSERT_TRUE(got.ok());
  // Only what came after bob's join is in his inbox; the notices he got as the reply to Join are
  // not repeated.
  EXPECT_THAT(Lines(got.value()), ElementsAre("ann: hello"));
  got = ann.GetMessages("ann");  // ann's inbox: bob's join notice
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(Lines(got.value()), ElementsAre("SYSTEM: User [bob] joined"));
  // The poll above emptied the inbox, so a second one succeeds with no messages.
  got = bob.GetMessages("bob");
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(got.value(), IsEmpty());

  // The server's error texts arrive unchanged.
  EXPECT_EQ(ann.GetMessages("carol").status().text(), "client carol not found");
  // Runs on the connection that has just carried an error, which shows that an error reply fails
  // its own call and leaves the stream in step for the next.
  EXPECT_EQ(ann.SendMessage({"carol", "hi", {}}).status().text(), "client carol not found");
  EXPECT_EQ((ann.Call<bool>("ChatServer.Shout", std::string("x")).status().text()),
            "rpc: can't find method ChatServer.Shout");

  Result<bool> left = bob.Leave("bob");
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left.value());
  // Leaving twice is no error: the call succeeds and its value says that there was nobody to
  // remove.
  left = bob.Leave("bob");
  ASSERT_TRUE(left.ok());
  EXPECT_FALSE(left.value());

  // Bob can still read the history after leaving, and his second Leave has added no notice to it.
  Result<std::vector<Message>> history = bob.GetHistory();
  ASSERT_TRUE(history.ok());
  EXPECT_THAT(Lines(history.value()),
              ElementsAre("SYSTEM: User [ann] joined", "SYSTEM: User [bob] joined", "ann: hello",
                          "SYSTEM: User [bob] left"));
}

// One client is driven through each kind of completion token in turn. The steps build on each
// other: the connect and join of the first are needed by the rest.
TEST(ClientTest, EveryCompletionForm) {
  RoomServer server;
  ClientThreads threads;
  Client client(threads.executor());

  // A coroutine on the client's own context.
  std::future<void> done = asio::co_spawn(
      threads.executor(),
      [&]() -> asio::awaitable<void> {
        base::Status s =
            co_await client.AsyncConnect("127.0.0.1", server.port(), asio::use_awaitable);
        // EXPECT and not ASSERT, since a failing ASSERT uses a plain return, which a coroutine
        // does not allow.
        EXPECT_TRUE(s.ok()) << s.text();
        Result<std::vector<Message>> r = co_await client.AsyncJoin("ann", asio::use_awaitable);
        EXPECT_TRUE(r.ok());
        EXPECT_THAT(Lines(r.value()), ElementsAre("SYSTEM: User [ann] joined"));
      },
      asio::use_future);
  // Waits until the client is connected and ann has joined; the coroutine also uses this
  // function's locals by reference.
  done.get();

  // A callback.
  std::promise<Result<bool>> callback;
  client.AsyncSendMessage({"ann", "by callback", {}},
                          [&](Result<bool> r) { callback.set_value(std::move(r)); });
  // The callback runs on one of the context's threads, so the promise carries its result over to
  // this one.
  Result<bool> sent = callback.get_future().get();
  ASSERT_TRUE(sent.ok());
  EXPECT_TRUE(sent.value());

  // A future.
  std::future<Result<std::vector<Message>>> history = client.AsyncGetHistory(asio::use_future);
  EXPECT_THAT(Lines(history.get().value()),
              ElementsAre("SYSTEM: User [ann] joined", "ann: by callback"));

  // A coroutine on another context than the client's.
  asio::io_context other;
  std::future<Result<bool>> left = asio::co_spawn(
      other,
      [&]() -> asio::awaitable<Result<bool>> {
        co_return co_await client.AsyncLeave("ann", asio::use_awaitable);
      },
      asio::use_future);
  // The coroutine starts only now, on this thread. The response is read on the client's context,
  // but the work tracked for the waiting handler keeps run() from returning before the coroutine
  // has finished, so the get() below does not block.
  other.run();
  Result<bool> l = left.get();
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l.value());
}

// Every call asks for a different unknown user, so its error text shows whose response it got:
// calls[7] must yield "client user7 not found". A response handed to the wrong call would show as
// a wrong number.
TEST(ClientTest, ManyCallsInFlightAreMatchedBySeq) {
  RoomServer server;
  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()).ok());
  constexpr int kCalls = 2000;
  std::vector<std::future<Result<std::vector<Message>>>> calls;
  // No result is awaited in this loop, so many requests can be outstanding together on the one
  // connection.
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(client.AsyncGetMessages("user" + std::to_string(i), asio::use_future));
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(calls[i].get().status().text(), "client user" + std::to_string(i) + " not found");
  }
}

TEST(ClientTest, ConnectionLossFailsEveryPendingAndLaterCall) {
  // A server that reads a little and then goes away without answering.
  asio::io_context io;
  // Port 0 lets the system choose a free port, which the client then reads from local_endpoint().
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread fake([&] {
    asio::ip::tcp::socket s(io);
    acceptor.accept(s);
    char buf[64];
    asio::error_code ec;
    s.read_some(asio::buffer(buf), ec);
    s.close();
  });

  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", acceptor.local_endpoint().port()).ok());
  std::vector<std::future<Result<bool>>> calls;
  // Depending on when the server closes, a call may be waiting for its response, fail in its write
  // or find the connection lost already. All of these must give the same kind of status.
  for (int i = 0; i < 10; ++i) calls.push_back(client.AsyncLeave("ann", asio::use_future));
  fake.join();
  std::string lost;
  for (auto& c : calls) {
    Result<bool> r = c.get();
    // Only the prefix is checked, because the reason after it depends on how the loss is noticed.
    EXPECT_THAT(r.status().text(), StartsWith("client: connection lost: "));
    EXPECT_EQ(r.status().code(), base::Status::Code::kConnection);
    lost = r.status().text();
  }
  // The connection stores one status when it is lost, so a later call repeats that text exactly.
  EXPECT_EQ(client.GetHistory().status().text(), lost);
}

TEST(ClientTest, CallsWithoutAConnectionFail) {
  Client client;
  // A refused call leaves the connection new, so the same client can still try to connect below.
  EXPECT_EQ(client.GetHistory().status().text(), "client: not connected");

  // A port on which nobody listens any more.
  asio::io_context io;
  uint16_t port;
  {
    // Binding and closing an acceptor yields a port number that was free a moment ago, so the
    // connect is expected to be refused.
    asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = closed.local_endpoint().port();
  }
  base::Status s = client.Connect("127.0.0.1", port);
  EXPECT_THAT(s.text(), StartsWith("client: connect to 127.0.0.1 port " + std::to_string(port)));
  // A failed connect is final for the client: later calls return that very status and not "client:
  // not connected".
  EXPECT_EQ(client.GetHistory().status(), s);
}

TEST(ClientTest, ConnectsOverIPv6) {
  std::unique_ptr<RoomServer> server;
  try {
    // An exception here is taken to mean that the machine has no IPv6 loopback, and the test is
    // skipped instead of failed. The pointer lets the server outlive the try block.
    server = std::make_unique<RoomServer>(rpc::ConnectionOptions{}, "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  Client client;
  ASSERT_TRUE(client.Connect("::1", server->port()).ok());
  Result<std::vector<Message>> r = client.Join("ann");
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(Lines(r.value()), ElementsAre("SYSTEM: User [ann] joined"));
}

// 100 members on connections of their own each send 100 messages while polling their inboxes.
// The history then holds every message once, and each member has received messages in history
// order, never its own.
TEST(ClientTest, HundredMembersSendingWhilePolling) {
  constexpr int kMembers = 100;
  constexpr int kMessages = 100;
  RoomServer server;
  ClientThreads threads;
  std::vector<std::unique_ptr<Client>> clients;
  // Sized once and then shared without a lock: only member i's coroutine touches received[i], and
  // this thread does so after waiting for the coroutines.
  std::vector<std::vector<Message>> received(kMembers);
  for (int i = 0; i < kMembers; ++i) {
    clients.push_back(std::make_unique<Client>(threads.executor()));
    ASSERT_TRUE(clients[i]->Connect("127.0.0.1", server.port()).ok());
    // All members have joined before anybody sends, so every message goes to a full room. Earlier
    // members also find the later join notices in their inboxes.
    ASSERT_TRUE(clients[i]->Join("u" + std::to_string(i)).ok());
  }

  std::vector<std::future<void>> members;
  for (int i = 0; i < kMembers; ++i) {
    members.push_back(asio::co_spawn(
        threads.executor(),
        [&, i]() -> asio::awaitable<void> {
          Client& c = *clients[i];
          const std::string me = "u" + std::to_string(i);
          for (int m = 0; m < kMessages; ++m) {
            // A named message: g++ 12 mishandles braced temporaries inside co_await.
            Message message{me, me + "-m" + std::to_string(m), {}};
            Result<bool> sent =
                co_await c.AsyncSendMessage(std::move(message), asio::use_awaitable);
            EXPECT_TRUE(sent.ok() && sent.value()) << sent.status().text();
            // Polls after every fourth send, at m = 3, 7, ... 99, which makes 25 polls among the
            // 100 sends.
            if (m % 4 == 3) {
              auto got = co_await c.AsyncGetMessages(me, asio::use_awaitable);
              EXPECT_TRUE(got.ok()) << got.status().text();
              for (Message& msg : got.value()) received[i].push_back(std::move(msg));
            }
          }
        },
        asio::use_future));
  }
  for (auto& m : members) m.get();
  // Collects what slower members sent after a member's last poll at m = 99.
  for (int i = 0; i < kMembers; ++i) {
    auto got = clients[i]->GetMessages("u" + std::to_string(i));
    ASSERT_TRUE(got.ok());
    for (Message& msg : got.value()) received[i].push_back(std::move(msg));
  }

  Result<std::vector<Message>> history = clients[0]->GetHistory();
  ASSERT_TRUE(history.ok());
  // 100 members with one join notice and 100 messages each: 100 * 101 = 10100 entries.
  ASSERT_EQ(history.value().size(), size_t{kMembers} * (kMessages + 1));
  // Maps each text to its index in the history. Texts such as "u3-m17" are unique, so a refused
  // insertion means a duplicate.
  std::map<std::string, size_t> position;
  for (size_t k = 0; k < history.value().size(); ++k) {
    const Message& m = history.value()[k];
    EXPECT_TRUE(position.emplace(m.Content, k).second) << "twice in the history: " << m.Content;
  }
  for (int i = 0; i < kMembers; ++i) {
    for (int m = 0; m < kMessages; ++m) {
      std::string content = "u" + std::to_string(i) + "-m" + std::to_string(m);
      EXPECT_EQ(position.count(content), 1u) << content;
    }
  }
  for (int i = 0; i < kMembers; ++i) {
    SCOPED_TRACE("member u" + std::to_string(i));
    size_t last = 0;
    // Index 0 is a valid position, so `last` alone could not tell that nothing has been seen yet.
    bool first = true;
    for (const Message& msg : received[i]) {
      EXPECT_NE(msg.UserID, "u" + std::to_string(i));
      auto it = position.find(msg.Content);
      ASSERT_NE(it, position.end()) << msg.Content;
      // Strictly greater, so a message received twice fails too: positions 100, 104, 102 fail at
      // 102, and 100, 100 at the second. Gaps are expected, because a member's own messages are
      // absent.
      EXPECT_TRUE(first || it->second > last) << msg.Content << " out of order";
      last = it->second;
      first = false;
    }
  }
}

}  // namespace
}  // namespace chat::client
