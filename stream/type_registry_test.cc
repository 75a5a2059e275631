/*
 * Checks which id, name and text form a TypeRegistry gives each type, and that these depend on the
 * order in which types are first met. Types are numbered either by writing values through a
 * StreamEncoder or by calling Lookup; the results are then read back with Find, FindId and TextOf,
 * which number nothing. Tests that number types build a registry of their own, because ids are
 * never taken back and a shared one would carry numbers from test to test.
 */
#include "chat/stream/type_registry.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat/stream/encoder.h"
#include "chat/stream/testing/fake_destination.h"
#include "chat/stream/testing/records.h"
#include "chat/stream/timestamp.h"

namespace stream {
namespace {

using testing::EmptyReply;
using testing::FakeDestination;
using testing::Message;
using testing::MessageList;
using testing::Response;

// Gives 0 for a type not yet numbered, which cannot be mistaken for an id because numbering begins
// at 1. Find is used rather than Lookup, which would number the type and so change what is being
// checked.
TypeId IdOf(const TypeRegistry& registry, const TypeInfo& type) {
  const TypeRegistry::Entry* e = registry.Find(type);
  return e == nullptr ? 0 : e->id;
}

TEST(TypeRegistryTest, TextOfFixedIds) {
  struct Case {
    TypeId id;
    std::optional<std::string> want;
  };
  // Ids 25 to 63 are empty slots inside the table, 64 lies just past its end and -1 is refused
  // before any indexing; all of them must give no text.
  const Case cases[] = {
      {0, std::nullopt},
      {1, "bool"},
      {2, "int"},
      {3, "uint"},
      {4, "float"},
      {5, "bytes"},
      {6, "string"},
      {7, "complex"},
      {8, "interface"},
      {9, "_reserved1"},
      {15, "_reserved1"},
      {18, "TypeHeader{Name string, Id int}"},
      {21, "FieldDescriptor{Name string, Id int}"},
      {22, "list<FieldDescriptor{Name string, Id int}>"},
      {24, "OpaqueDescriptor{Header TypeHeader{Name string, Id int}}"},
      {25, std::nullopt},
      {63, std::nullopt},
      {64, std::nullopt},
      {-1, std::nullopt},
  };
  TypeRegistry registry;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(registry.TextOf(c.id), c.want);
    // Expecting nothing for id 64 here holds only while no code in this process has numbered a
    // type on the global registry.
    EXPECT_EQ(TypeRegistry::Global().TextOf(c.id), c.want);
  }
}

TEST(TypeRegistryTest, DescriptorRecordsHoldTheirFixedIds) {
  struct Case {
    const TypeInfo* type;
    TypeId want;
  };
  // A record takes its id before its fields, but a list takes its id after its element. So
  // TypeDescriptor is 16, its first member's record 17 and the header inside that 18, while
  // FieldDescriptor gets 21 before the list of it gets 22. The last rows show that a pointer
  // shares the id of its target and that basic kinds share one id across widths.
  const Case cases[] = {
      {&TypeOf<TypeDescriptor>(), 16},
      {&TypeOf<ArrayDescriptor>(), 17},
      {&TypeOf<TypeHeader>(), 18},
      {&TypeOf<SliceDescriptor>(), 19},
      {&TypeOf<StructDescriptor>(), 20},
      {&TypeOf<FieldDescriptor>(), 21},
      {&TypeOf<std::vector<FieldDescriptor>>(), 22},
      {&TypeOf<MapDescriptor>(), 23},
      {&TypeOf<OpaqueDescriptor>(), 24},
      {&TypeOf<std::unique_ptr<StructDescriptor>>(), 20},
      {&TypeOf<std::string>(), 6},
      {&TypeOf<uint16_t>(), 3},
      {&TypeOf<std::vector<uint8_t>>(), 5},
      {&TypeOf<std::complex<float>>(), 7},
  };
  TypeRegistry registry;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->name);
    EXPECT_EQ(IdOf(registry, *c.type), c.want);
  }
  const TypeRegistry::Entry* e = registry.FindId(kTypeDescriptorId);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->descriptor && e->descriptor->StructDef);
  EXPECT_EQ(e->descriptor->StructDef->Header.Name, "TypeDescriptor");
  EXPECT_EQ(e->descriptor->StructDef->Fields.size(), 7u);
  EXPECT_EQ(e->descriptor->StructDef->Fields[4].Name, "SelfEncodedDef");
  // The three members for types with an encoding of their own all point to OpaqueDescriptor, so
  // they share id 24.
  EXPECT_EQ(e->descriptor->StructDef->Fields[4].Id, kOpaqueDescriptorId);
}

