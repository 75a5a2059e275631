// The follower against the room served in-process on a loopback port, reached through a small
// TCP relay that the tests can cut, stall or point at another server (a restarted one).
#include "chat/client/follower.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chat/client/testing/relay.h"
#include "chat/server/testing/room_server.h"

namespace chat::client {
namespace {

using ::chat::testing::RoomServer;
using Kind = FollowerEvent::Kind;
using testing::Relay;

// How long a test waits for a condition before it gives up; generous for a loaded machine.
constexpr std::chrono::seconds kPatience{60};

// A follower on a thread of its own, its events recorded.
class Followed {
 public:
  Followed(const std::string& user, uint16_t port, FollowerOptions options = Quick())
      : work_(io_.get_executor()),
        follower_(
            io_.get_executor(), user, "127.0.0.1", port,
            [this](const FollowerEvent& e) {
              std::lock_guard lock(mu_);
              events_.push_back(e);
              changed_.notify_all();
            },
            options) {
    follower_.Start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Followed() {
    std::promise<void> closed;
    asio::post(io_, [&] { follower_.Close(false, [&](base::Status) { closed.set_value(); }); });
    closed.get_future().wait();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  static FollowerOptions Quick() {
    FollowerOptions o;
    o.poll_interval = std::chrono::milliseconds(100);
    // Short enough for the tests that stall a connection, long enough for a loaded machine.
    o.call_timeout = std::chrono::seconds(5);
    o.backoff_initial = std::chrono::milliseconds(50);
    o.backoff_max = std::chrono::milliseconds(400);
    return o;
  }

  void Send(const std::string& text) {
    asio::post(io_, [this, text] { follower_.Send(text); });
  }

  // Waits until `done` holds for the events so far; false when kPatience runs out first.
  bool WaitFor(const std::function<bool(const std::vector<FollowerEvent>&)>& done) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return done(events_); });
  }
  std::vector<FollowerEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<FollowerEvent> events_;
  Follower follower_;
  std::thread thread_;
};

int CountKind(const std::vector<FollowerEvent>& events, Kind kind) {
  int n = 0;
  for (const FollowerEvent& e : events) n += e.kind == kind ? 1 : 0;
  return n;
}

// The messages handed on, as "user: content", in the order handed on.
std::vector<std::string> Said(const std::vector<FollowerEvent>& events) {
  std::vector<std::string> out;
  for (const FollowerEvent& e : events) {
    if (e.kind == Kind::kMessage) out.push_back(e.message.UserID + ": " + e.message.Content);
  }
  return out;
}

bool HasSaid(const std::vector<FollowerEvent>& events, const std::string& line) {
  for (const std::string& s : Said(events)) {
    if (s == line) return true;
  }
  return false;
}

std::vector<std::string> HistoryLines(uint16_t port) {
  Client c;
  EXPECT_TRUE(c.Connect("127.0.0.1", port).ok());
  Result<std::vector<Message>> h = c.GetHistory();
  EXPECT_TRUE(h.ok());
  std::vector<std::string> out;
  for (const Message& m : h.value()) out.push_back(m.UserID + ": " + m.Content);
  return out;
}

// 300 messages within a second overflow an inbox of 100 polled once a second: the follower
// still hands on every one, once, in the history's order, each with its place in the history.
TEST(FollowerTest, BurstArrivesWholeAndInOrder) {
  RoomServer server;
  FollowerOptions defaults;  // polled once a second, as in use
  Followed ann("ann", server.port(), defaults);
  ASSERT_TRUE(ann.WaitFor([](auto& e) { return CountKind(e, Kind::kJoined) == 1; }));

  Client bob;
  ASSERT_TRUE(bob.Connect("127.0.0.1", server.port()).ok());
  ASSERT_TRUE(bob.Join("bob").ok());
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(bob.SendMessage({"bob", "burst " + std::to_string(i), {}}).ok());
  }
  ASSERT_TRUE(ann.WaitFor([](auto& e) { return HasSaid(e, "bob: burst 299"); }));

  std::vector<std::string> history = HistoryLines(server.port());
  std::vector<FollowerEvent> events = ann.Events();
  std::vector<std::string> said = Said(events);
  EXPECT_EQ(said, history);
  for (const FollowerEvent& e : events) {
    if (e.kind != Kind::kMessage) continue;
    ASSERT_LT(e.index, history.size());
    EXPECT_EQ(history[e.index], e.message.UserID + ": " + e.message.Content);
  }
  // The inbox overflowed: a reconcile found what it dropped.
  EXPECT_GE(CountKind(events, Kind::kCatchingUp), 1);
  EXPECT_EQ(CountKind(events, Kind::kDisconnected), 0);
}

