/*
 * Checks the chat room through its operations: what a call replies, which error it gives, what it
 * logs and what later lands in the members' inboxes. Scripted tests run a table of steps against a
 * fresh room and compare reply, error and log after each step. Tests written out by hand cover
 * timestamps, the limit of 100 messages in an inbox, failed calls and registration. The concurrent
 * tests start threads, join them, and then use the final history as the reference for order and
 * completeness; the last one also watches how much the log holds while its threads run.
 */
#include "chat/server/chat_room.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <variant>

#include "chat/server/testing/room_copies.h"

namespace chat {
namespace {

// Messages shown as "UserID|Content", so that expectations read as tables.
std::vector<std::string> Show(const std::vector<Message>& list) {
  // The timestamp is left out, since it differs from run to run and could not stand in a table.
  std::vector<std::string> out;
  for (const Message& m : list) out.push_back(m.UserID + "|" + m.Content);
  return out;
}

// A room whose log goes to a temporary file, read back with the date and time stripped.
class RoomTest : public ::testing::Test {
 protected:
  RoomTest() : file_(std::tmpfile()), log_(fileno(file_)), room_(log_) {}
  ~RoomTest() override { std::fclose(file_); }

  // The log messages written since the last call, one per line prefix; each line must carry
  // the date and time. Message texts in these tests never look like a date.
  std::vector<std::string> TakeLog() {
    // Reads from where the last call stopped up to the present end of the file. pread takes an
    // explicit offset, so the position at which the log writes is not disturbed.
    std::string text;
    char buf[65536];
    for (;;) {
      ssize_t n = ::pread(fileno(file_), buf, sizeof buf, static_cast<off_t>(read_));
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      read_ += static_cast<size_t>(n);
    }
    // Lines are told apart by their date prefix and not by line feeds, because a message may
    // itself contain line feeds. Group 1 is the line feed that ends the line before, or nothing at
    // the start of the text.
    static const std::regex prefix("(^|\n)\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ");
    std::vector<std::string> lines;
    auto begin = std::sregex_iterator(text.begin(), text.end(), prefix);
    size_t start = std::string::npos;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      // `at` lies just past the line feed captured by group 1, so the line cut here still ends in
      // its own line feed. `start` is then moved behind the prefix, to where the next message
      // begins.
      size_t at = static_cast<size_t>(it->position()) + it->length(1);
      if (start != std::string::npos) lines.push_back(text.substr(start, at - start));
      start = static_cast<size_t>(it->position() + it->length());
    }
    // The last line has no prefix after it to end it, so it runs to the end of the text.
    if (start != std::string::npos) lines.push_back(text.substr(start));
    // Text in which no prefix was found would otherwise give an empty result and look as if
    // nothing had been logged.
    EXPECT_TRUE(text.empty() || !lines.empty()) << text;
    for (std::string& line : lines) {
      // Just one line feed is checked and removed, so a surplus one stays in the result and makes
      // the comparison fail.
      EXPECT_EQ(line.back(), '\n');
      line.pop_back();
    }
    return lines;
  }

  // The order of these members matters: the log is built on the file's descriptor, and the room on
  // the log.
  std::FILE* file_;
  rpc::Log log_;
  ChatServer room_;
  // Offset in the file up to which TakeLog has already returned lines.
  size_t read_ = 0;
};

// One call on the room and what it must give.
struct Step {
  enum Op { kJoin, kSend, kGet, kLeave, kHistory } op;
  std::string arg;      // the user id (the sender for kSend)
  std::string content;  // kSend only
  // The alternative held decides what Run compares: a list for Join, GetMessages and GetHistory, a
  // boolean for SendMessage and Leave. A step that leaves it out expects an empty list.
  std::variant<std::vector<std::string>, bool> reply = std::vector<std::string>{};
  std::string error = {};             // the expected error text; empty for success
  std::vector<std::string> log = {};  // the lines the call writes
};

// Names the vector type, so that a braced list in a step selects the list alternative of `reply`;
// L({}) is the empty list.
std::vector<std::string> L(std::initializer_list<std::string> items) { return items; }

class RoomScriptTest : public RoomTest {
 protected:
  // Runs the steps in order on one room, so each step builds on the state the earlier ones left.
  // `list` and `flag` start afresh in each step, which is why a failing step expects L({}) or
  // false: the call must not have filled them. Taking the log after every step ties its lines to
  // that step, and a step that names no lines must write none.
  void Run(const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      // The EXPECT checks below do not stop the run, so the index and id are needed to tell which
      // row a failure belongs to.
      SCOPED_TRACE("step " + std::to_string(i) + " (" + s.arg + ")");
      base::Status status;
      std::vector<Message> list;
      bool flag = false;
      switch (s.op) {
        case Step::kJoin:
          // The helpers in `testing` fill a vector of messages, where the room's own list methods
          // fill a MessageList.
          status = testing::Join(room_, s.arg, &list);
          break;
        case Step::kSend:
          status = room_.SendMessage(Message{s.arg, s.content, {}}, &flag);
          break;
        case Step::kGet:
          status = testing::GetMessages(room_, s.arg, &list);
          break;
        case Step::kLeave:
          status = room_.Leave(s.arg, &flag);
          break;
        case Step::kHistory:
          status = testing::GetHistory(room_, s.arg, &list);
          break;
      }
      EXPECT_EQ(status.text(), s.error);
      // Compared apart from the text, so that a failed status with an empty text does not pass for
      // success.
      EXPECT_EQ(status.ok(), s.error.empty());
      // get_if gives null when the step holds a boolean, which leads to the flag comparison.
      if (const auto* want = std::get_if<std::vector<std::string>>(&s.reply)) {
        EXPECT_EQ(Show(list), *want);
      } else {
        EXPECT_EQ(flag, std::get<bool>(s.reply));
      }
      EXPECT_EQ(TakeLog(), s.log);
    }
  }
};

