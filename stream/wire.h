// The primitive forms of the stream, appended to a byte buffer. Every count, length, field
// delta, boolean and type id goes through PutUnsigned or PutSigned; the wire grammar is in
// doc/protocol.md.
//
// Example:
//   std::string buf;
//   PutUnsigned(&buf, 1000);   // FE 03 E8
//   PutSigned(&buf, -1);       // 01
#ifndef STREAM_WIRE_H_
#define STREAM_WIRE_H_

#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace stream {

// The longest unsigned form: a count byte and eight value bytes.
inline constexpr size_t kMaxUnsignedLength = 9;

// Writes the unsigned form of `v` to out[0..] and gives its length (1 to 9).
size_t EncodeUnsigned(uint64_t v, uint8_t* out);

void PutUnsignedSlow(std::string* dst, uint64_t v);

// A value below 128 is one byte; otherwise the negated byte count (FF for one byte, F8 for
// eight) and the value's bytes, most significant first, without leading zero bytes.
inline void PutUnsigned(std::string* dst, uint64_t v) {
  if (v < 128) {
    dst->push_back(static_cast<char>(v));
  } else {
    PutUnsignedSlow(dst, v);
  }
}

// The sign goes into the lowest bit and the magnitude above it (the complement for a negative
// value), so that numbers near zero of either sign stay short.
inline uint64_t SignedToUnsigned(int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  return v < 0 ? (~u << 1) | 1 : u << 1;
}

inline void PutSigned(std::string* dst, int64_t v) { PutUnsigned(dst, SignedToUnsigned(v)); }

inline void PutBool(std::string* dst, bool v) { dst->push_back(v ? 1 : 0); }

// The bit pattern with its bytes reversed, so that the exponent lands in the low bytes and a
// number with few significant bits is short. A 32-bit number is widened first.
inline uint64_t FloatToUnsigned(double v) { return __builtin_bswap64(std::bit_cast<uint64_t>(v)); }

inline void PutFloat(std::string* dst, double v) { PutUnsigned(dst, FloatToUnsigned(v)); }

inline void PutComplex(std::string* dst, std::complex<double> v) {
  PutFloat(dst, v.real());
  PutFloat(dst, v.imag());
}

// Texts and byte strings: the length, then the bytes unchanged.
inline void PutString(std::string* dst, std::string_view s) {
  PutUnsigned(dst, s.size());
  dst->append(s);
}

}  // namespace stream

#endif  // STREAM_WIRE_H_
