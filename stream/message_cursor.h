// MessageCursor: reads the numbers, byte counts, texts and basic values of one received message
// body, in place, never past its end. The forms are those of doc/protocol.md.
//
// A failed read ends the value being read: the cursor is not rewound, and whatever the failing
// read consumed stays consumed.
//
// Example:
//   MessageCursor m(body);
//   uint64_t seq;
//   Status s = m.ReadUnsigned(&seq);
//   std::string text;
//   if (s.ok()) s = m.ReadText("std::string", &text);
#ifndef STREAM_MESSAGE_CURSOR_H_
#define STREAM_MESSAGE_CURSOR_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/base/status.h"
#include "chat/stream/type_info.h"
#include "chat/stream/wire.h"

namespace stream {

class MessageCursor {
 public:
  MessageCursor() = default;
  // The body must stay alive and unchanged while the cursor reads it.
  explicit MessageCursor(std::span<const uint8_t> body) { Reset(body); }

  void Reset(std::span<const uint8_t> body) {
    pos_ = body.data();
    end_ = body.data() + body.size();
  }

  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }
  // The next byte to read.
  const uint8_t* position() const { return pos_; }
  bool exhausted() const { return pos_ == end_; }

  // An unsigned integer: one byte below 128, else the negated count of big-endian bytes that
  // follow (at most 8). Longer forms than needed are accepted.
  base::Status ReadUnsigned(uint64_t* v) {
    if (pos_ != end_ && *pos_ < 0x80) {
      *v = *pos_++;
      return base::Status();
    }
    return ReadUnsignedSlow(v);
  }
  // A signed integer: the unsigned form with the sign in the lowest bit, the rest complemented
  // for negative numbers.
  base::Status ReadSigned(int64_t* v) {
    uint64_t u;
    BASE_RETURN_IF_ERROR(ReadUnsigned(&u));
    *v = UnsignedToSigned(u);
    return base::Status();
  }
  // A byte count that fits the rest of the message. A number that is negative as a signed
  // 64-bit count, larger than the bytes left, or kMaxByteCount or more is refused: *fits is
  // false and the number is consumed. *count is the number as received.
  base::Status ReadLength(int64_t* count, bool* fits);
  // A counted text, copied out once. `type_name` names the local text type in the error text.
  base::Status ReadText(std::string_view type_name, std::string* out);
  // A counted byte string into a local byte list, as ReadText.
  base::Status ReadBytes(std::string_view type_name, std::vector<uint8_t>* out);
  // Reads a byte count and drops that many bytes.
  base::Status SkipCounted();
  base::Status SkipUnsigned() {
    uint64_t ignored;
    return ReadUnsigned(&ignored);
  }
  base::Status SkipTwoUnsigned() {
    BASE_RETURN_IF_ERROR(SkipUnsigned());
    return SkipUnsigned();
  }
  // The common short forms, read without a Status; each gives false, consuming nothing, when
  // the value is not in that form and must be read by the general call.
  //
  // An unsigned integer below 128, in its one byte.
  bool TakeSmallUnsigned(uint64_t* v) {
    if (pos_ == end_ || *pos_ >= 0x80) return false;
    *v = *pos_++;
    return true;
  }
  // A text whose byte count is below 128, as ReadText reads it when it fits the message.
  bool TakeShortText(std::string* out) {
    if (pos_ == end_ || *pos_ >= 0x80) return false;
    const size_t n = *pos_;
    if (n >= remaining()) return false;
    // Clearing first spares the general replace; the room a text had is kept.
    out->clear();
    out->append(reinterpret_cast<const char*>(pos_ + 1), n);
    pos_ += 1 + n;
    return true;
  }

  // REQUIRES: n <= remaining().
  void Drop(size_t n) { pos_ += n; }
  // The next n bytes, in place. REQUIRES: n <= remaining().
  std::span<const uint8_t> Take(size_t n) {
    std::span<const uint8_t> s(pos_, n);
    pos_ += n;
    return s;
  }

  // Reads a basic value of `kind` (a boolean, integer, float, complex or text kind) into the
  // local value at `out`, whose C++ type the kind fixes. An integer or 32-bit float outside the
  // local range fails with `range_text` ("value for \"X\" out of range"); a text uses
  // `type_name` in its error text.
  base::Status ReadBasic(Kind kind, void* out, std::string_view range_text,
                         std::string_view type_name);

 private:
  base::Status ReadUnsignedSlow(uint64_t* v);
  base::Status ReadFloat32(float* f, std::string_view range_text);
  base::Status ReadFloat64(double* d);

  const uint8_t* pos_ = nullptr;
  const uint8_t* end_ = nullptr;
};

// The out-of-range text of a step whose name is `name`.
std::string OutOfRangeText(std::string_view name);

}  // namespace stream

#endif  // STREAM_MESSAGE_CURSOR_H_