using S = Step;

// Follows two members from first join to last leave. A new inbox begins after the member's own
// notice, so bob first gets "hi bob" and nothing older, although his Join reply showed ann's
// notice. What bob sent before leaving still reaches ann, ahead of the notice that he left. The
// logged totals run 1, 2, 1, 0, as a leaver is removed before the count is taken. A second Leave
// replies false with neither error nor log line, and the history outlives all members.
TEST_F(RoomScriptTest, MembershipAndDelivery) {
  Run({
      {S::kHistory, "", "", L({})},
      {S::kJoin,
       "ann",
       "",
       L({"SYSTEM|User [ann] joined"}),
       "",
       {"User [ann] joined. Total clients: 1"}},
      {S::kGet, "ann", "", L({})},  // one's own notice is never in one's inbox
      {S::kJoin,
       "bob",
       "",
       L({"SYSTEM|User [ann] joined", "SYSTEM|User [bob] joined"}),
       "",
       {"User [bob] joined. Total clients: 2"}},
      {S::kSend, "ann", "hi bob", true, "", {"Message from [ann]: hi bob"}},
      {S::kGet, "bob", "", L({"ann|hi bob"})},
      {S::kGet, "bob", "", L({})},
      {S::kGet, "ann", "", L({"SYSTEM|User [bob] joined"})},
      {S::kSend, "bob", "hi ann", true, "", {"Message from [bob]: hi ann"}},
      {S::kLeave, "bob", "", true, "", {"User [bob] left. Total clients: 1"}},
      {S::kGet, "ann", "", L({"bob|hi ann", "SYSTEM|User [bob] left"})},
      {S::kLeave, "bob", "", false},
      {S::kGet, "bob", "", L({}), "client bob not found"},
      {S::kSend, "bob", "still here?", false, "client bob not found"},
      {S::kLeave, "ann", "", true, "", {"User [ann] left. Total clients: 0"}},
      {S::kHistory, "", "",
       L({"SYSTEM|User [ann] joined", "SYSTEM|User [bob] joined", "ann|hi bob", "bob|hi ann",
          "SYSTEM|User [bob] left", "SYSTEM|User [ann] left"})},
      {S::kHistory, "nobody", "",
       L({"SYSTEM|User [ann] joined", "SYSTEM|User [bob] joined", "ann|hi bob", "bob|hi ann",
          "SYSTEM|User [bob] left", "SYSTEM|User [ann] left"})},
  });
}

// "lost" was offered to bob's first inbox and goes with it when he joins again; the new inbox
// starts after his second notice, so his next poll is empty. The total stays 2 because the id
// keeps its one entry in the table. "kept" shows that the new inbox receives, and ann gets both of
// bob's join notices.
TEST_F(RoomScriptTest, RejoinReplacesTheInboxAndKeepsTheCount) {
  Run({
      {S::kJoin,
       "ann",
       "",
       L({"SYSTEM|User [ann] joined"}),
       "",
       {"User [ann] joined. Total clients: 1"}},
      {S::kJoin,
       "bob",
       "",
       L({"SYSTEM|User [ann] joined", "SYSTEM|User [bob] joined"}),
       "",
       {"User [bob] joined. Total clients: 2"}},
      {S::kSend, "ann", "lost", true, "", {"Message from [ann]: lost"}},
      {S::kJoin,
       "bob",
       "",
       L({"SYSTEM|User [ann] joined", "SYSTEM|User [bob] joined", "ann|lost",
          "SYSTEM|User [bob] joined"}),
       "",
       {"User [bob] joined. Total clients: 2"}},
      {S::kGet, "bob", "", L({})},
      {S::kGet, "ann", "", L({"SYSTEM|User [bob] joined", "SYSTEM|User [bob] joined"})},
      {S::kSend, "ann", "kept", true, "", {"Message from [ann]: kept"}},
      {S::kGet, "bob", "", L({"ann|kept"})},
  });
}