// Writes the first replies of a process in order on one stream.
void WriteReplies(TypeRegistry* registry, const std::vector<std::string>& kinds) {
  FakeDestination dest;
  StreamEncoder enc(&dest, registry);
  for (const std::string& kind : kinds) {
    base::Status s;
    if (kind == "header") s = enc.WriteValue(Response{"ChatServer.Join", 1, ""});
    if (kind == "list") s = enc.WriteValue(MessageList{});
    if (kind == "bool") s = enc.WriteValue(true);
    if (kind == "error") s = enc.WriteValue(EmptyReply{});
    // ASSERT_TRUE needs a function that returns void, and a failure leaves only this helper; the
    // caller still goes on to its own checks.
    ASSERT_TRUE(s.ok()) << kind;
  }
}

TEST(TypeRegistryTest, IdsFollowTheOrderOfFirstReplies) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    TypeId response, message, timestamp, list, empty;
  };
  // An id of 0 means the type must stay unnumbered. In "error first", Response takes 64 and
  // EmptyReply 65, so the later list gives Message 66, its Timestamp 67 and the list itself 68.
  const Case cases[] = {
      {"list first", {"header", "list"}, 64, 65, 66, 67, 0},
      {"list, then an error", {"header", "list", "header", "error"}, 64, 65, 66, 67, 68},
      {"error first", {"header", "error", "header", "list"}, 64, 66, 67, 68, 65},
      {"booleans number nothing", {"header", "bool", "header", "error"}, 64, 0, 0, 0, 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypeRegistry registry;
    WriteReplies(&registry, c.replies);
    EXPECT_EQ(IdOf(registry, TypeOf<Response>()), c.response);
    EXPECT_EQ(IdOf(registry, TypeOf<Message>()), c.message);
    EXPECT_EQ(IdOf(registry, TypeOf<Timestamp>()), c.timestamp);
    EXPECT_EQ(IdOf(registry, TypeOf<MessageList>()), c.list);
    EXPECT_EQ(IdOf(registry, TypeOf<EmptyReply>()), c.empty);
    EXPECT_EQ(IdOf(registry, TypeOf<testing::Request>()), 0);
  }
}

// A record of another shape, written at the same moment as a list of messages.
struct Note {
  std::string Text;
  uint64_t N = 0;
  // The static local makes each call return the same object, whose address is the registry's key
  // for the type. Its initialization is also thread-safe, which counts when threads ask for it at
  // once.
  static const TypeInfo& StreamType() {
    static const TypeInfo info =
        RecordType<Note>("Note", "Note", {Field<&Note::Text>("Text"), Field<&Note::N>("N")});
    return info;
  }
};

TEST(TypeRegistryTest, ConcurrentFirstRepliesGetConsecutiveIds) {
  // Each round races two streams of a fresh registry; the types of each reply must come out
  // as one block whichever wins.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    TypeRegistry registry;
    std::atomic<int> ready{0};
    auto run = [&](auto value) {
      FakeDestination dest;
      StreamEncoder enc(&dest, &registry);
      // Each thread reports in and then waits for the other, so that the two first writes overlap
      // as closely as possible.
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      EXPECT_TRUE(enc.WriteValue(value).ok());
    };
    std::thread a(run, MessageList{{"ann", "hi", Timestamp::Now()}});
    std::thread b(run, std::vector<Note>{{"x", 1}});
    // Both threads must end before the ids are read and before the registry and counter, which
    // they hold by reference, go out of scope.
    a.join();
    b.join();
    const TypeId message = IdOf(registry, TypeOf<Message>());
    const TypeId note = IdOf(registry, TypeOf<Note>());
    EXPECT_EQ(IdOf(registry, TypeOf<Timestamp>()), message + 1);
    EXPECT_EQ(IdOf(registry, TypeOf<MessageList>()), message + 2);
    EXPECT_EQ(IdOf(registry, TypeOf<std::vector<Note>>()), note + 1);
    // The message list needs three ids and the note list two. If messages win they hold 64 to 66
    // and Note gets 67; if notes win they hold 64 and 65 and Message gets 66. Any other pair means
    // the blocks were mixed.
    EXPECT_TRUE((message == 64 && note == 67) || (note == 64 && message == 66))
        << "Message " << message << ", Note " << note;
  }
}

