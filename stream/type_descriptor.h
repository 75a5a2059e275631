// The records that a descriptor message carries: a TypeDescriptor with exactly one member
// present, naming a type's layout and, for a record, its field names and their type ids.
// They are ordinary records of the stream: the writer encodes them like any other, and the
// reader reads them against these same descriptions (the fixed ids 16 to 24).
#ifndef STREAM_TYPE_DESCRIPTOR_H_
#define STREAM_TYPE_DESCRIPTOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chat/stream/type_info.h"

namespace stream {

// A type id names a type on a stream. Ids below 64 are fixed; the registry hands out the rest.
using TypeId = int32_t;

// Fixed ids; they must not change.
inline constexpr TypeId kBoolId = 1;
inline constexpr TypeId kIntId = 2;
inline constexpr TypeId kUintId = 3;
inline constexpr TypeId kFloatId = 4;
inline constexpr TypeId kBytesId = 5;
inline constexpr TypeId kStringId = 6;
inline constexpr TypeId kComplexId = 7;
inline constexpr TypeId kOpenValueId = 8;
inline constexpr TypeId kTypeDescriptorId = 16;
inline constexpr TypeId kArrayDescriptorId = 17;
inline constexpr TypeId kTypeHeaderId = 18;
inline constexpr TypeId kSliceDescriptorId = 19;
inline constexpr TypeId kStructDescriptorId = 20;
inline constexpr TypeId kFieldDescriptorId = 21;
inline constexpr TypeId kFieldDescriptorListId = 22;
inline constexpr TypeId kMapDescriptorId = 23;
inline constexpr TypeId kOpaqueDescriptorId = 24;
inline constexpr TypeId kFirstUserId = 64;

struct TypeHeader {
  std::string Name;
  int32_t Id = 0;
  static const TypeInfo& StreamType();
};

struct ArrayDescriptor {
  TypeHeader Header;
  int32_t ElementId = 0;
  int64_t Length = 0;
  static const TypeInfo& StreamType();
};

struct SliceDescriptor {
  TypeHeader Header;
  int32_t ElementId = 0;
  static const TypeInfo& StreamType();
};

struct FieldDescriptor {
  std::string Name;
  int32_t Id = 0;
  static const TypeInfo& StreamType();
};

struct StructDescriptor {
  TypeHeader Header;
  std::vector<FieldDescriptor> Fields;
  static const TypeInfo& StreamType();
};

struct MapDescriptor {
  TypeHeader Header;
  int32_t KeyId = 0;
  int32_t ElementId = 0;
  static const TypeInfo& StreamType();
};

struct OpaqueDescriptor {
  TypeHeader Header;
  static const TypeInfo& StreamType();
};

// Member order is part of the wire form.
struct TypeDescriptor {
  std::unique_ptr<ArrayDescriptor> ArrayDef;
  std::unique_ptr<SliceDescriptor> SliceDef;
  std::unique_ptr<StructDescriptor> StructDef;
  std::unique_ptr<MapDescriptor> MapDef;
  std::unique_ptr<OpaqueDescriptor> SelfEncodedDef;
  std::unique_ptr<OpaqueDescriptor> BinaryFormDef;
  std::unique_ptr<OpaqueDescriptor> TextFormDef;
  static const TypeInfo& StreamType();

  // The header of the first present member in member order, or null when none is present.
  const TypeHeader* FirstHeader() const;
};

}  // namespace stream

#endif  // STREAM_TYPE_DESCRIPTOR_H_
