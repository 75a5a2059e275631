// The predefined records: the descriptor records (TypeDescriptor and the records inside it),
// which every decoder knows under their fixed ids without being told.
#ifndef STREAM_PREDEFINED_TYPES_H_
#define STREAM_PREDEFINED_TYPES_H_

#include "chat/stream/type_descriptor.h"

namespace stream {

// True for the fixed ids from 1 to kOpaqueDescriptorId: the basic kinds and the descriptor
// records.
bool IsPredefined(TypeId id);

// The record of a predefined id, or null for a basic kind. REQUIRES: IsPredefined(id).
const StructDescriptor* PredefinedRecord(TypeId id);

}  // namespace stream

#endif  // STREAM_PREDEFINED_TYPES_H_