// An id that never joined fails to get or send, but Leave merely replies false. The empty id
// follows the same rules, and becomes an ordinary member once it joins. Its error text has two
// spaces in a row, because "client " and " not found" meet with nothing between them.
TEST_F(RoomScriptTest, UnknownAndEmptyIds) {
  Run({
      {S::kGet, "never", "", L({}), "client never not found"},
      {S::kSend, "never", "x", false, "client never not found"},
      {S::kGet, "", "", L({}), "client  not found"},
      {S::kSend, "", "x", false, "client  not found"},
      {S::kLeave, "never", "", false},
      {S::kLeave, "", "", false},
      {S::kJoin,
       "Ann",
       "",
       L({"SYSTEM|User [Ann] joined"}),
       "",
       {"User [Ann] joined. Total clients: 1"}},
      // Ids are compared byte for byte: no case folding, no trimming.
      {S::kGet, "ann", "", L({}), "client ann not found"},
      {S::kGet, "Ann ", "", L({}), "client Ann  not found"},
      {S::kJoin,
       "",
       "",
       L({"SYSTEM|User [Ann] joined", "SYSTEM|User [] joined"}),
       "",
       {"User [] joined. Total clients: 2"}},
      {S::kSend, "", "from nobody", true, "", {"Message from []: from nobody"}},
      {S::kGet, "Ann", "", L({"SYSTEM|User [] joined", "|from nobody"})},
      {S::kGet, "", "", L({})},
      {S::kLeave, "", "", true, "", {"User [] left. Total clients: 1"}},
  });
}

// Who is left out of a delivery is decided by member number, not by user id. The notice that ann
// joined carries the UserID "SYSTEM" and still reaches the member of that name, while the messages
// this member sent itself do not. A comparison of user ids would leave the last poll empty.
TEST_F(RoomScriptTest, SystemIsAnOrdinaryMember) {
  Run({
      {S::kJoin,
       "SYSTEM",
       "",
       L({"SYSTEM|User [SYSTEM] joined"}),
       "",
       {"User [SYSTEM] joined. Total clients: 1"}},
      {S::kSend, "SYSTEM", "alone", true, "", {"Message from [SYSTEM]: alone"}},
      {S::kGet, "SYSTEM", "", L({})},
      {S::kJoin,
       "ann",
       "",
       L({"SYSTEM|User [SYSTEM] joined", "SYSTEM|alone", "SYSTEM|User [ann] joined"}),
       "",
       {"User [ann] joined. Total clients: 2"}},
      {S::kSend,
       "SYSTEM",
       "User [eve] joined",
       true,
       "",
       {"Message from [SYSTEM]: User [eve] joined"}},
      {S::kGet, "ann", "", L({"SYSTEM|User [eve] joined"})},
      {S::kGet, "SYSTEM", "", L({"SYSTEM|User [ann] joined"})},
  });
}

// Covers content that careless handling would change: a line feed inside, no content at all, a
// zero byte with bytes that are not UTF-8, and text that a printf-style call would take for a
// format. Reply, inbox and log must each show it as sent, and the line feed in the id "a\nb" is
// kept in the same way.
TEST_F(RoomScriptTest, ContentIsStoredDeliveredAndLoggedUnchanged) {
  // The length is passed because the string would otherwise end at the first zero byte. The 12
  // bytes are the 11 written here and the literal's closing zero, so the content has a zero byte
  // inside and another at its end.
  const std::string bytes("nul\0\xff\xfe tab\t", 12);
  Run({
      {S::kJoin,
       "ann",
       "",
       L({"SYSTEM|User [ann] joined"}),
       "",
       {"User [ann] joined. Total clients: 1"}},
      {S::kJoin,
       "bob",
       "",
       L({"SYSTEM|User [ann] joined", "SYSTEM|User [bob] joined"}),
       "",
       {"User [bob] joined. Total clients: 2"}},
      {S::kSend, "ann", "line one\nline two", true, "", {"Message from [ann]: line one\nline two"}},
      {S::kSend, "ann", "", true, "", {"Message from [ann]: "}},
      {S::kSend, "ann", bytes, true, "", {"Message from [ann]: " + bytes}},
      {S::kSend, "ann", "%s %d", true, "", {"Message from [ann]: %s %d"}},
      {S::kGet, "bob", "", L({"ann|line one\nline two", "ann|", "ann|" + bytes, "ann|%s %d"})},
      {S::kJoin,
       "a\nb",
       "",
       L({"SYSTEM|User [ann] joined", "SYSTEM|User [bob] joined", "ann|line one\nline two", "ann|",
          "ann|" + bytes, "ann|%s %d", "SYSTEM|User [a\nb] joined"}),
       "",
       {"User [a\nb] joined. Total clients: 3"}},
  });
}

