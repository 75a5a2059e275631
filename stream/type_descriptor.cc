/*
 * Describes the descriptor records to the stream's own reader and writer, so that they travel by
 * the same code as user records, and finds the header inside a TypeDescriptor. Each description is
 * built at first use and then shared.
 */
#include "chat/stream/type_descriptor.h"

namespace stream {

// Defines T::StreamType() with the qualified name for error texts and the bare name for
// descriptors. The static gives one object per type, which matters because its address is the
// type's identity.
#define STREAM_RECORD(T, ...)                                                     \
  const TypeInfo& T::StreamType() {                                               \
    static const TypeInfo info = RecordType<T>("stream::" #T, #T, {__VA_ARGS__}); \
    return info;                                                                  \
  }

// The order of the fields in each list is their order on the wire, so a new order changes the
// bytes. In TypeDescriptor, StructDef is member 2 and is announced as 3, the step from -1.
STREAM_RECORD(TypeHeader, Field<&TypeHeader::Name>("Name"), Field<&TypeHeader::Id>("Id"))
STREAM_RECORD(ArrayDescriptor, Field<&ArrayDescriptor::Header>("Header"),
              Field<&ArrayDescriptor::ElementId>("ElementId"),
              Field<&ArrayDescriptor::Length>("Length"))
STREAM_RECORD(SliceDescriptor, Field<&SliceDescriptor::Header>("Header"),
              Field<&SliceDescriptor::ElementId>("ElementId"))
STREAM_RECORD(FieldDescriptor, Field<&FieldDescriptor::Name>("Name"),
              Field<&FieldDescriptor::Id>("Id"))
STREAM_RECORD(StructDescriptor, Field<&StructDescriptor::Header>("Header"),
              Field<&StructDescriptor::Fields>("Fields"))
STREAM_RECORD(MapDescriptor, Field<&MapDescriptor::Header>("Header"),
              Field<&MapDescriptor::KeyId>("KeyId"), Field<&MapDescriptor::ElementId>("ElementId"))
STREAM_RECORD(OpaqueDescriptor, Field<&OpaqueDescriptor::Header>("Header"))
STREAM_RECORD(TypeDescriptor, Field<&TypeDescriptor::ArrayDef>("ArrayDef"),
              Field<&TypeDescriptor::SliceDef>("SliceDef"),
              Field<&TypeDescriptor::StructDef>("StructDef"),
              Field<&TypeDescriptor::MapDef>("MapDef"),
              Field<&TypeDescriptor::SelfEncodedDef>("SelfEncodedDef"),
              Field<&TypeDescriptor::BinaryFormDef>("BinaryFormDef"),
              Field<&TypeDescriptor::TextFormDef>("TextFormDef"))

#undef STREAM_RECORD

const TypeHeader* TypeDescriptor::FirstHeader() const {
  // The result points into the member that this descriptor owns, so it must not outlive the
  // descriptor or a reset of that member.
  if (ArrayDef) return &ArrayDef->Header;
  if (SliceDef) return &SliceDef->Header;
  if (StructDef) return &StructDef->Header;
  if (MapDef) return &MapDef->Header;
  if (SelfEncodedDef) return &SelfEncodedDef->Header;
  if (BinaryFormDef) return &BinaryFormDef->Header;
  if (TextFormDef) return &TextFormDef->Header;
  return nullptr;
}

}  // namespace stream
