/*
 * Drives a ReadContext by hand, with no connection behind it. Each descriptor message is loaded
 * into the context, its length and negated id are read off, and ReceiveDescriptor takes the rest.
 * Received, GetValueReader and GetSkipReader then show what the tables hold. Whether tables are
 * shared is judged by comparing descriptor pointers between contexts, after Settle has ended the
 * value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/stream/readers.h"
#include "chat/stream/testing/records.h"
#include "chat/stream/testing/wire_builder.h"
#include "chat/stream/type_registry.h"

namespace stream {
namespace {

using testing::HexBytes;
using testing::Msg;
using testing::Node;
using testing::Request;
using testing::SliceDesc;
using testing::StructDesc;
using testing::Wire;

// The context itself: its descriptors and the tables of readers, kept and shared.

class FixedContext : public ReadContext {
 public:
  // Asked for only when a reader meets an open value. Descriptor records hold none, and these
  // tests build readers without running them on such a value.
  asio::awaitable<base::Status> OpenValueTypeId(TypeId*) override {
    co_return base::Status::Error("no further messages");
  }
};

TEST(ReadContextTest, ReadsTheServersOwnDescriptors) {
  // The descriptor messages of the server's replies, without their length and negated id.
  struct Case {
    const char* hex;
    TypeId id;
  };
  const Case cases[] = {
      {"39 7F 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 80 00 01 03 01 0D 53 65 72 76 69 63 65 "
       "4D 65 74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00 01 05 45 72 72 6F 72 01 0C 00 00 00",
       64},
      {"0D FF 85 02 01 02 FF 86 00 01 FF 82 00 00", 67},
      {"3B FF 81 03 01 01 07 4D 65 73 73 61 67 65 01 FF 82 00 01 03 01 06 55 73 65 72 49 44 01 "
       "0C 00 01 07 43 6F 6E 74 65 6E 74 01 0C 00 01 09 54 69 6D 65 73 74 61 6D 70 01 FF 84 00 "
       "00 00",
       65},
      {"10 FF 83 05 01 01 04 54 69 6D 65 01 FF 84 00 00 00", 66},
  };
  FixedContext ctx;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    const std::vector<uint8_t> bytes = HexBytes(k.hex);
    ctx.message().Reset(bytes);
    uint64_t length;
    int64_t neg = 0;
    ASSERT_TRUE(ctx.message().ReadUnsigned(&length).ok());
    // The length counts everything after itself, the negated id included, so it is compared before
    // the id is read.
    EXPECT_EQ(length, ctx.message().remaining());
    ASSERT_TRUE(ctx.message().ReadSigned(&neg).ok());
    EXPECT_EQ(neg, -k.id);
    // Decoding starts at the message's current position, so the length and id must be consumed
    // first.
    ASSERT_EQ(ctx.ReceiveDescriptor(k.id).text(), "");
    EXPECT_TRUE(ctx.message().exhausted());
  }
  const TypeDescriptor* response = ctx.Received(64);
  ASSERT_NE(response, nullptr);
  ASSERT_NE(response->StructDef, nullptr);
  EXPECT_EQ(response->StructDef->Header.Name, "Response");
  EXPECT_EQ(response->StructDef->Header.Id, 64);
  ASSERT_EQ(response->StructDef->Fields.size(), 3u);
  EXPECT_EQ(response->StructDef->Fields[2].Name, "Error");
  EXPECT_EQ(response->StructDef->Fields[2].Id, kStringId);
  ASSERT_NE(ctx.Received(67)->SliceDef, nullptr);
  EXPECT_EQ(ctx.Received(67)->SliceDef->Header.Name, "");
  // 67 arrived before 65: a reference is kept as a bare id and looked up only when a reader is
  // built.
  EXPECT_EQ(ctx.Received(67)->SliceDef->ElementId, 65);
  EXPECT_EQ(ctx.Received(65)->StructDef->Fields[2].Id, 66);
  ASSERT_NE(ctx.Received(66)->SelfEncodedDef, nullptr);
  EXPECT_EQ(ctx.Received(66)->SelfEncodedDef->Header.Name, "Time");
  EXPECT_EQ(ctx.Received(66)->FirstHeader()->Id, 66);

  // Both calls below are refused on the id alone, before a byte is read, so an empty message will
  // do. 64 is already held; 63 was never received but lies below the first user id.
  ctx.message().Reset({});
  EXPECT_EQ(ctx.ReceiveDescriptor(64).text(), "strm: duplicate type received");
  EXPECT_EQ(ctx.ReceiveDescriptor(63).text(), "strm: duplicate type received");
}

TEST(ReadContextTest, SameDescriptorsAreShared) {
  // Each context receives the descriptors given, as bytes after the negated id, then settles.
  struct Received {
    TypeId id;
    Wire descriptor;
  };
  // A failed ASSERT leaves only this lambda, not the test.
  const auto receive = [](FixedContext& ctx, const std::vector<Received>& list) {
    for (const Received& r : list) {
      const std::vector<uint8_t> bytes = Msg(r.descriptor);
      ctx.message().Reset(bytes);
      uint64_t length;
      int64_t neg;
      ASSERT_TRUE(ctx.message().ReadUnsigned(&length).ok());
      ASSERT_TRUE(ctx.message().ReadSigned(&neg).ok());
      ASSERT_EQ(ctx.ReceiveDescriptor(r.id).text(), "");
    }
    ctx.message().Reset({});
    ctx.Settle();
  };
  const Received person{4100, StructDesc(4100, "Person", {{"Name", 6}, {"Age", 2}})};
  // Same id and type name as person, but other bytes. The sharing key includes the bytes, so the
  // two sets stay apart.
  const Received renamed{4100, StructDesc(4100, "Person", {{"Nick", 6}})};
  const Received list{4101, SliceDesc(4101, 4100)};
  const Received cyclic{4102, StructDesc(4102, "Loop", {{"Next", 4102}})};

  // All stay alive to the end: shared sets are held weakly, so b can find a's tables only while a
  // exists.
  FixedContext a, b, c, d, e;
  receive(a, {person});
  receive(b, {person});
  receive(c, {renamed});
  ASSERT_NE(a.Received(4100), nullptr);
  EXPECT_EQ(a.Received(4100), b.Received(4100));
  EXPECT_NE(a.Received(4100), c.Received(4100));
  EXPECT_EQ(c.Received(4100)->StructDef->Fields[0].Name, "Nick");

  // A further descriptor is this connection's alone.
  receive(b, {list});
  // b copied the descriptor pointers into tables of its own before adding 4101, which leaves a
  // with one.
  EXPECT_EQ(b.received_count(), 2u);
  EXPECT_EQ(a.received_count(), 1u);
  EXPECT_EQ(a.Received(4101), nullptr);
  EXPECT_EQ(b.Received(4100)->StructDef->Fields[1].Name, "Age");
  const ValueReader* r;
  // Following 4101 to its element id 4100 needs the descriptor carried over from the tables b
  // shared with a.
  EXPECT_TRUE(b.GetValueReader(TypeOf<std::vector<Node>>(), 4101, &r).ok());

  // Descriptors that refer to themselves are never shared.
  receive(d, {cyclic});
  receive(e, {cyclic});
  ASSERT_NE(d.Received(4102), nullptr);
  EXPECT_NE(d.Received(4102), e.Received(4102));
}

TEST(ReadContextTest, ReadersAreBuiltOnceAndKept) {
  FixedContext ctx;
  const ValueReader* a;
  const ValueReader* b;
  ASSERT_TRUE(ctx.GetValueReader(TypeOf<Request>(), kTypeHeaderId, &a).ok());
  ASSERT_TRUE(ctx.GetValueReader(TypeOf<Request>(), kTypeHeaderId, &b).ok());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->filling, 0);  // TypeHeader shares no field with Request
  // Fields without a local counterpart still get a step, since their bytes must be passed over:
  // two steps, none filling.
  ASSERT_EQ(a->steps.size(), 2u);
  EXPECT_NE(a->steps[0].skip, nullptr);

  const SkipReader* s1;
  const SkipReader* s2;
  ASSERT_TRUE(ctx.GetSkipReader(kStringId, &s1).ok());
  ASSERT_TRUE(ctx.GetSkipReader(kStringId, &s2).ok());
  EXPECT_EQ(s1, s2);
  EXPECT_FALSE(s1->can_suspend);
  ASSERT_TRUE(ctx.GetSkipReader(kOpenValueId, &s1).ok());
  EXPECT_TRUE(s1->can_suspend);

  // A failed build is not kept and fails again.
  EXPECT_EQ(ctx.GetSkipReader(5000, &s1).text(), "strm: bad data: undefined type <nil>");
  // Had the failed build left its empty slot behind, this second call would find it and report a
  // different error.
  EXPECT_EQ(ctx.GetSkipReader(5000, &s1).text(), "strm: bad data: undefined type <nil>");
}

}  // namespace
}  // namespace stream