TEST_F(RoomTest, ContentEndingInALineFeedGetsNoSecondOne) {
  std::vector<Message> list;
  ASSERT_TRUE(testing::Join(room_, "ann", &list).ok());
  bool sent = false;
  ASSERT_TRUE(room_.SendMessage(Message{"ann", "bye\n", {}}, &sent).ok());
  // Takes the join line and the first message away, so that the next call returns the second
  // message alone.
  TakeLog();
  ASSERT_TRUE(room_.SendMessage(Message{"ann", "bye\n", {}}, &sent).ok());
  // A second line feed would show up here as "bye\n", since TakeLog removes just one.
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"Message from [ann]: bye"});
}

TEST_F(RoomTest, TheRoomStampsMessagesWithItsOwnTime) {
  std::vector<Message> list;
  // Taken before the first join and matched by `after` below, so the two bracket each time the
  // room may have stamped.
  stream::Timestamp before = stream::Timestamp::Now();
  ASSERT_TRUE(testing::Join(room_, "ann", &list).ok());
  ASSERT_TRUE(testing::Join(room_, "bob", &list).ok());
  bool sent = false;
  // A time one day after the Unix epoch, in a zone one hour from UTC: neither its instant nor its
  // zone could be taken for the room's own.
  stream::Timestamp forged = stream::Timestamp::FromUnix(86400, 5, stream::Zone::Fixed(3600));
  ASSERT_TRUE(room_.SendMessage(Message{"ann", "hi", forged}, &sent).ok());
  stream::Timestamp after = stream::Timestamp::Now();
  ASSERT_TRUE(testing::GetMessages(room_, "bob", &list).ok());
  ASSERT_EQ(list.size(), 1u);
  std::vector<Message> history;
  ASSERT_TRUE(testing::GetHistory(room_, "", &history).ok());
  ASSERT_EQ(history.size(), 3u);
  // Entries 0 and 1 are the two join notices, so entry 2 is the message; bob's copy must equal the
  // stored one.
  EXPECT_EQ(history[2], list[0]);
  // Pairs compare seconds first and nanoseconds second, which orders instants and leaves the zone
  // out.
  auto key = [](const stream::Timestamp& t) { return std::pair(t.seconds, t.nanos); };
  for (const Message& m : history) {
    SCOPED_TRACE(m.Content);
    EXPECT_EQ(m.Timestamp.zone, stream::Zone::Local());
    EXPECT_LE(key(before), key(m.Timestamp));
    EXPECT_LE(key(m.Timestamp), key(after));
  }
  // Equal times are allowed, since two readings of the clock may give the same value.
  EXPECT_LE(key(history[0].Timestamp), key(history[1].Timestamp));
  EXPECT_LE(key(history[1].Timestamp), key(history[2].Timestamp));
}

