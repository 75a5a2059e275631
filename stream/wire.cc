/*
 * Encodes unsigned values too large for the inline cases and moves a full buffer to larger memory.
 */
#include "chat/stream/wire.h"

#include <algorithm>

namespace stream {

size_t EncodeUnsignedSlow(uint64_t v, uint8_t* out) {
  const int n = 8 - std::countl_zero(v) / 8;  // value bytes without leading zeros
  out[0] = static_cast<uint8_t>(256 - n);
  for (int i = n; i >= 1; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return static_cast<size_t>(n) + 1;
}

void ByteBuffer::Grow(size_t n) {
  // Doubling keeps repeated appends cheap, and 256 gives an empty buffer its first room, since
  // doubling zero stays zero.
  const size_t capacity = std::max({size_ + n, capacity_ * 2, size_t{256}});
  auto data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

}  // namespace stream
