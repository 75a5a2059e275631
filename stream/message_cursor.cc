/*
 * Decodes the longer and composite forms of a message body that the inline calls of the class
 * leave over. Signed numbers, floats and byte counts are all recovered from the one unsigned
 * integer form, and ReadBasic picks the decoding from the local kind. The reads share and advance
 * pos_, so they must be made in the order in which the values stand in the message. A number the
 * local type cannot hold gives a plain Error once it is consumed, while malformed input gives a
 * StreamError.
 */
#include "chat/stream/message_cursor.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <complex>
#include <limits>

namespace stream {
namespace {

// Reads at full width first and narrows only after the check, so *out is written only with a value
// that T can hold. For int8_t, 128 is refused and -128 is kept. The number is consumed in either
// case.
template <class T>
base::Status ReadSignedAs(MessageCursor& m, void* out, std::string_view range_text) {
  int64_t v;
  BASE_RETURN_IF_ERROR(m.ReadSigned(&v));
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
    return base::Status::Error(std::string(range_text));
  }
  *static_cast<T*>(out) = static_cast<T>(v);
  return base::Status();
}

// As ReadSignedAs, but an unsigned value can only be too large, so one bound is enough.
template <class T>
base::Status ReadUnsignedAs(MessageCursor& m, void* out, std::string_view range_text) {
  uint64_t v;
  BASE_RETURN_IF_ERROR(m.ReadUnsigned(&v));
  if (v > std::numeric_limits<T>::max()) return base::Status::Error(std::string(range_text));
  *static_cast<T*>(out) = static_cast<T>(v);
  return base::Status();
}

}  // namespace

std::string OutOfRangeText(std::string_view name) {
  std::string t = "value for \"";
  t.append(name).append("\" out of range");
  return t;
}

// Reached when no byte is left or the first byte is 0x80 or more, since ReadUnsigned handles the
// one-byte form itself.
base::Status MessageCursor::ReadUnsignedSlow(uint64_t* v) {
  const ParsedUnsigned p = ParseUnsigned({pos_, remaining()});
  switch (p.result) {
    case ParsedUnsigned::kOk:
      pos_ += p.length;
      *v = p.value;
      return base::Status();
    case ParsedUnsigned::kShort:
      // Running out before the first byte is a plain end of input; running out after a count byte
      // is a damaged number.
      if (pos_ == end_) return base::EofStatus();
      ++pos_;  // the count byte stays consumed
      // p.length includes the count byte, hence the 1 taken off. For FE 01 the count is 2 and one
      // byte is left: "length 2: exceeds input size 1".
      return base::Status::StreamError("invalid uint data length " + std::to_string(p.length - 1) +
                                       ": exceeds input size " + std::to_string(remaining()));
    default:  // kBadCount; no bound was given
      ++pos_;
      return base::Status::StreamError("encoded unsigned integer out of range");
  }
}

// The comparisons are made on the unsigned number, so one that is negative as int64_t is refused
// as a huge one: eight FF bytes give *count -1 and *fits false. remaining() is taken after the
// count itself is consumed, so it covers only the bytes the count speaks of. The returned status
// tells only whether the count could be read; callers must test *fits too.
base::Status MessageCursor::ReadLength(int64_t* count, bool* fits) {
  uint64_t u;
  BASE_RETURN_IF_ERROR(ReadUnsigned(&u));
  *count = static_cast<int64_t>(u);
  *fits = u < kMaxByteCount && u <= remaining();
  return base::Status();
}

base::Status MessageCursor::ReadText(std::string_view type_name, std::string* out) {
  int64_t n;
  bool fits;
  BASE_RETURN_IF_ERROR(ReadLength(&n, &fits));
  if (!fits) {
    std::string t = "bad ";
    t.append(type_name).append(" slice length: ").append(std::to_string(n));
    return base::Status::StreamError(t);
  }
  // *out is first touched here, after the count is accepted, so a failed read leaves the old text
  // in place.
  out->clear();
  out->append(reinterpret_cast<const char*>(pos_), static_cast<size_t>(n));
  pos_ += n;
  return base::Status();
}