// Bob's inbox takes m0 to m99, and m100 finds it full. Only the delivery to bob is dropped: the
// sender is still told true, and the message is stored and logged like the others.
TEST_F(RoomTest, AFullInboxDropsTheHundredAndFirst) {
  std::vector<Message> list;
  ASSERT_TRUE(testing::Join(room_, "ann", &list).ok());
  ASSERT_TRUE(testing::Join(room_, "bob", &list).ok());
  for (int i = 0; i < 101; ++i) {
    bool sent = false;
    ASSERT_TRUE(room_.SendMessage(Message{"ann", "m" + std::to_string(i), {}}, &sent).ok());
    EXPECT_TRUE(sent) << i;
  }
  ASSERT_TRUE(testing::GetMessages(room_, "bob", &list).ok());
  ASSERT_EQ(list.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(list[i].Content, "m" + std::to_string(i));
  // An empty second poll shows that m100 was dropped for bob and not merely held back until there
  // was room.
  ASSERT_TRUE(testing::GetMessages(room_, "bob", &list).ok());
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(testing::GetHistory(room_, "", &list).ok());
  // Two join notices and 101 messages.
  ASSERT_EQ(list.size(), 103u);
  EXPECT_EQ(list.back().Content, "m100");
  EXPECT_EQ(TakeLog().size(), 2u + 101u);
}

// The sender's own messages never reach its inbox and take no room in it: what fills an inbox
// is only what was offered to it.
TEST_F(RoomTest, AFullInboxCountsOnlyWhatWasOfferedToIt) {
  std::vector<Message> list;
  ASSERT_TRUE(testing::Join(room_, "ann", &list).ok());
  ASSERT_TRUE(testing::Join(room_, "bob", &list).ok());
  std::vector<std::string> to_bob, to_ann = {"SYSTEM|User [bob] joined"};
  // Ann sends 150 messages and bob 50, one at every third turn. If bob's own messages took room in
  // his inbox, it would be full at a74, with 75 from ann and 25 of his own; instead he must get a0
  // to a99. Ann is offered one notice and 50 messages, which fit, so she loses nothing.
  for (int i = 0; i < 150; ++i) {
    bool sent = false;
    ASSERT_TRUE(room_.SendMessage(Message{"ann", "a" + std::to_string(i), {}}, &sent).ok());
    if (to_bob.size() < 100) to_bob.push_back("ann|a" + std::to_string(i));
    if (i % 3 == 0) {
      ASSERT_TRUE(room_.SendMessage(Message{"bob", "b" + std::to_string(i), {}}, &sent).ok());
      to_ann.push_back("bob|b" + std::to_string(i));
    }
  }
  ASSERT_TRUE(testing::GetMessages(room_, "bob", &list).ok());
  EXPECT_EQ(Show(list), to_bob);  // ann's first 100; the other 50 found it full
  ASSERT_TRUE(testing::GetMessages(room_, "ann", &list).ok());
  EXPECT_EQ(Show(list), to_ann);
  ASSERT_TRUE(testing::GetMessages(room_, "bob", &list).ok());
  EXPECT_TRUE(list.empty());
  // Once drained, the inbox must start behind the 50 messages it missed: the next poll gives
  // "after" alone, with none of a100 to a149.
  bool sent = false;
  ASSERT_TRUE(room_.SendMessage(Message{"ann", "after", {}}, &sent).ok());
  ASSERT_TRUE(testing::GetMessages(room_, "bob", &list).ok());
  EXPECT_EQ(Show(list), std::vector<std::string>{"ann|after"});
}

TEST_F(RoomTest, AFailedCallLeavesItsReplyUntouched) {
  // The list starts with an entry and the flag below starts as true, so that a failing call which
  // cleared or reset its reply would be noticed.
  std::vector<Message> list = {Message{"x", "kept", {}}};
  EXPECT_EQ(testing::GetMessages(room_, "nobody", &list).text(), "client nobody not found");
  EXPECT_EQ(Show(list), std::vector<std::string>{"x|kept"});
  bool flag = true;
  EXPECT_EQ(room_.SendMessage(Message{"nobody", "x", {}}, &flag).text(), "client nobody not found");
  EXPECT_TRUE(flag);
  // A successful call, by contrast, replaces what was there: the history is still empty, and so is
  // the list afterwards.
  ASSERT_TRUE(testing::GetHistory(room_, "", &list).ok());
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(TakeLog().empty());
}

// Pins the order, names and types of the fields by which a Message is described to the stream
// code. Types are compared by address, so a field must refer to the very description that TypeOf
// returns for its type, not to an equal copy.
TEST(MessageTest, DescribesItsFieldsInWireOrder) {
  const stream::TypeInfo& t = stream::TypeOf<Message>();
  EXPECT_EQ(t.kind, stream::Kind::kRecord);
  EXPECT_EQ(t.name, "chat::Message");
  EXPECT_EQ(t.plain_name, "Message");
  ASSERT_EQ(t.fields.size(), 3u);
  EXPECT_EQ(t.fields[0].name, "UserID");
  EXPECT_EQ(t.fields[1].name, "Content");
  EXPECT_EQ(t.fields[2].name, "Timestamp");
  EXPECT_EQ(&t.fields[0].type(), &stream::TypeOf<std::string>());
  EXPECT_EQ(&t.fields[1].type(), &stream::TypeOf<std::string>());
  EXPECT_EQ(&t.fields[2].type(), &stream::Timestamp::StreamType());
}

TEST_F(RoomTest, RegistersItsFiveMethodsOnce) {
  rpc::ServiceRegistry registry;
  ASSERT_TRUE(registry.AddService(&room_).ok());
  // Another object of the same class has the same service name, so adding it must fail. The checks
  // below that `service` is still &room_ show that the first registration was not replaced.
  ChatServer other(log_);
  base::Status again = registry.AddService(&other);
  EXPECT_EQ(again.text(), "rpc: service already defined: ChatServer");

  const stream::TypeInfo& text = stream::TypeOf<std::string>();
  const stream::TypeInfo& list = stream::TypeOf<MessageList>();
  const stream::TypeInfo& flag = stream::TypeOf<bool>();
  // A method's full name with the descriptions of its argument and reply, which are compared by
  // address.
  struct Case {
    std::string_view name;
    const stream::TypeInfo* arg;
    const stream::TypeInfo* reply;
  };
  const Case cases[] = {
      {"ChatServer.GetHistory", &text, &list},
      {"ChatServer.GetMessages", &text, &list},
      {"ChatServer.Join", &text, &list},
      {"ChatServer.Leave", &text, &flag},
      {"ChatServer.SendMessage", &stream::TypeOf<Message>(), &flag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::ResolvedMethod m;
    ASSERT_TRUE(registry.Resolve(c.name, &m).ok());
    EXPECT_EQ(m.service->service, &room_);
    EXPECT_EQ(m.method->arg_type, c.arg);
    EXPECT_EQ(m.method->reply_type, c.reply);
  }
  // Method names are matched with their case: "join" does not find "Join".
  rpc::ResolvedMethod lower;
  EXPECT_EQ(registry.Resolve("ChatServer.join", &lower).text(),
            "rpc: can't find method ChatServer.join");

  // A call through the registry reaches this room.
  rpc::ResolvedMethod join, get;
  ASSERT_TRUE(registry.Resolve("ChatServer.Join", &join).ok());
  ASSERT_TRUE(registry.Resolve("ChatServer.GetMessages", &get).ok());
  std::string id = "ann";
  MessageList reply;
  // Invoke gives the error text, which is empty when the call succeeded.
  EXPECT_EQ(registry.Invoke(join, &id, &reply), "");
  EXPECT_EQ(Show(reply.ToMessages()), std::vector<std::string>{"SYSTEM|User [ann] joined"});
  std::string stranger = "eve";
  EXPECT_EQ(registry.Invoke(get, &stranger, &reply), "client eve not found");
  // Each method was invoked once. The call to GetMessages failed and is counted all the same.
  EXPECT_EQ(join.method->CallCount, 1u);
  EXPECT_EQ(get.method->CallCount, 1u);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"User [ann] joined. Total clients: 1"});
}

