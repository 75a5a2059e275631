/*
 * Checks the descriptions that TypeOf gives of C++ types: how field names are sorted into exported
 * and not, how a record that contains itself is described, and which kind and name a container
 * gets. The accessors are tried on a real Node, whose members are reached and changed through its
 * description.
 */
#include "chat/stream/type_info.h"

#include <gtest/gtest.h>

#include "chat/stream/testing/records.h"
#include "chat/stream/type_descriptor.h"

namespace stream {
namespace {

using testing::Node;

// The first byte alone cannot decide: É and é both begin with C3, yet only the capital counts. An
// empty name, an underscore, a digit and the invalid UTF-8 byte FF all give false.
TEST(TypeInfoTest, IsExportedFollowsTheFirstLetter) {
  struct Case {
    std::string_view name;
    bool exported;
  };
  for (const Case& c : std::initializer_list<Case>{{"UserID", true},
                                                   {"userID", false},
                                                   {"", false},
                                                   {"_X", false},
                                                   {"9a", false},
                                                   {"\xC3\x89t\xC3\xA9", true},   // Été
                                                   {"\xC3\xA9t\xC3\xA9", false},  // été
                                                   {"\xCE\xA9mega", true},        // Ωmega
                                                   {"\xFF", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsExported(c.name), c.exported);
  }
}

TEST(TypeInfoTest, RecursiveRecordsResolveLazily) {
  const TypeInfo& node = TypeOf<Node>();
  ASSERT_EQ(node.kind, Kind::kRecord);
  ASSERT_EQ(node.fields.size(), 3u);
  const TypeInfo& children = node.fields[1].type();
  EXPECT_EQ(children.kind, Kind::kList);
  // Compared by address, since TypeRegistry finds types by the pointer to their TypeInfo.
  EXPECT_EQ(&children.Elem(), &node);
  EXPECT_EQ(children.name, "std::vector<test::Node>");
  EXPECT_EQ(&node.fields[2].type().Elem(), &node);

  Node n;
  void* list = node.fields[1].Get(&n);
  static_cast<Node*>(children.list_append(list))->Name = "a";
  EXPECT_EQ(children.seq_size(list), 1u);
  EXPECT_EQ(n.Children[0].Name, "a");
  const TypeInfo& next = node.fields[2].type();
  EXPECT_EQ(next.deref(node.fields[2].Get(&n)), nullptr);
  next.ensure(node.fields[2].Get(&n));
  EXPECT_NE(n.Next, nullptr);
}

TEST(TypeInfoTest, ByteListIsItsOwnKind) {
  EXPECT_EQ(TypeOf<std::vector<uint8_t>>().kind, Kind::kBytes);
  // The outer parentheses keep the macro from splitting its arguments at the template's comma.
  EXPECT_EQ((TypeOf<std::array<uint8_t, 4>>().kind), Kind::kArray);
  EXPECT_EQ((TypeOf<std::map<std::string, int64_t>>().name), "std::map<std::string, int64_t>");
  EXPECT_EQ(TypeOf<TypeDescriptor>().fields.size(), 7u);
}

}  // namespace
}  // namespace stream