// The connection goes while the follower's own message is under way: whether the room stored
// it (its reply lost) or never got it, it is stored once and handed on once, as one's own.
TEST(FollowerTest, SendInFlightWhenTheConnectionGoesIsStoredOnce) {
  const Relay::Swallow cases[] = {Relay::Swallow::kReplies, Relay::Swallow::kRequests};
  for (Relay::Swallow swallow : cases) {
    SCOPED_TRACE(swallow == Relay::Swallow::kReplies ? "reply lost" : "request lost");
    RoomServer server;
    Relay relay(server.port());
    Followed ann("ann", relay.port());
    ASSERT_TRUE(ann.WaitFor([](auto& e) { return CountKind(e, Kind::kJoined) == 1; }));

    relay.SetSwallow(swallow);
    ann.Send("in flight");
    ann.Send("queued behind it");
    // Unanswered, the calls time out and the follower closes the connection.
    ASSERT_TRUE(ann.WaitFor([](auto& e) { return CountKind(e, Kind::kDisconnected) == 1; }));
    relay.SetSwallow(Relay::Swallow::kNothing);
    ASSERT_TRUE(ann.WaitFor([](auto& e) { return CountKind(e, Kind::kSent) == 2; }));

    std::vector<std::string> history = HistoryLines(server.port());
    EXPECT_EQ(std::count(history.begin(), history.end(), "ann: in flight"), 1);
    EXPECT_EQ(std::count(history.begin(), history.end(), "ann: queued behind it"), 1);
    auto in_flight = std::find(history.begin(), history.end(), "ann: in flight");
    auto behind = std::find(history.begin(), history.end(), "ann: queued behind it");
    EXPECT_LT(in_flight, behind);

    std::vector<FollowerEvent> events = ann.Events();
    EXPECT_GE(CountKind(events, Kind::kReconnected), 1);
    EXPECT_EQ(CountKind(events, Kind::kRestarted), 0);
    std::vector<uint64_t> sent_ids;
    int own = 0;
    for (const FollowerEvent& e : events) {
      if (e.kind == Kind::kSent) sent_ids.push_back(e.outbox_id);
      if (e.kind == Kind::kMessage && e.message.UserID == "ann" && e.message.Content != "") {
        EXPECT_TRUE(e.own) << e.message.Content;
        ++own;
      }
    }
    EXPECT_EQ(own, 2);
    EXPECT_EQ(sent_ids, (std::vector<uint64_t>{1, 2}));
  }
}

// Lost and back: with the same room, `reconnected` and what was said meanwhile, once; with a
// restarted server, `restarted` and the new history from index 0. Messages sent while away go
// out after the rejoin, in order, once.
TEST(FollowerTest, ReconnectsToTheSameRoomOrARestartedOne) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted" : "same room");
    auto server = std::make_unique<RoomServer>();
    Relay relay(server->port());
    FollowerOptions options = Followed::Quick();
    options.call_timeout = std::chrono::seconds(60);  // only the cut ends a connection here
    Followed ann("ann", relay.port(), options);
    Client bob;
    ASSERT_TRUE(bob.Connect("127.0.0.1", server->port()).ok());
    ASSERT_TRUE(bob.Join("bob").ok());
    ASSERT_TRUE(bob.SendMessage({"bob", "before", {}}).ok());
    ASSERT_TRUE(ann.WaitFor([](auto& e) { return HasSaid(e, "bob: before"); }));

    relay.SetRefuse(true);
    relay.Cut();
    ASSERT_TRUE(ann.WaitFor([](auto& e) { return CountKind(e, Kind::kDisconnected) == 1; }));
    ann.Send("while away 1");
    ann.Send("while away 2");
    Client carol;
    if (restart) {
      bob.Close();
      server = std::make_unique<RoomServer>();
      relay.SetTarget(server->port());
    }
    ASSERT_TRUE(carol.Connect("127.0.0.1", server->port()).ok());
    ASSERT_TRUE(carol.Join("carol").ok());
    ASSERT_TRUE(carol.SendMessage({"carol", "meanwhile", {}}).ok());
    relay.SetRefuse(false);

    ASSERT_TRUE(ann.WaitFor([](auto& e) { return CountKind(e, Kind::kSent) == 2; }));
    ASSERT_TRUE(carol.SendMessage({"carol", "after", {}}).ok());
    ASSERT_TRUE(ann.WaitFor([](auto& e) { return HasSaid(e, "carol: after"); }));

    std::vector<FollowerEvent> events = ann.Events();
    std::vector<std::string> history = HistoryLines(server->port());
    EXPECT_EQ(CountKind(events, Kind::kDisconnected), 1);
    EXPECT_EQ(CountKind(events, Kind::kReconnected), restart ? 0 : 1);
    EXPECT_EQ(CountKind(events, Kind::kRestarted), restart ? 1 : 0);
    // From the rejoin on, the messages handed on are the history from where the follower stood
    // (from 0 after a restart), each once.
    size_t rejoin = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind == Kind::kReconnected || events[i].kind == Kind::kRestarted) rejoin = i;
    }
    std::vector<FollowerEvent> after(events.begin() + static_cast<long>(rejoin), events.end());
    std::vector<std::string> said = Said(after);
    ASSERT_FALSE(said.empty());
    size_t from = restart ? 0 : history.size() - said.size();
    EXPECT_EQ(said,
              std::vector<std::string>(history.begin() + static_cast<long>(from), history.end()));
    if (!restart) {
      std::vector<std::string> all = Said(events);
      EXPECT_EQ(all, history);  // nothing twice, nothing missing
    }
    for (const FollowerEvent& e : after) {
      if (e.kind == Kind::kMessage) {
        EXPECT_EQ(history[e.index], e.message.UserID + ": " + e.message.Content);
      }
    }
    auto one = std::find(history.begin(), history.end(), "ann: while away 1");
    auto two = std::find(history.begin(), history.end(), "ann: while away 2");
    ASSERT_NE(one, history.end());
    ASSERT_NE(two, history.end());
    EXPECT_LT(one, two);
    EXPECT_EQ(std::count(history.begin(), history.end(), "ann: while away 1"), 1);
  }
}

}  // namespace
}  // namespace chat::client