// Many members send and drain at once. Every sent message must be in the history exactly once;
// what any one drainer collects must keep history order; no message reaches a member twice.
TEST(RoomConcurrencyTest, SendersAndDrainersKeepHistoryOrder) {
  // The log lines are not examined here, so they go where they are thrown away.
  int null_fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null_fd, 0);
  rpc::Log log(null_fd);
  ChatServer room(log);
  constexpr int kMembers = 6;
  constexpr int kSends = 400;
  constexpr int kDrainersPerMember = 2;
  auto id = [](int k) { return "u" + std::to_string(k); };

  // All members join before a thread starts, so the notices come first in the history and the
  // messages sent later find every member present.
  for (int k = 0; k < kMembers; ++k) {
    std::vector<Message> ignored;
    ASSERT_TRUE(testing::Join(room, id(k), &ignored).ok());
  }
  // drained[k][d]: everything drainer d of member k collected, in the order it got it.
  std::vector<std::vector<std::vector<Message>>> drained(
      kMembers, std::vector<std::vector<Message>>(kDrainersPerMember));
  // Tells the drainers when no further message can come; each sender lowers it after its last call
  // has returned.
  std::atomic<int> senders_left{kMembers};
  std::vector<std::thread> threads;
  for (int k = 0; k < kMembers; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < kSends; ++i) {
        bool sent = false;
        base::Status s =
            room.SendMessage(Message{id(k), id(k) + "#" + std::to_string(i), {}}, &sent);
        EXPECT_TRUE(s.ok() && sent);
        // Mixes snapshots of the whole history into the sending, 400 / 50 = 8 for each sender.
        if (i % 50 == 0) {
          std::vector<Message> h;
          EXPECT_TRUE(testing::GetHistory(room, id(k), &h).ok());
        }
      }
      senders_left.fetch_sub(1);
    });
    for (int d = 0; d < kDrainersPerMember; ++d) {
      threads.emplace_back([&, k, d] {
        for (;;) {
          // Read before the drain, not after it. Once it is 0 every message is stored, so the
          // drain that follows sees the last of them; read afterwards, it could miss one stored
          // between the drain and the reading.
          bool last = senders_left.load() == 0;
          std::vector<Message> got;
          EXPECT_TRUE(testing::GetMessages(room, id(k), &got).ok());
          // Needs no lock: each drainer has a vector of its own, and the outer vectors got their
          // full size before the threads started.
          for (Message& m : got) drained[k][d].push_back(std::move(m));
          if (last) return;
        }
      });
    }
  }
  for (auto& th : threads) th.join();

  std::vector<Message> history;
  ASSERT_TRUE(testing::GetHistory(room, "", &history).ok());
  // One join notice and 400 messages for each of 6 members: 6 * 401 = 2406.
  ASSERT_EQ(history.size(), size_t{kMembers} * (kSends + 1));
  // Maps a content to its place in the history. This works because contents are unique: a message
  // carries its sender and number, such as "u2#17", and a notice names a member who joined just
  // once.
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < history.size(); ++i) {
    EXPECT_TRUE(position.emplace(history[i].Content, i).second)
        << "stored twice: " << history[i].Content;
  }
  for (int k = 0; k < kMembers; ++k) {
    for (int i = 0; i < kSends; ++i) {
      EXPECT_TRUE(position.contains(id(k) + "#" + std::to_string(i)));
    }
  }
  for (int k = 0; k < kMembers; ++k) {
    SCOPED_TRACE(id(k));
    // Shared by both drainers of the member, so a message handed to each of them is found as well
    // as one handed twice to the same drainer. Missing messages are not looked for, since a full
    // inbox drops what it is offered.
    std::set<size_t> got_by_member;
    for (int d = 0; d < kDrainersPerMember; ++d) {
      size_t last = 0;
      bool first = true;
      for (const Message& m : drained[k][d]) {
        auto it = position.find(m.Content);
        ASSERT_NE(it, position.end()) << m.Content;
        EXPECT_EQ(history[it->second], m);
        EXPECT_NE(m.UserID, id(k)) << "own message delivered";
        // Order is checked within one drainer only, as two drainers of a member may take alternate
        // batches. `first` lets the first message through, when there is no earlier position to
        // compare with.
        EXPECT_TRUE(first || it->second > last) << "out of history order: " << m.Content;
        EXPECT_TRUE(got_by_member.insert(it->second).second) << "delivered twice: " << m.Content;
        last = it->second;
        first = false;
      }
    }
  }
  ::close(null_fd);
}

