/*
 * Registers a small fake service and drives the registry the way a dispatcher would: add the
 * service, resolve a "Service.Method" name to its entry, then invoke that entry with untyped
 * argument and reply pointers. The tests pin exact error texts, which object an entry is bound to,
 * and how calls are counted. The registry holds a raw pointer to the service, so each test
 * declares the object before the registry and it is destroyed after it.
 */
#include "chat/rpc/service_registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rpc {
namespace {

// A stand-in for the room, with one method of each reply kind.
class FakeRoom {
 public:
  static constexpr std::string_view kServiceName = "ChatServer";
  static std::vector<MethodDef<FakeRoom>> Methods() {
    // Each pair becomes a MethodDef whose Arg and Reply are deduced from the member pointer, so
    // Join is bound as std::string to std::vector<std::string>.
    return {{"Join", &FakeRoom::Join}, {"Leave", &FakeRoom::Leave}};
  }

  base::Status Join(const std::string& id, std::vector<std::string>* reply) {
    if (watched_ != nullptr) count_seen_ = watched_->CallCount;
    reply->push_back("hello " + id);
    return {};
  }
  base::Status Leave(const std::string& id, bool* reply) {
    *reply = true;  // written before failing, to show the reply is left as the method made it
    // The two spaces are part of the text, which Invoke has to pass on unchanged.
    if (id.empty()) return base::Status::Error("client  not found");
    return {};
  }

  // While null, Join does not look at the counter.
  MethodEntry* watched_ = nullptr;
  uint64_t count_seen_ = 0;
};

TEST(ServiceRegistryTest, ResolvesByTheLastDot) {
  FakeRoom room;
  ServiceRegistry registry;
  ASSERT_TRUE(registry.AddService(&room).ok());
  struct Case {
    std::string_view name;
    std::string_view error;  // empty: resolves
    std::string_view method;
  };
  // The last dot decides which error comes: "ChatServer.Join.Extra" splits into service
  // "ChatServer.Join" and method "Extra", so the service is what can't be found. Without a dot
  // there is nothing to split and the name is ill-formed.
  const Case cases[] = {
      {"ChatServer.Join", "", "Join"},
      {"ChatServer.Leave", "", "Leave"},
      {"ChatServer.join", "rpc: can't find method ChatServer.join", ""},
      {"ChatServer.GetHistory", "rpc: can't find method ChatServer.GetHistory", ""},
      {"ChatServer.", "rpc: can't find method ChatServer.", ""},
      {"ChatServer.Join ", "rpc: can't find method ChatServer.Join ", ""},
      {"chatserver.Join", "rpc: can't find service chatserver.Join", ""},
      {"ChatServer.Join.Extra", "rpc: can't find service ChatServer.Join.Extra", ""},
      {".Join", "rpc: can't find service .Join", ""},
      {".", "rpc: can't find service .", ""},
      {" ChatServer.Join", "rpc: can't find service  ChatServer.Join", ""},
      {"Join", "rpc: service/method request ill-formed: Join", ""},
      {"ChatServer", "rpc: service/method request ill-formed: ChatServer", ""},
      {"", "rpc: service/method request ill-formed: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedMethod m;
    base::Status s = registry.Resolve(c.name, &m);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.text();
      EXPECT_EQ(m.service->name, "ChatServer");
      EXPECT_EQ(m.service->service, &room);
      EXPECT_EQ(m.method->name, c.method);
    } else {
      EXPECT_FALSE(s.ok());
      EXPECT_EQ(s.text(), c.error);
      EXPECT_EQ(m.method, nullptr);
    }
    // Kept from a call of another method, or of the same: the same outcome.
    for (std::string_view before : {"ChatServer.Join", "ChatServer.Leave"}) {
      // Starts out filled, so a failing name must clear it; a name equal to the one before takes
      // the shortcut without a lookup.
      ResolvedMethod kept;
      ASSERT_TRUE(registry.Resolve(before, &kept).ok());
      base::Status again = registry.ResolveAgain(c.name, &kept);
      EXPECT_EQ(again.text(), s.text()) << "after " << before;
      EXPECT_EQ(kept.method, m.method) << "after " << before;
      EXPECT_EQ(kept.Names(c.name), s.ok()) << "after " << before;
    }
  }
}

TEST(ServiceRegistryTest, BindsArgumentAndReplyTypes) {
  FakeRoom room;
  ServiceRegistry registry;
  ASSERT_TRUE(registry.AddService(&room).ok());
  ResolvedMethod join, leave;
  ASSERT_TRUE(registry.Resolve("ChatServer.Join", &join).ok());
  ASSERT_TRUE(registry.Resolve("ChatServer.Leave", &leave).ok());
  // Compares addresses, since the entry stores the pointer that TypeOf gave when the method was
  // bound.
  EXPECT_EQ(join.method->arg_type, &stream::TypeOf<std::string>());
  EXPECT_EQ(join.method->reply_type, &stream::TypeOf<std::vector<std::string>>());
  EXPECT_EQ(leave.method->arg_type, &stream::TypeOf<std::string>());
  EXPECT_EQ(leave.method->reply_type, &stream::TypeOf<bool>());
}

TEST(ServiceRegistryTest, AddingTheSameServiceTwiceFailsAndKeepsTheFirst) {
  FakeRoom first, second;
  ServiceRegistry registry;
  EXPECT_EQ(registry.AddService(&first), base::Status());
  base::Status s = registry.AddService(&second);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "rpc: service already defined: ChatServer");
  ResolvedMethod m;
  ASSERT_TRUE(registry.Resolve("ChatServer.Join", &m).ok());
  EXPECT_EQ(m.service->service, &first);
}

