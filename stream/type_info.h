// The local type description: what the writer and the reader know of a C++ type that travels.
//
// Each type that can travel has one process-wide TypeInfo, reached through TypeOf<T>(). Basic
// kinds, std::string, byte lists, std::vector, std::array, std::map and std::unique_ptr (the
// optional reference) are described here; a record describes itself once with a static member
//
//   static const stream::TypeInfo& StreamType();
//
// built with RecordType and Field, so that its transmitted fields are declared once and the
// encoding logic is never repeated per type.
//
// Example:
//   struct Message { std::string UserID; std::string Content; Timestamp Timestamp;
//                    static const stream::TypeInfo& StreamType(); };
//   const stream::TypeInfo& Message::StreamType() {
//     static const stream::TypeInfo info = stream::RecordType<Message>(
//         "chat::Message", "Message",
//         {stream::Field<&Message::UserID>("UserID"), stream::Field<&Message::Content>("Content"),
//          stream::Field<&Message::Timestamp>("Timestamp")});
//     return info;
//   }
//
// A TypeInfo's address is the type's identity: the type registry numbers each one once.
#ifndef STREAM_TYPE_INFO_H_
#define STREAM_TYPE_INFO_H_

#include <array>
#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/base/status.h"

namespace stream {

// The kind decides the exact C++ type behind a value pointer for the leaf kinds:
// kInt32 is int32_t, kFloat32 float, kComplex64 std::complex<float>, kString std::string,
// kBytes std::vector<uint8_t>, and so on.
enum class Kind : uint8_t {
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kComplex64,
  kComplex128,
  kString,
  kBytes,
  kOpenValue,  // a value whose concrete type is known only at run time; see OpenValue
  kList,       // std::vector<E>, E not uint8_t
  kArray,      // std::array<E, N>
  kMap,        // std::map<K, E>; always present (wrap it in std::unique_ptr for "absent")
  kRecord,
  kPointer,  // std::unique_ptr<E>: the optional reference, followed on the wire
  kSelfEncoded,
};

// How a self-encoded type produces and takes back its own bytes; a reader tests them in this
// order: own stream encoding, binary form, text form.
enum class SelfEncoding : uint8_t { kNone, kStream, kBinary, kText };

// The elements of a list kept already in their encoded form: the list-element form of each one,
// back to back, with the total known before the first byte is read. A writer copies these bytes
// instead of walking values, and may read them a little at a time as its socket drains.
class EncodedElements {
 public:
  virtual ~EncodedElements() = default;
  // The error that writing the list must give instead, if any; then nothing is read.
  virtual base::Status status() const { return base::Status(); }
  virtual uint64_t count() const = 0;
  virtual uint64_t size() const = 0;  // in bytes
  // Copies the next bytes to `dst`, as many as fit; gives how many, 0 only once all size()
  // bytes have been given.
  virtual size_t Read(std::span<uint8_t> dst) = 0;
};

struct TypeInfo;
// Resolved lazily, so that a record may contain itself through a list or a pointer.
using TypeRef = const TypeInfo& (*)();

struct FieldInfo {
  std::string_view name;  // exactly as declared
  TypeRef type;
  void* (*access)(void* record);

  void* Get(void* record) const { return access(record); }
  const void* Get(const void* record) const { return access(const_cast<void*>(record)); }
};

struct TypeInfo {
  Kind kind;
  // The type in this implementation's own notation, for error texts: "std::string",
  // "std::vector<chat::Message>", "chat::Message".
  std::string name;
  // Records and self-encoded types: the declared name alone ("Message", "Time"), carried in
  // descriptors and in "no fields matched" texts. Empty for unnamed types.
  std::string plain_name;
  size_t size = 0;            // sizeof, as a list element
  void* (*make)() = nullptr;  // a new value in its empty state
  void (*destroy)(void*) = nullptr;
  void (*reset)(void*) = nullptr;  // back to the empty state; lists and texts keep their room

  TypeRef elem = nullptr;  // kList, kArray, kMap, kPointer
  TypeRef key = nullptr;   // kMap
  int64_t length = 0;      // kArray

  // kList and kArray (and kMap for size).
  size_t (*seq_size)(const void*) = nullptr;
  void* (*seq_at)(void*, size_t) = nullptr;
  void* (*list_append)(void*) = nullptr;  // appends an empty element and gives it
  void (*list_reserve)(void*, size_t) = nullptr;
  void (*list_clear)(void*) = nullptr;
  // kList only, and then instead of seq_at: a list that keeps its elements encoded. The
  // returned source owns what it needs and may outlive the value. A list whose seq_size is 0
  // is written as empty without asking for it, so its status must be good.
  std::unique_ptr<EncodedElements> (*encoded_elements)(const void*) = nullptr;

  // kMap: the entries as (key, element) pointers in the table's own order; insert moves.
  void (*map_entries)(const void*, std::vector<std::pair<const void*, const void*>>*) = nullptr;
  void (*map_insert)(void* map, void* key, void* elem) = nullptr;

