// EncodePlan: how the writer walks a value of one local type, worked out once per type for
// the whole process from its TypeInfo: which record fields travel, their numbers and byte
// offsets, and the plans of the types inside. Plans are built under one lock, never change
// afterwards and are read by every encoder without locking.
#ifndef STREAM_ENCODE_PLAN_H_
#define STREAM_ENCODE_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chat/stream/type_info.h"

namespace stream {

struct EncodePlan {
  struct FieldStep {
    size_t offset;   // of the field within its record
    int64_t number;  // among the transmitted fields
    const EncodePlan* plan;
  };

  const TypeInfo* type = nullptr;
  Kind kind = Kind::kBool;
  std::vector<FieldStep> fields;     // kRecord: the transmitted fields, in order
  const EncodePlan* elem = nullptr;  // kList, kArray, kMap, kPointer
  const EncodePlan* key = nullptr;   // kMap
  size_t elem_size = 0;              // kList, kArray: the distance between elements
  bool is_timestamp = false;         // stream::Timestamp, which the writer encodes inline
};

// The plan of `type`, built on first use. The returned plan lives as long as the process.
const EncodePlan& PlanFor(const TypeInfo& type);

}  // namespace stream

#endif  // STREAM_ENCODE_PLAN_H_
