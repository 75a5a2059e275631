// The primitive forms of the stream, appended to a byte buffer. Every count, length, field
// delta, boolean and type id goes through PutUnsigned or PutSigned; the wire grammar is in
// doc/protocol.md.
//
// Example:
//   ByteBuffer buf;
//   PutUnsigned(&buf, 1000);   // FE 03 E8
//   PutSigned(&buf, -1);       // 01
#ifndef STREAM_WIRE_H_
#define STREAM_WIRE_H_

#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace stream {

// The longest unsigned form: a count byte and eight value bytes.
inline constexpr size_t kMaxUnsignedLength = 9;

// A growable run of bytes that keeps its memory when it is cut back, so that one buffer serves
// message after message. Writers make room first and then write through a plain pointer.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size_}; }

  // Makes room for `n` more bytes.
  void Reserve(size_t n) {
    if (capacity_ - size_ < n) Grow(n);
  }
  // REQUIRES: Reserve made room for at least `n` more bytes. Where the next bytes go, and
  // counts `n` of them as written.
  uint8_t* Extend(size_t n) {
    uint8_t* p = data_.get() + size_;
    size_ += n;
    return p;
  }
  // REQUIRES: Reserve made room. Where the next bytes go, not yet counted.
  uint8_t* end() { return data_.get() + size_; }
  void Advance(size_t n) { size_ += n; }

  void Push(uint8_t b) {
    Reserve(1);
    data_[size_++] = b;
  }
  void Append(const void* p, size_t n) {
    Reserve(n);
    if (n != 0) std::memcpy(data_.get() + size_, p, n);
    size_ += n;
  }
  size_t capacity() const { return capacity_; }
  void Swap(ByteBuffer& other) {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  // Gives the memory back; the next write makes it again.
  void Free() {
    data_.reset();
    size_ = capacity_ = 0;
  }
  // Cuts back to `n` bytes, or grows to `n` with zero bytes.
  void Resize(size_t n) {
    if (n > size_) {
      Reserve(n - size_);
      std::memset(data_.get() + size_, 0, n - size_);
    }
    size_ = n;
  }

 private:
  void Grow(size_t n);

  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A byte count or a message length of this many bytes or more is never valid, written or read;
// part of the wire form.
inline constexpr uint64_t kMaxByteCount = uint64_t{1} << 33;

// What ParseUnsigned found at the front of a byte span.
struct ParsedUnsigned {
  enum Result : uint8_t {
    kOk,        // `value` in `length` bytes
    kShort,     // the span ends inside the form; `length` is the bytes the form needs (1 when
                // the span is empty)
    kBadCount,  // the first byte announces more than eight value bytes; `length` is 1
    kTooLarge,  // `value` in `length` bytes, but above the caller's bound
  };
  Result result;
  uint8_t length;
  uint64_t value;
};

// Reads the unsigned form (see EncodeUnsigned) at the front of `in`, accepting longer forms than
// needed, and refuses a value above `max`. Reads nothing past the form.
inline ParsedUnsigned ParseUnsigned(std::span<const uint8_t> in, uint64_t max = UINT64_MAX) {
  if (in.empty()) return {ParsedUnsigned::kShort, 1, 0};
  const uint8_t first = in[0];
  uint64_t v = first;
  uint8_t length = 1;
  if (first >= 0x80) {
    // The first byte, as a signed 8-bit number, is the negated count of bytes that follow.
    if (first < 0xF8) return {ParsedUnsigned::kBadCount, 1, 0};
    length = static_cast<uint8_t>(1 + (256 - first));
    if (in.size() < length) return {ParsedUnsigned::kShort, length, 0};
    v = 0;
    for (size_t i = 1; i < length; ++i) v = v << 8 | in[i];
  }
  return {v > max ? ParsedUnsigned::kTooLarge : ParsedUnsigned::kOk, length, v};
}

// Writes the unsigned form of `v` to out[0..] and gives its length (1 to 9): a value below 128
// is one byte; otherwise the negated byte count (FF for one byte, F8 for eight) and the
// value's bytes, most significant first, without leading zero bytes.
size_t EncodeUnsignedSlow(uint64_t v, uint8_t* out);
inline size_t EncodeUnsigned(uint64_t v, uint8_t* out) {
  if (v < 128) {
    out[0] = static_cast<uint8_t>(v);
    return 1;
  }
  if (v < 256) {  // the type ids from 64 on, among others
    out[0] = 0xFF;
    out[1] = static_cast<uint8_t>(v);
    return 2;
  }
  return EncodeUnsignedSlow(v, out);
}

inline void PutUnsigned(ByteBuffer* dst, uint64_t v) {
  dst->Reserve(kMaxUnsignedLength);
  dst->Advance(EncodeUnsigned(v, dst->end()));
}

// The sign goes into the lowest bit and the magnitude above it (the complement for a negative
// value), so that numbers near zero of either sign stay short.
inline uint64_t SignedToUnsigned(int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  return v < 0 ? (~u << 1) | 1 : u << 1;
}

inline int64_t UnsignedToSigned(uint64_t u) {
  return (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
}

inline void PutSigned(ByteBuffer* dst, int64_t v) { PutUnsigned(dst, SignedToUnsigned(v)); }

inline void PutBool(ByteBuffer* dst, bool v) { dst->Push(v ? 1 : 0); }

// The bit pattern with its bytes reversed, so that the exponent lands in the low bytes and a
// number with few significant bits is short. A 32-bit number is widened first.
inline uint64_t FloatToUnsigned(double v) { return __builtin_bswap64(std::bit_cast<uint64_t>(v)); }

inline void PutFloat(ByteBuffer* dst, double v) { PutUnsigned(dst, FloatToUnsigned(v)); }

inline void PutComplex(ByteBuffer* dst, std::complex<double> v) {
  PutFloat(dst, v.real());
  PutFloat(dst, v.imag());
}

// Texts and byte strings: the length, then the bytes unchanged.
inline void PutString(ByteBuffer* dst, std::string_view s) {
  dst->Reserve(kMaxUnsignedLength + s.size());
  dst->Advance(EncodeUnsigned(s.size(), dst->end()));
  if (!s.empty()) std::memcpy(dst->Extend(s.size()), s.data(), s.size());
}

// The same forms appended to a std::string, for callers outside the hot path.
inline void PutUnsigned(std::string* dst, uint64_t v) {
  uint8_t buf[kMaxUnsignedLength];
  dst->append(reinterpret_cast<const char*>(buf), EncodeUnsigned(v, buf));
}
inline void PutSigned(std::string* dst, int64_t v) { PutUnsigned(dst, SignedToUnsigned(v)); }
inline void PutBool(std::string* dst, bool v) { dst->push_back(v ? 1 : 0); }
inline void PutFloat(std::string* dst, double v) { PutUnsigned(dst, FloatToUnsigned(v)); }
inline void PutComplex(std::string* dst, std::complex<double> v) {
  PutFloat(dst, v.real());
  PutFloat(dst, v.imag());
}
inline void PutString(std::string* dst, std::string_view s) {
  PutUnsigned(dst, s.size());
  dst->append(s);
}

}  // namespace stream

#endif  // STREAM_WIRE_H_