  // kPointer.
  const void* (*deref)(const void*) = nullptr;  // null when absent
  void* (*ensure)(void*) = nullptr;             // creates the pointee when absent

  // kRecord: every declared field that travels or could; see IsExported.
  std::vector<FieldInfo> fields;

  // kSelfEncoded.
  SelfEncoding self_encoding = SelfEncoding::kNone;
  base::Status (*encode)(const void*, std::string* out) = nullptr;
  base::Status (*decode)(std::span<const uint8_t>, void*) = nullptr;
  bool (*is_zero)(const void*) = nullptr;

  const TypeInfo& Elem() const { return elem(); }
  const TypeInfo& Key() const { return key(); }
};

// True when a field name begins with an upper-case letter (Unicode upper case, UTF-8).
bool IsExported(std::string_view name);

// Owns a value made by a TypeInfo.
struct ValueDeleter {
  const TypeInfo* type;
  void operator()(void* p) const { type->destroy(p); }
};
using ValuePtr = std::unique_ptr<void, ValueDeleter>;
inline ValuePtr MakeValue(const TypeInfo& type) { return ValuePtr(type.make(), {&type}); }

// The type a value of `type` holds past its references (itself when it is no reference).
inline const TypeInfo& Base(const TypeInfo& type) {
  const TypeInfo* t = &type;
  while (t->kind == Kind::kPointer) t = &t->Elem();
  return *t;
}

// A local open value. This system never reads or writes one; it exists so that readers can
// name it in their refusals.
struct OpenValue {};

template <class T, class = void>
struct TypeTraits;  // specialised below and by records

template <class T>
const TypeInfo& TypeOf() {
  return TypeTraits<T>::Get();
}

namespace internal {

template <class T>
void* Make() {
  return new T();
}
template <class T>
void Destroy(void* p) {
  delete static_cast<T*>(p);
}
template <class T>
void Reset(void* p) {
  if constexpr (requires(T & v) { v.clear(); }) {
    static_cast<T*>(p)->clear();
  } else {
    *static_cast<T*>(p) = T();
  }
}

template <class T>
TypeInfo Leaf(Kind kind, std::string name) {
  TypeInfo t;
  t.kind = kind;
  t.name = std::move(name);
  t.size = sizeof(T);
  t.make = &Make<T>;
  t.destroy = &Destroy<T>;
  t.reset = &Reset<T>;
  return t;
}

template <class T>
struct LeafTraits {
  static const TypeInfo& Get();
};

template <class>
struct MemberTraits;
template <class C, class M>
struct MemberTraits<M C::*> {
  using Class = C;
  using Type = M;
};

template <auto P>
void* AccessMember(void* record) {
  using MT = MemberTraits<decltype(P)>;
  return &(static_cast<typename MT::Class*>(record)->*P);
}

}  // namespace internal

#define STREAM_LEAF_TYPE(T, KIND, NAME)                                 \
  template <>                                                           \
  struct TypeTraits<T> {                                                \
    static const TypeInfo& Get() {                                      \
      static const TypeInfo info = internal::Leaf<T>(Kind::KIND, NAME); \
      return info;                                                      \
    }                                                                   \
  };

STREAM_LEAF_TYPE(bool, kBool, "bool")
STREAM_LEAF_TYPE(int8_t, kInt8, "int8_t")
STREAM_LEAF_TYPE(int16_t, kInt16, "int16_t")
STREAM_LEAF_TYPE(int32_t, kInt32, "int32_t")
STREAM_LEAF_TYPE(int64_t, kInt64, "int64_t")
STREAM_LEAF_TYPE(uint8_t, kUint8, "uint8_t")
STREAM_LEAF_TYPE(uint16_t, kUint16, "uint16_t")
STREAM_LEAF_TYPE(uint32_t, kUint32, "uint32_t")
STREAM_LEAF_TYPE(uint64_t, kUint64, "uint64_t")
STREAM_LEAF_TYPE(float, kFloat32, "float")
STREAM_LEAF_TYPE(double, kFloat64, "double")
STREAM_LEAF_TYPE(std::complex<float>, kComplex64, "std::complex<float>")
STREAM_LEAF_TYPE(std::complex<double>, kComplex128, "std::complex<double>")
STREAM_LEAF_TYPE(std::string, kString, "std::string")
STREAM_LEAF_TYPE(std::vector<uint8_t>, kBytes, "std::vector<uint8_t>")
STREAM_LEAF_TYPE(OpenValue, kOpenValue, "stream::OpenValue")

#undef STREAM_LEAF_TYPE

// Records and self-encoded types describe themselves.
template <class T>
requires requires {
  { T::StreamType() } -> std::same_as<const TypeInfo&>;
}
struct TypeTraits<T> {
  static const TypeInfo& Get() { return T::StreamType(); }
};

template <class E>
requires(!std::same_as<E, uint8_t>) struct TypeTraits<std::vector<E>> {
  using V = std::vector<E>;
  static const TypeInfo& Get() {
    static const TypeInfo info = [] {
      TypeInfo t = internal::Leaf<V>(Kind::kList, "std::vector<" + TypeOf<E>().name + ">");
      t.elem = &TypeOf<E>;
      t.seq_size = [](const void* v) { return static_cast<const V*>(v)->size(); };
      t.seq_at = [](void* v, size_t i) -> void* { return &(*static_cast<V*>(v))[i]; };
      t.list_append = [](void* v) -> void* { return &static_cast<V*>(v)->emplace_back(); };
      t.list_reserve = [](void* v, size_t n) { static_cast<V*>(v)->reserve(n); };
      t.list_clear = [](void* v) { static_cast<V*>(v)->clear(); };
      return t;
    }();
    return info;
  }
};

template <class E, size_t N>
struct TypeTraits<std::array<E, N>> {
  using V = std::array<E, N>;
  static const TypeInfo& Get() {
    static const TypeInfo info = [] {
      TypeInfo t = internal::Leaf<V>(
          Kind::kArray, "std::array<" + TypeOf<E>().name + ", " + std::to_string(N) + ">");
      t.elem = &TypeOf<E>;
      t.length = static_cast<int64_t>(N);
      t.seq_size = [](const void*) { return N; };
      t.seq_at = [](void* v, size_t i) -> void* { return &(*static_cast<V*>(v))[i]; };
      return t;
    }();
    return info;
  }
};

template <class K, class E>
struct TypeTraits<std::map<K, E>> {
  using V = std::map<K, E>;
  static const TypeInfo& Get() {
    static const TypeInfo info = [] {
      TypeInfo t = internal::Leaf<V>(
          Kind::kMap, "std::map<" + TypeOf<K>().name + ", " + TypeOf<E>().name + ">");
      t.key = &TypeOf<K>;
      t.elem = &TypeOf<E>;
      t.seq_size = [](const void* v) { return static_cast<const V*>(v)->size(); };
      t.map_entries = [](const void* v, std::vector<std::pair<const void*, const void*>>* out) {
        for (const auto& [k, e] : *static_cast<const V*>(v)) out->emplace_back(&k, &e);
      };
      t.map_insert = [](void* v, void* k, void* e) {
        static_cast<V*>(v)->insert_or_assign(std::move(*static_cast<K*>(k)),
                                             std::move(*static_cast<E*>(e)));
      };
      return t;
    }();
    return info;
  }
};

template <class E>
struct TypeTraits<std::unique_ptr<E>> {
  using V = std::unique_ptr<E>;
  static const TypeInfo& Get() {
    static const TypeInfo info = [] {
      TypeInfo t = internal::Leaf<V>(Kind::kPointer, "std::unique_ptr<" + TypeOf<E>().name + ">");
      t.elem = &TypeOf<E>;
      t.deref = [](const void* v) -> const void* { return static_cast<const V*>(v)->get(); };
      t.ensure = [](void* v) -> void* {
        auto& p = *static_cast<V*>(v);
        if (!p) p = std::make_unique<E>();
        return p.get();
      };
      return t;
    }();
    return info;
  }
};

// One field of a record, from a pointer to its member.
template <auto P>
FieldInfo Field(std::string_view name) {
  using M = typename internal::MemberTraits<decltype(P)>::Type;
  return FieldInfo{name, &TypeOf<M>, &internal::AccessMember<P>};
}

// The description of record R. `name` is the qualified local name for error texts,
// `plain_name` the declared name that descriptors carry (empty for an unnamed record).
template <class R>
TypeInfo RecordType(std::string name, std::string plain_name, std::vector<FieldInfo> fields) {
  TypeInfo t = internal::Leaf<R>(Kind::kRecord, std::move(name));
  t.plain_name = std::move(plain_name);
  t.fields = std::move(fields);
  return t;
}

// The description of a list type L that keeps its elements, of type E, already encoded (see
// EncodedElements): `count` gives its number of elements, `elements` their bytes. It is written
// as std::vector<E> is, byte for byte, and never read.
template <class L, class E>
TypeInfo EncodedListType(std::string name, size_t (*count)(const void*),
                         std::unique_ptr<EncodedElements> (*elements)(const void*)) {
  TypeInfo t = internal::Leaf<L>(Kind::kList, std::move(name));
  t.elem = &TypeOf<E>;
  t.seq_size = count;
  t.encoded_elements = elements;
  return t;
}

// The description of a self-encoded type T whose encoding is `how`.
template <class T>
TypeInfo SelfEncodedType(std::string name, std::string plain_name, SelfEncoding how,
                         base::Status (*encode)(const void*, std::string*),
                         base::Status (*decode)(std::span<const uint8_t>, void*),
                         bool (*is_zero)(const void*)) {
  TypeInfo t = internal::Leaf<T>(Kind::kSelfEncoded, std::move(name));
  t.plain_name = std::move(plain_name);
  t.self_encoding = how;
  t.encode = encode;
  t.decode = decode;
  t.is_zero = is_zero;
  return t;
}

}  // namespace stream

#endif  // STREAM_TYPE_INFO_H_
