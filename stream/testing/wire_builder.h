// Test helper: builds the bytes of messages by hand, independently of the writer, so that reader
// tests pin the exact wire form.
//
// Example:
//   std::vector<uint8_t> m = Msg(Wire().Int(6).Uint(0).Str("alice"));  // 08 0C 00 05 alice
#ifndef STREAM_TESTING_WIRE_BUILDER_H_
#define STREAM_TESTING_WIRE_BUILDER_H_

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/stream/testing/hex.h"
#include "chat/stream/type_descriptor.h"

namespace stream::testing {

class Wire {
 public:
  Wire& Uint(uint64_t v) {
    if (v < 0x80) {
      bytes_.push_back(static_cast<uint8_t>(v));
      return *this;
    }
    int n = 0;
    for (uint64_t x = v; x != 0; x >>= 8) ++n;
    bytes_.push_back(static_cast<uint8_t>(256 - n));
    for (int i = n - 1; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Wire& Int(int64_t v) {
    const uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
    return Uint(u);
  }
  Wire& Float(double d) { return Uint(__builtin_bswap64(std::bit_cast<uint64_t>(d))); }
  Wire& Str(std::string_view s) {
    Uint(s.size());
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Wire& Bytes(std::span<const uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  Wire& Add(const Wire& w) { return Bytes(w.bytes()); }
  // Bytes as hex pairs; blanks are ignored.
  Wire& Hex(std::string_view hex) {
    std::vector<uint8_t> b = Unhex(hex);
    return Bytes(b);
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

inline std::vector<uint8_t> HexBytes(std::string_view hex) { return Wire().Hex(hex).bytes(); }

// A message: the payload's length, then the payload.
inline std::vector<uint8_t> Msg(const Wire& payload) {
  Wire w;
  w.Uint(payload.size()).Add(payload);
  return w.bytes();
}

// Concatenates messages (or any byte runs) into one stream.
inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A TypeHeader record: Name (left out when empty), Id (left out when 0), terminator.
inline Wire Header(std::string_view name, TypeId id) {
  Wire w;
  int last = -1;
  if (!name.empty()) {
    w.Uint(1).Str(name);
    last = 0;
  }
  if (id != 0) w.Uint(1 - last).Int(id);
  w.Uint(0);
  return w;
}

// The payload of a descriptor message for a record.
inline Wire StructDesc(TypeId id, std::string_view name,
                       std::vector<std::pair<std::string, TypeId>> fields) {
  Wire w;
  w.Int(-id).Uint(3);  // StructDef, member 2
  w.Uint(1).Add(Header(name, id));
  if (!fields.empty()) {
    w.Uint(1).Uint(fields.size());
    for (const auto& [n, t] : fields) {
      int last = -1;
      if (!n.empty()) {
        w.Uint(1).Str(n);
        last = 0;
      }
      if (t != 0) w.Uint(1 - last).Int(t);
      w.Uint(0);
    }
  }
  return w.Uint(0).Uint(0);
}

// The payload of a descriptor message for a list.
inline Wire SliceDesc(TypeId id, TypeId elem, std::string_view name = "") {
  Wire w;
  w.Int(-id).Uint(2);  // SliceDef, member 1
  w.Uint(1).Add(Header(name, id));
  w.Uint(1).Int(elem);
  return w.Uint(0).Uint(0);
}

// The payload of a descriptor message for a fixed array.
inline Wire ArrayDesc(TypeId id, TypeId elem, int64_t length) {
  Wire w;
  w.Int(-id).Uint(1);  // ArrayDef, member 0
  w.Uint(1).Add(Header("", id));
  w.Uint(1).Int(elem);
  if (length != 0) w.Uint(1).Int(length);
  return w.Uint(0).Uint(0);
}

// The payload of a descriptor message for a map.
inline Wire MapDesc(TypeId id, TypeId key, TypeId elem) {
  Wire w;
  w.Int(-id).Uint(4);  // MapDef, member 3
  w.Uint(1).Add(Header("", id));
  w.Uint(1).Int(key).Uint(1).Int(elem);
  return w.Uint(0).Uint(0);
}

// The payload of a descriptor message for a self-encoded type; `member` is 4 (own stream
// encoding), 5 (binary form) or 6 (text form).
inline Wire OpaqueDesc(TypeId id, std::string_view name, int member = 4) {
  Wire w;
  w.Int(-id).Uint(member + 1);
  w.Uint(1).Add(Header(name, id));
  return w.Uint(0).Uint(0);
}

// The descriptors of a record type named "Message" (id `id`) with the fields UserID, Content
// and Extra, and of the chain of `depth` record types that Extra begins (ids from id + 1 on),
// each with one field of the next and the last without fields; their record and field names are
// 32 bytes long. Skipping Extra builds skip steps at depths 1 to `depth`.
inline std::vector<uint8_t> MessageChainDescriptors(TypeId id, int depth) {
  std::vector<uint8_t> out =
      Msg(StructDesc(id, "Message", {{"UserID", 6}, {"Content", 6}, {"Extra", id + 1}}));
  const auto name = [](std::string_view what, int i) {
    std::string n = std::string(what) + std::to_string(i);
    n.resize(32, '_');
    return n;
  };
  for (int i = 0; i < depth; ++i) {
    std::vector<std::pair<std::string, TypeId>> fields;
    if (i + 1 < depth) fields.emplace_back(name("Field", i), id + 2 + i);
    const std::vector<uint8_t> d = Msg(StructDesc(id + 1 + i, name("Record", i), fields));
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

// A value of that Message: UserID `user`, Content "hi" and Extra with every record of the chain
// written, as a writer writes record fields: nested `depth` deep.
inline std::vector<uint8_t> MessageChainValue(TypeId id, int depth, std::string_view user) {
  Wire value;
  value.Int(id).Uint(1).Str(user).Uint(1).Str("hi").Uint(1);
  for (int i = 1; i < depth; ++i) value.Uint(1);
  for (int i = 0; i < depth; ++i) value.Uint(0);
  return Msg(value.Uint(0));
}

inline std::vector<uint8_t> MessageWithChain(TypeId id, int depth, std::string_view user) {
  return Cat({MessageChainDescriptors(id, depth), MessageChainValue(id, depth, user)});
}

}  // namespace stream::testing

#endif  // STREAM_TESTING_WIRE_BUILDER_H_
