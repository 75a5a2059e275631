// ValueWriter: the byte form of every value, written by its encoding plan into a byte buffer:
// a record's present fields behind their deltas and its terminator, lists, fixed arrays, maps,
// self-encoded values and the basic kinds. The StreamEncoder writes every value and descriptor
// through it, and so do record elements (stream/record_element.h), so that each byte rule is
// written once.
//
// Example:
//   Status error;
//   ValueWriter w(&buf, &error);
//   if (!w.Record(PlanFor(TypeOf<Message>()), &m)) return error;
#ifndef STREAM_VALUE_WRITER_H_
#define STREAM_VALUE_WRITER_H_

#include <cstddef>
#include <cstdint>

#include "chat/base/status.h"
#include "chat/stream/encode_plan.h"
#include "chat/stream/type_info.h"
#include "chat/stream/wire.h"

namespace stream {

class ValueWriter {
 public:
  // Writes to `buf`; the first failure goes to *error, which is left alone while a failure is
  // recorded there already. Both must outlive the writer.
  ValueWriter(ByteBuffer* buf, base::Status* error) : buf_(*buf), error_(*error) {}

  // Each gives false once it has recorded a failure; what it wrote before stays in the buffer.
  //
  // A record in its own context: the fields that are present, each behind its delta from the
  // field written last, then the terminator.
  bool Record(const EncodePlan& plan, const void* record);
  // The value in the form of its kind, zero values included. REQUIRES: references have been
  // followed.
  bool Value(const EncodePlan& plan, const void* p);

  // Records `s` unless a failure is recorded already.
  void Fail(base::Status s) {
    if (error_.ok()) error_ = std::move(s);
  }

  // Copies the first `size` bytes of `elems` to `at`.
  static void ReadAll(EncodedElements* elems, uint8_t* at, uint64_t size);

 private:
  bool Element(const EncodePlan& plan, const void* p);
  bool Sequence(const EncodePlan& plan, const void* p, size_t n);
  bool Map(const EncodePlan& plan, const void* p);
  bool Self(const EncodePlan& plan, const void* p);

  ByteBuffer& buf_;
  base::Status& error_;
};

}  // namespace stream

#endif  // STREAM_VALUE_WRITER_H_
