// Record elements: one value of a record type in the form it takes inside a stream, where a list
// carries it as an element: its fields that are not zero, each behind its delta from the field
// before, then the terminator 00. No type id, no framing and no descriptors; whoever keeps the
// bytes knows their type. A chat::Message {"ann", "hello", t} is
//
//   01 03 61 6E 6E   01 05 68 65 6C 6C 6F   01 0F <the 15 bytes of t>   00
//
// The bytes are written by the encoder's own value writer and read back by the decoder's own
// readers, so each byte rule has one form: a list that keeps its elements encoded (see
// EncodedElements) is written byte for byte as the list of its records.
//
// Example:
//   stream::ByteBuffer element;
//   base::Status s = stream::AppendRecordElement(message, &element);
//   chat::Message back;
//   if (s.ok()) s = stream::ReadRecordElement({element.data(), element.size()}, &back);
#ifndef STREAM_RECORD_ELEMENT_H_
#define STREAM_RECORD_ELEMENT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "chat/base/status.h"
#include "chat/stream/type_info.h"
#include "chat/stream/wire.h"

namespace stream {

struct EncodePlan;

// The element form of one record type. One per type for the process (Of); safe to use from
// several threads at once.
class RecordElementForm {
 public:
  // REQUIRES: `type` describes a record. Read also requires that it hold no open values and not
  // contain itself (the readers of such records may wait for further messages); for other
  // records it fails with "strm: internal error: reader out of order".
  explicit RecordElementForm(const TypeInfo& type);
  ~RecordElementForm();
  RecordElementForm(const RecordElementForm&) = delete;
  RecordElementForm& operator=(const RecordElementForm&) = delete;

  // The form of record type R, made at first use and kept for the life of the process.
  template <class R>
  static const RecordElementForm& Of() {
    static const RecordElementForm* const form = new RecordElementForm(TypeOf<R>());
    return *form;
  }

  // Appends the element form of the record at `record` to `out`. Fails where writing the record
  // on a stream fails: with the failure of a self-encoding, unchanged (a timestamp without a
  // binary form gives "Time.MarshalBinary: unexpected zone offset"), or for a null reference
  // inside a list; `out` is then as it was.
  base::Status Append(const void* record, ByteBuffer* out) const;

  // Reads the element at the front of `element` into the record at `record`: the fields it
  // carries are filled, the others keep their values. Fails with the decoder's texts for bytes
  // that are no such element (a timestamp's own failure without prefix). Bytes after the
  // terminator are not read.
  base::Status Read(std::span<const uint8_t> element, void* record) const;

 private:
  struct Reader;
  const Reader& reader() const;

  const TypeInfo& type_;
  const EncodePlan& plan_;
  mutable std::unique_ptr<Reader> reader_;  // built at the first Read
  mutable std::once_flag reader_once_;
};

template <class R>
base::Status AppendRecordElement(const R& record, ByteBuffer* out) {
  return RecordElementForm::Of<R>().Append(&record, out);
}

template <class R>
base::Status ReadRecordElement(std::span<const uint8_t> element, R* record) {
  return RecordElementForm::Of<R>().Read(element, record);
}

}  // namespace stream

#endif  // STREAM_RECORD_ELEMENT_H_