base::Status MessageCursor::ReadBytes(std::string_view type_name, std::vector<uint8_t>* out) {
  int64_t n;
  bool fits;
  BASE_RETURN_IF_ERROR(ReadLength(&n, &fits));
  if (!fits) {
    std::string t = "bad ";
    t.append(type_name).append(" slice length: ").append(std::to_string(n));
    return base::Status::StreamError(t);
  }
  out->assign(pos_, pos_ + n);
  pos_ += n;
  return base::Status();
}

base::Status MessageCursor::SkipCounted() {
  int64_t n;
  bool fits;
  BASE_RETURN_IF_ERROR(ReadLength(&n, &fits));
  if (!fits) return base::Status::StreamError("slice length too large");
  pos_ += n;
  return base::Status();
}

// 17.0 has the bits 0x4031000000000000; reversed they are the integer 0x3140, which takes three
// bytes, FE 31 40, instead of nine.
base::Status MessageCursor::ReadFloat64(double* d) {
  uint64_t u;
  BASE_RETURN_IF_ERROR(ReadUnsigned(&u));
  // Written with its bytes reversed, so that the exponent lands in the low, short end.
  *d = std::bit_cast<double>(__builtin_bswap64(u));
  return base::Status();
}

// The range is checked on the double, before the narrowing. Infinity is let through explicitly,
// and NaN passes because its comparison with FLT_MAX is false. A value too small for a float is no
// error: 1e-300 becomes 0.
base::Status MessageCursor::ReadFloat32(float* f, std::string_view range_text) {
  double d;
  BASE_RETURN_IF_ERROR(ReadFloat64(&d));
  if (!std::isinf(d) && std::fabs(d) > FLT_MAX) return base::Status::Error(std::string(range_text));
  *f = static_cast<float>(d);
  return base::Status();
}

base::Status MessageCursor::ReadBasic(Kind kind, void* out, std::string_view range_text,
                                      std::string_view type_name) {
  switch (kind) {
    case Kind::kBool: {
      uint64_t v;
      BASE_RETURN_IF_ERROR(ReadUnsigned(&v));
      *static_cast<bool*>(out) = v != 0;
      return base::Status();
    }
    case Kind::kInt8:
      return ReadSignedAs<int8_t>(*this, out, range_text);
    case Kind::kInt16:
      return ReadSignedAs<int16_t>(*this, out, range_text);
    case Kind::kInt32:
      return ReadSignedAs<int32_t>(*this, out, range_text);
    case Kind::kInt64:
      return ReadSigned(static_cast<int64_t*>(out));
    case Kind::kUint8:
      return ReadUnsignedAs<uint8_t>(*this, out, range_text);
    case Kind::kUint16:
      return ReadUnsignedAs<uint16_t>(*this, out, range_text);
    case Kind::kUint32:
      return ReadUnsignedAs<uint32_t>(*this, out, range_text);
    case Kind::kUint64:
      return ReadUnsigned(static_cast<uint64_t*>(out));
    case Kind::kFloat32:
      return ReadFloat32(static_cast<float*>(out), range_text);
    case Kind::kFloat64:
      return ReadFloat64(static_cast<double*>(out));
    case Kind::kComplex64: {
      // Both parts are read before *out is written, so a bad imaginary part leaves the local value
      // unchanged, although the real part is already consumed.
      float re, im;
      BASE_RETURN_IF_ERROR(ReadFloat32(&re, range_text));
      BASE_RETURN_IF_ERROR(ReadFloat32(&im, range_text));
      *static_cast<std::complex<float>*>(out) = {re, im};
      return base::Status();
    }
    case Kind::kComplex128: {
      double re, im;
      BASE_RETURN_IF_ERROR(ReadFloat64(&re));
      BASE_RETURN_IF_ERROR(ReadFloat64(&im));
      *static_cast<std::complex<double>*>(out) = {re, im};
      return base::Status();
    }
    case Kind::kString:
      return ReadText(type_name, static_cast<std::string*>(out));
    case Kind::kBytes:
      return ReadBytes(type_name, static_cast<std::vector<uint8_t>*>(out));
    default:
      // Not a basic kind: the readers never ask for one.
      return base::Status::StreamError("internal error: not a basic kind");
  }
}

}  // namespace stream