TEST(ServiceRegistryTest, InvokeCountsBeforeRunningAndGivesTheMethodsText) {
  FakeRoom room;
  ServiceRegistry registry;
  ASSERT_TRUE(registry.AddService(&room).ok());
  ResolvedMethod join, leave;
  ASSERT_TRUE(registry.Resolve("ChatServer.Join", &join).ok());
  ASSERT_TRUE(registry.Resolve("ChatServer.Leave", &leave).ok());
  // Possible only after AddService and Resolve, as the entry belongs to the registry.
  room.watched_ = join.method;

  std::string id = "ann";
  std::vector<std::string> list;
  // Invoke can't check types: the pointers must match the entry's arg_type and reply_type.
  EXPECT_EQ(registry.Invoke(join, &id, &list), "");
  EXPECT_EQ(list, std::vector<std::string>{"hello ann"});
  // Would be 0 if the count were raised after the method returned.
  EXPECT_EQ(room.count_seen_, 1u);
  EXPECT_EQ(join.method->CallCount, 1u);

  bool removed = false;
  EXPECT_EQ(registry.Invoke(leave, &id, &removed), "");
  EXPECT_TRUE(removed);
  std::string empty;
  // Reset so that true below can come only from the failing call.
  removed = false;
  EXPECT_EQ(registry.Invoke(leave, &empty, &removed), "client  not found");
  EXPECT_TRUE(removed);
  // One success and one failure: failed calls count too.
  EXPECT_EQ(leave.method->CallCount, 2u);
  EXPECT_EQ(join.method->CallCount, 1u);
}

TEST(ServiceRegistryTest, ConcurrentCallersCountEveryCall) {
  FakeRoom room;
  ServiceRegistry registry;
  ASSERT_TRUE(registry.AddService(&room).ok());
  constexpr int kThreads = 8;
  constexpr int kCalls = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        ResolvedMethod m;
        // A failed ASSERT here leaves only this thread's lambda; the total below then falls short.
        ASSERT_TRUE(registry.Resolve("ChatServer.Leave", &m).ok());
        std::string id = "x";
        bool reply = false;
        registry.Invoke(m, &id, &reply);
      }
    });
  }
  for (auto& th : threads) th.join();
  ResolvedMethod m;
  ASSERT_TRUE(registry.Resolve("ChatServer.Leave", &m).ok());
  // 8 threads times 2000 calls give 16000; a lost increment would show as less.
  EXPECT_EQ(m.method->CallCount, uint64_t{kThreads} * kCalls);
}

}  // namespace
}  // namespace rpc
