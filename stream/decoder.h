// StreamDecoder: reads a connection's incoming stream message by message, records the peer's
// type descriptors and matches each value to a local type by kind and, for records, by field
// name. One per connection, used by its reading task alone, one call after another.
//
// Every failure ends the call with one error text (see doc/protocol.md); the decoder logs
// nothing and never closes the connection. The next call drops what is left of the current
// message and reads on from the connection's next byte. Descriptors and the readers built for
// each pair of local type and received id stay for the life of the decoder; decoders that
// received the same few descriptors share them (see stream/readers.h).
//
// Two ways in. The awaitable calls read the source themselves and may wait. A connection that
// reads the socket itself fills the read buffer through Space/Add and takes whole values with
// ReadValueNow, which never waits: it reads a value only when its message is whole in the
// buffer, and otherwise leaves everything as it was for the awaitable call to take over.
//
// Example:
//   StreamDecoder dec(&source);
//   Request header;
//   Status s = co_await dec.ReadValue(&header);
#ifndef STREAM_DECODER_H_
#define STREAM_DECODER_H_

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <span>

#include "chat/base/status.h"
#include "chat/stream/byte_source.h"
#include "chat/stream/runner_choice.h"
#include "chat/stream/type_info.h"

namespace base {
class BufferPool;
}  // namespace base

namespace stream {

class StreamDecoder {
 public:
  // `source` (and `pool`, when given) must outlive the decoder. With a pool, the 4096-byte
  // read buffer is taken from it when bytes arrive and given back whenever it is drained.
  // `runner` says how values are read (see ReaderRunner); the service reads them as built.
  explicit StreamDecoder(ByteSource* source, base::BufferPool* pool = nullptr,
                         ReaderRunner runner = ReaderRunner::kAsBuilt);
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  template <class T>
  asio::awaitable<base::Status> ReadValue(T* target) {
    return ReadValue(target, TypeOf<T>());
  }
  // Reads the descriptors before the next value, then the value into *target.
  asio::awaitable<base::Status> ReadValue(void* target, const TypeInfo& type);
  // Reads the descriptors before the next value, then the value, and keeps nothing of it.
  asio::awaitable<base::Status> SkipValue();

  // The outcome of ReadValueNow.
  enum class Now {
    kDone,       // the value was read, or failed with *status
    kNeedBytes,  // its message is not whole yet and fits in the read buffer: add bytes, try again
    kAwait,      // not a case for the buffer alone: descriptors come first, the message is larger
                 // than the buffer or malformed, or the reader may need further messages. The
                 // awaitable ReadValue takes it from here.
  };
  // Reads the next value into *target from the read buffer, without reading the source. Unless
  // it gives kDone, nothing was consumed.
  template <class T>
  Now ReadValueNow(T* target, base::Status* status) {
    return ReadValueNow(target, TypeOf<T>(), status);
  }
  Now ReadValueNow(void* target, const TypeInfo& type, base::Status* status);

  // The free room at the end of the read buffer (taken from the pool when missing; unread bytes
  // moved to its front first), and the count of bytes just received into it.
  std::span<uint8_t> Space();
  void Add(size_t n);
  // Bytes received and not read yet.
  size_t buffered() const;

  // True once the decoder held much memory: many or large descriptors, or a large message.
  // The allocator may keep such memory after the decoder is gone, unless asked to give it back.
  bool HeldMuch() const;

  // REQUIRES: tests only. The number of descriptors recorded so far.
  size_t ReceivedCountForTesting() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace stream

#endif  // STREAM_DECODER_H_
