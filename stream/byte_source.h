// ByteSource: the reading side of a connection, as a StreamDecoder sees it.
#ifndef STREAM_BYTE_SOURCE_H_
#define STREAM_BYTE_SOURCE_H_

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "chat/base/status.h"

namespace stream {

// The decoder's text for a stream that ends inside a message, or after a descriptor and before
// its value.
inline constexpr std::string_view kUnexpectedEofText = "unexpected EOF";

struct ReadResult {
  size_t n = 0;  // bytes read, at least 1 on success
  base::Status
      status;  // EofStatus() when the peer ended the stream cleanly; else the connection's text
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Waits until bytes are ready to read or the stream has ended, while the caller holds no
  // buffer; an idle connection thus costs no buffer memory. The default returns at once.
  virtual asio::awaitable<void> WaitReadable() { co_return; }
  // Reads at least one byte into `buf` (non-empty), waiting without holding a thread.
  virtual asio::awaitable<ReadResult> ReadSome(std::span<uint8_t> buf) = 0;
};

}  // namespace stream

#endif  // STREAM_BYTE_SOURCE_H_
