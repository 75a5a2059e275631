#include "stream/wire.h"

namespace stream {

size_t EncodeUnsigned(uint64_t v, uint8_t* out) {
  if (v < 128) {
    out[0] = static_cast<uint8_t>(v);
    return 1;
  }
  const int n = 8 - std::countl_zero(v) / 8;  // value bytes without leading zeros
  out[0] = static_cast<uint8_t>(256 - n);
  for (int i = n; i >= 1; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return static_cast<size_t>(n) + 1;
}

void PutUnsignedSlow(std::string* dst, uint64_t v) {
  uint8_t buf[kMaxUnsignedLength];
  const size_t n = EncodeUnsigned(v, buf);
  dst->append(reinterpret_cast<const char*>(buf), n);
}

}  // namespace stream