// A record that contains itself through a list.
struct Node {
  std::string Name;
  std::vector<Node> Children;
  static const TypeInfo& StreamType() {
    static const TypeInfo info = RecordType<Node>(
        "Node", "Node", {Field<&Node::Name>("Name"), Field<&Node::Children>("Children")});
    return info;
  }
};

// Kept for the map below, so that the registry first meets it as a map element and gives it an
// empty name.
struct Named {
  int32_t V = 0;
  static const TypeInfo& StreamType() {
    static const TypeInfo info = RecordType<Named>("Named", "Named", {Field<&Named::V>("V")});
    return info;
  }
};

TEST(TypeRegistryTest, NamesAndTextForms) {
  TypeRegistry registry;
  const TypeRegistry::Entry* e = nullptr;
  // The order of these calls fixes the ids and names expected below, because a type keeps what it
  // received when first met. They number 64 to 66, 67 and 68, 69 and 70, 71 and 72, then 73.
  ASSERT_TRUE(registry.Lookup(TypeOf<MessageList>(), &e).ok());
  ASSERT_TRUE(registry.Lookup(TypeOf<Node>(), &e).ok());
  ASSERT_TRUE(registry.Lookup(TypeOf<std::map<std::string, Named>>(), &e).ok());
  ASSERT_TRUE(registry.Lookup(TypeOf<std::array<Note, 2>>(), &e).ok());
  ASSERT_TRUE(registry.Lookup(TypeOf<EmptyReply>(), &e).ok());

  struct Case {
    const TypeInfo* type;
    TypeId id;
    std::string name;  // carried by the descriptor's header
    std::string text;
  };
  const std::string message = "Message{UserID string, Content string, Timestamp Time}";
  // An unnamed list has an empty name when looked up directly, but its printed form when first met
  // as a record's field, as with the list of Node. Text forms stop at a type already shown:
  // starting from 67 the inner Node is cut to its name, and starting from 68 it is the inner list.
  // Timestamp shows its name alone because it encodes itself.
  const Case cases[] = {
      {&TypeOf<Message>(), 64, "Message", message},
      {&TypeOf<Timestamp>(), 65, "Time", "Time"},
      {&TypeOf<MessageList>(), 66, "", "list<" + message + ">"},
      {&TypeOf<Node>(), 67, "Node", "Node{Name string, Children list<Node>}"},
      {&TypeOf<std::vector<Node>>(), 68, "std::vector<Node>",
       "list<Node{Name string, Children std::vector<Node>}>"},
      // Named types first met as a map's element or an array's element carry no name.
      {&TypeOf<Named>(), 69, "", "{V int}"},
      {&TypeOf<std::map<std::string, Named>>(), 70, "", "map<string, {V int}>"},
      {&TypeOf<Note>(), 71, "", "{Text string, N uint}"},
      {&TypeOf<std::array<Note, 2>>(), 72, "", "array<2, {Text string, N uint}>"},
      {&TypeOf<EmptyReply>(), 73, "", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->name);
    const TypeRegistry::Entry* got = registry.Find(*c.type);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->id, c.id);
    EXPECT_EQ(got->name, c.name);
    ASSERT_NE(got->descriptor->FirstHeader(), nullptr);
    // The name and id are stored both in the entry and in the descriptor's header, and the two
    // copies must agree.
    EXPECT_EQ(got->descriptor->FirstHeader()->Name, c.name);
    EXPECT_EQ(got->descriptor->FirstHeader()->Id, c.id);
    EXPECT_EQ(registry.TextOf(c.id), c.text);
    EXPECT_EQ(registry.FindId(c.id), got);
  }
  // Ten types were numbered from 64, so 73 is the last id in use.
  EXPECT_EQ(registry.FindId(74), nullptr);
  EXPECT_EQ(registry.TextOf(74), std::nullopt);
}

}  // namespace
}  // namespace stream
