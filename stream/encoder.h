// StreamEncoder: writes values, each preceded by the descriptors of the types that its stream
// has not yet carried, as framed messages to a Destination. One per connection; the byte forms
// are described in doc/protocol.md.
//
// Example:
//   StreamEncoder enc(&write_buffer);
//   Status s = enc.WriteValue(response);   // descriptor messages, then the value message
#ifndef STREAM_ENCODER_H_
#define STREAM_ENCODER_H_

#include <cstdint>
#include <memory>
#include <span>

#include "chat/base/status.h"
#include "chat/stream/type_info.h"
#include "chat/stream/type_registry.h"
#include "chat/stream/wire.h"

namespace stream {

// Where a StreamEncoder's messages go: each message is handed over in one Write, or in one
// WriteStreamed when its end is read later.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual base::Status Write(std::span<const uint8_t> bytes) = 0;
  // One message: `head` (its length prefix and first payload bytes, behind any whole messages
  // that WriteValues held for it), then the tail->size() bytes of `tail`. A destination in
  // front of a socket may read the tail only as the socket drains; this one reads it at once
  // and hands the whole message to Write.
  virtual base::Status WriteStreamed(std::span<const uint8_t> head,
                                     std::unique_ptr<EncodedElements> tail);
};

// A list whose elements are kept encoded and add up to more than this is handed to the
// destination with WriteStreamed; a smaller one is copied into the message as usual.
inline constexpr uint64_t kStreamedListBytes = 32 * 1024;

class StreamEncoder {
 public:
  // `dest` and `registry` must outlive the encoder. The registry numbers the types written;
  // every stream of a process shares the global one. A message whose payload would take
  // `message_limit` bytes or more is not written: the wire's own bound, or a smaller one.
  explicit StreamEncoder(Destination* dest, TypeRegistry* registry = &TypeRegistry::Global(),
                         uint64_t message_limit = kMaxByteCount);
  ~StreamEncoder();
  StreamEncoder(const StreamEncoder&) = delete;
  StreamEncoder& operator=(const StreamEncoder&) = delete;

  template <class T>
  base::Status WriteValue(const T& value) {
    return WriteValue(&value, TypeOf<T>());
  }
  // Writes the descriptor messages that the value's type still needs on this stream, then one
  // value message. Gives the first error: a failed write of the destination (unchanged), a
  // failed self-encoding (unchanged), "strm: encoder: message too big", or for a null `value`
  // (or a null reference at the top) "strm: cannot encode nil value". After a failure nothing
  // more of this value is written and the encoder stays usable. Safe to call from several
  // threads; each call holds the encoder's lock throughout.
  base::Status WriteValue(const void* value, const TypeInfo& type);
  // Writes `first`, then `second`: the same bytes as two WriteValue calls, under one hold of
  // the lock, the first value's messages handed to the destination together with the next
  // message (a response header with its reply). Gives the first failure, and sets
  // *second_failed when `second` met it; what came before a failure is written all the same.
  base::Status WriteValues(const void* first, const TypeInfo& first_type, const void* second,
                           const TypeInfo& second_type, bool* second_failed);

  // For a stream about to be idle. The message buffer is the writing thread's, lent for one
  // WriteValue, so an encoder holds none between writes and this has nothing left to free.
  void ReleaseBuffer();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace stream

#endif  // STREAM_ENCODER_H_