// Senders, joiners and history readers at once. Every list reply is a prefix of the final
// history; every message is stored once; each sender's messages keep its order.
TEST(RoomConcurrencyTest, EveryReplyIsAPrefixOfTheFinalHistory) {
  int null_fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null_fd, 0);
  rpc::Log log(null_fd);
  ChatServer room(log);
  constexpr int kSenders = 3;
  constexpr int kSends = 300;
  constexpr int kJoiners = 2;
  constexpr int kJoins = 40;
  constexpr int kReaders = 2;
  constexpr int kReads = 40;
  auto sender = [](int k) { return "s" + std::to_string(k); };
  for (int k = 0; k < kSenders; ++k) {
    std::vector<Message> ignored;
    ASSERT_TRUE(testing::Join(room, sender(k), &ignored).ok());
  }

  // Guards `replies`, to which joiners and readers add from their own threads.
  std::mutex replies_mu;
  std::vector<std::vector<Message>> replies;
  auto keep = [&](std::vector<Message> reply) {
    std::lock_guard lock(replies_mu);
    replies.push_back(std::move(reply));
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < kSenders; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < kSends; ++i) {
        bool sent = false;
        EXPECT_TRUE(room.SendMessage(Message{sender(k), std::to_string(i), {}}, &sent).ok());
      }
    });
  }
  for (int j = 0; j < kJoiners; ++j) {
    threads.emplace_back([&, j] {
      for (int n = 0; n < kJoins; ++n) {
        // A new id for every join, such as "j1.39", keeps the text of each notice unique; the
        // search for messages stored twice relies on that.
        const std::string id = "j" + std::to_string(j) + "." + std::to_string(n);
        std::vector<Message> reply;
        EXPECT_TRUE(testing::Join(room, id, &reply).ok());
        // Ends this thread's function on an empty reply, before back() would read from it. The
        // other threads go on.
        ASSERT_FALSE(reply.empty());
        // Join stores the notice and takes the snapshot under one hold of the room's lock, so no
        // other thread's message can come after the notice in the reply.
        EXPECT_EQ(reply.back().Content, "User [" + id + "] joined");
        keep(std::move(reply));
        bool left = false;
        EXPECT_TRUE(room.Leave(id, &left).ok() && left);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int n = 0; n < kReads; ++n) {
        std::vector<Message> reply;
        EXPECT_TRUE(testing::GetHistory(room, "", &reply).ok());
        keep(std::move(reply));
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<Message> history;
  ASSERT_TRUE(testing::GetHistory(room, "", &history).ok());
  // Each of 3 senders adds a notice and 300 messages, and each of 2 * 40 joins a notice for coming
  // and one for going: 903 + 160 = 1063.
  ASSERT_EQ(history.size(), size_t{kSenders} * (kSends + 1) + size_t{kJoiners} * kJoins * 2);
  for (const std::vector<Message>& reply : replies) {
    // std::equal is given no end for the history and reads as many entries there as the reply has,
    // so a longer reply must stop the test first.
    ASSERT_LE(reply.size(), history.size());
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), history.begin())) << "not a prefix";
  }
  // Holds pairs because all senders use the same numbers as content: "7" from s0 and "7" from s1
  // are different messages.
  std::set<std::pair<std::string, std::string>> seen;
  std::map<std::string, int> last;
  for (const Message& m : history) {
    EXPECT_TRUE(seen.emplace(m.UserID, m.Content).second) << "stored twice: " << m.Content;
    // The text of a notice is not a number, and std::stoi would throw on it.
    if (m.UserID == "SYSTEM") continue;
    // Starting at -1 makes 0 the first number expected. From then on each must be one more than
    // the last, so a 6 straight after a 4 fails as well as a 4 after a 6.
    auto [it, first] = last.try_emplace(m.UserID, -1);
    EXPECT_EQ(std::stoi(m.Content), it->second + 1) << m.UserID << " out of order";
    it->second = std::stoi(m.Content);
  }
  // The loop above finds gaps and swaps but not a missing tail; this requires each sender's last
  // number to be 299.
  for (int k = 0; k < kSenders; ++k) EXPECT_EQ(last[sender(k)], kSends - 1);
  ::close(null_fd);
}

