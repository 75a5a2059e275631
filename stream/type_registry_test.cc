#include "stream/type_registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace stream {
namespace {

TEST(TypeRegistryTest, TextOfFixedIds) {
  struct Case {
    TypeId id;
    std::optional<std::string> want;
  };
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
      {25, std::nullopt},
      {63, std::nullopt},
      {64, std::nullopt},
      {-1, std::nullopt},
  };
  TypeRegistry registry;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(registry.TextOf(c.id), c.want);
    EXPECT_EQ(TypeRegistry::Global().TextOf(c.id), c.want);
  }
}

}  // namespace
}  // namespace stream