// A standard error that takes nothing for a while (a full pipe nobody reads): the log holds no
// more than its bound, so the senders, whose lines would otherwise wait for the ends of their
// batches, wait inside the room as in a blocked write; when the pipe is read again, every line
// comes out whole and in the history's order.
TEST(RoomConcurrencyTest, AStalledLogHoldsBoundedLinesAndTheRoomWaits) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The kernel may give more than was asked for, so the size it reports is kept and used in the
  // limit below.
  const int pipe_size = ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(pipe_size, 0);
  constexpr size_t kBound = 4096;
  rpc::Log log(fds[1], kBound);
  ChatServer room(log);
  constexpr int kSenders = 3;
  constexpr int kSends = 400;
  const std::string pad(100, '.');
  auto sender = [](int k) { return "s" + std::to_string(k); };
  for (int k = 0; k < kSenders; ++k) {
    std::vector<Message> ignored;
    ASSERT_TRUE(testing::Join(room, sender(k), &ignored).ok());
  }
  // Bytes of the lines whose call has returned: held by the log, in the pipe, or read.
  std::atomic<size_t> returned{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kSenders; ++k) {
    threads.emplace_back([&, k] {
      rpc::Log::Gather gather;  // as a loop gathers its round's lines
      for (int i = 0; i < kSends; ++i) {
        Message m{sender(k), std::to_string(i) + pad, {}};
        bool sent = false;
        EXPECT_TRUE(room.SendMessage(m, &sent).ok());
        // Counts 20 bytes of date and time, the message and its line feed. It is added after the
        // call has returned, so the counter may lag behind the log but cannot run ahead of it.
        returned += 20 + ("Message from [" + m.UserID + "]: " + m.Content).size() + 1;
      }
    });
  }
  // The main thread must read while the senders run, so another one waits for them. Closing the
  // write end is what ends the reading loop; without it the last read would block for good.
  std::thread closer([&] {
    for (std::thread& t : threads) t.join();
    ::close(fds[1]);
  });

  // Read in small steps. Whenever the reader looks, what the calls that returned have written
  // is read, in the pipe, or held by the log: at most the bound (and one line) waiting to be
  // written, as much again being written.
  const size_t line_max = 20 + 20 + 4 + pad.size() + 1;
  std::string text;
  char buf[512];
  bool over = false;  // reading goes on after a failure, so that the senders end
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    const size_t limit = text.size() + static_cast<size_t>(pipe_size) + 2 * (kBound + line_max);
    // Only this thread reads, so a line that returns after text.size() was taken is still in the
    // pipe or held by the log, and the comparison stays valid. With a pipe of 4096 bytes, the
    // total may exceed what was read by at most 4096 + 2 * (4096 + 145) = 12578.
    if (!over && returned.load() > limit) {
      over = true;
      ADD_FAILURE() << returned.load() << " bytes of lines returned with " << text.size()
                    << " read: more held than the bound";
    }
  }
  closer.join();
  ::close(fds[0]);

  std::vector<Message> history;
  ASSERT_TRUE(testing::GetHistory(room, "", &history).ok());
  ASSERT_EQ(history.size(), size_t{kSenders} * (kSends + 1));
  // Rebuilds the expected lines from the history. The joins were made one after another before the
  // senders started, so they are entries 0 to 2, and i + 1 is the total that each of them logged.
  std::vector<std::string> want;
  for (size_t i = 0; i < history.size(); ++i) {
    const Message& m = history[i];
    want.push_back(m.UserID == "SYSTEM" ? m.Content + ". Total clients: " +
                                              std::to_string(std::min<size_t>(i + 1, kSenders))
                                        : "Message from [" + m.UserID + "]: " + m.Content);
  }
  std::vector<std::string> got;
  // Splitting at line feeds is enough here, because no message in this test contains one. Every
  // line must have its closing line feed and at least the 20 bytes of date and time, which are cut
  // off.
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    ASSERT_GE(end - pos, 20u);
    got.push_back(text.substr(pos + 20, end - pos - 20));
    pos = end + 1;
  }
  // The order must agree as well: the room stores a message and writes its line under the same
  // hold of its lock.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace chat
