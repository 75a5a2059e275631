// Readers: fill local values from received values that a peer describes in its own terms, and
// consume received values that have no local place.
//
// A ValueReader fills a local type from one received type id; a SkipReader consumes a value of
// one received id. Both are a list of FieldSteps, one per field of the received record (in the
// received order) or exactly one for any other value. All matching work (compatibility of kinds,
// field lookup by name, out-of-range texts) happens when a reader is built; running one does no
// lookup at all. Readers are built once and kept in the ReadContext's tables; the reader of
// descriptors, the same on every connection, is built once and shared.
//
// Most peers describe the same few types in the same bytes, so the tables are shared too: when
// a value read at the top ends (Settle), a connection whose received descriptors are few and
// refer to one another without a cycle trades its tables for the process-wide tables of exactly
// those descriptor bytes, and keeps only pointers to the readers it asked for. Within such a set
// no reader build can reach a nesting limit, so whether a reader was built on this connection or
// on another one changes nothing. A descriptor received later gives the connection tables of
// its own again, rebuilt with the readers it had asked for, exactly as if it had always kept
// them.
//
// Most readers run as plain synchronous code over the current message. Only skipping an open
// value (received id 8) can need further messages in the middle of a value, since the open
// value's concrete type may be described in later messages; every reader knows from its build
// whether it can reach such a skip (can_suspend) and then runs through the awaitable path,
// which waits for the next message without holding a thread and continues where it stopped.
//
// The tables and their sharing (stream/reader_tables.cc), building value readers
// (stream/reader_build.cc) and skip steps (stream/skip_build.cc) are apart from running them
// (stream/reader_runner.cc), where both ways of running share one definition of every rule.
//
// Example:
//   const ValueReader* r;
//   Status s = ctx.GetValueReader(TypeOf<Request>(), id, &r);
//   if (s.ok()) s = co_await ReadRecordValue(ctx, *r, &request);
#ifndef STREAM_READERS_H_
#define STREAM_READERS_H_

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chat/base/status.h"
#include "chat/stream/message_cursor.h"
#include "chat/stream/runner_choice.h"
#include "chat/stream/type_descriptor.h"
#include "chat/stream/type_info.h"

namespace stream {

// Skip steps built one inside the other beyond this fail with "invalid nesting depth"; part of
// the protocol's limits.
inline constexpr int kMaxSkipDepth = 10'000;
// Values (records, lists, arrays, maps) nested deeper than this fail with kTooDeepText. A value
// of a type that does not contain itself nests no deeper than its type's chain of skip steps, so
// this lies above the deepest such value (a record holding a chain of kMaxSkipDepth skipped
// types): only a type that contains itself reaches it. Skipping keeps its levels on a stack of
// its own, not the thread's.
inline constexpr int kMaxValueDepth = kMaxSkipDepth + 100;
// Levels being filled (local records and lists, the outer levels of a value) nested deeper than
// this fail with kTooDeepText too: filling recurses, a native frame or more per level. Only a
// local type that contains itself nests deeper than a few levels.
inline constexpr int kMaxFilledDepth = 100;
inline constexpr std::string_view kTooDeepText = "strm: value nesting too deep";
// Readers of local records built one inside the other beyond this fail with kTypeTooDeepText.
// Only a local record that contains itself, read from distinct received ids, nests them at all.
inline constexpr int kMaxReaderNesting = 100;
inline constexpr std::string_view kTypeTooDeepText = "strm: type nesting too deep";

// What one stream may make its reader keep. A chain of types as deep as skip steps may be built
// (kMaxSkipDepth) must fit with room to spare, also with long names: its descriptors take about
// 85 bytes each with names of 32 bytes. Beyond this a descriptor fails with the bound's text,
// and so does every later call of the decoder: the peer is past helping, and the connection ends
// as on any broken stream. A chain of 10,000 record types, with the readers that skip it, holds
// about 6.5 MiB.
inline constexpr size_t kMaxReceivedTypes = 16'384;
inline constexpr size_t kMaxReceivedTypeBytes = 2 * 1024 * 1024;  // descriptor values, summed
inline constexpr std::string_view kTooManyTypesText = "strm: too many types received";
inline constexpr std::string_view kTypesTooLargeText = "strm: received types too large";

// The kinds a ValueOp reads by itself, through MessageCursor::ReadBasic.
inline bool IsLeafKind(Kind k) { return k <= Kind::kBytes; }

// The failure of a reader used in a way its build rules out: a fault of this process.
base::Status ReaderOutOfOrder();

struct ValueReader;
// A SkipReader is a ValueReader whose steps all skip.
using SkipReader = ValueReader;

// Holds a reader in a table. It exists before its reader is built, so that a reader under
// construction (a record that contains itself) can refer to it; `reader` is null until then.
struct ReaderSlot {
  const ValueReader* reader = nullptr;
};

// Consumes one received value of a known id.
struct SkipOp {
  enum class Code : uint8_t {
    kUnsigned,     // ids 1 to 4
    kTwoUnsigned,  // id 7
    kCounted,      // ids 5 and 6
    kOpenValue,    // id 8
    kSelfEncoded,  // a descriptor with one of the opaque members
    kArray,
    kSlice,
    kMap,
    kRecord,
  };
  Code code = Code::kUnsigned;
  // True when running it can need a further message (it reaches a skip of id 8), or when that
  // was not yet known at build time (a step under construction).
  bool can_suspend = false;
  bool built = false;
  int64_t length = 0;                  // kArray
  const SkipOp* elem = nullptr;        // kArray, kSlice, kMap
  const SkipOp* key = nullptr;         // kMap
  const ReaderSlot* record = nullptr;  // kRecord: the SkipReader of the id
};

// Fills one local value of a known type from a received value of a known id.
struct ValueOp {
  Kind kind = Kind::kBool;  // the local kind
  bool can_suspend = false;
  const TypeInfo* type = nullptr;
  const ValueOp* elem = nullptr;       // kList, kArray, kMap, kPointer
  const ValueOp* key = nullptr;        // kMap
  const ReaderSlot* record = nullptr;  // kRecord: the ValueReader of (type, id)
  const SkipOp* skip = nullptr;        // kOpenValue: nothing local to fill, the value is skipped
  // Numbers narrower than 64 bits: "value for \"X\" out of range"; null for other kinds.
  std::unique_ptr<const std::string> range_text;
};

// One step of a reader: a value step fills a local field (or the target itself), a skip step
// consumes a received field.
struct FieldStep {
  const ValueOp* value = nullptr;
  const SkipOp* skip = nullptr;
  void* (*field)(void* record) = nullptr;  // value steps of records; null for a single value
  bool can_suspend = false;
};

struct ValueReader {
  std::vector<FieldStep> steps;
  int filling = 0;  // steps that fill a local field
  bool can_suspend = false;
  // What it reads: the local type (null for a SkipReader) and the received id.
  const TypeInfo* type = nullptr;
  TypeId id = 0;
};

// What readers need from their decoder: the current message, the received descriptors, the
// tables of readers, and the type sequence for open values. The StreamDecoder derives from it;
// only its reading task uses it.
class ReadContext {
 public:
  // `runner`: see ReaderRunner; the default is the service's.
  explicit ReadContext(ReaderRunner runner = ReaderRunner::kAsBuilt);
  virtual ~ReadContext();
  ReadContext(const ReadContext&) = delete;
  ReadContext& operator=(const ReadContext&) = delete;

  MessageCursor& message() { return message_; }

  // Called between values read at the top, never while a reader runs: hands tables that can be
  // shared over to the process-wide ones (see above).
  void Settle() {
    if (own_) SettleOwn();
  }

  // The descriptor received on this connection for `id` (64 or above), or null.
  const TypeDescriptor* Received(TypeId id) const;
  size_t received_count() const;
  // Reads a descriptor for id `n` from the current message and records it. Fails with
  // "duplicate type received" for an id below 64 or one already described; a descriptor whose
  // value fails is not recorded. A descriptor past kMaxReceivedTypes or kMaxReceivedTypeBytes
  // fails with the bound's text and leaves the context overrun.
  base::Status ReceiveDescriptor(TypeId n);
  // True once the peer passed a bound; it stays so.
  bool overrun() const { return overrun_ != Overrun::kNone; }
  // The bound's failure. REQUIRES: overrun().
  base::Status OverrunStatus() const;
  // Drops the descriptors and readers of an overrun context: nothing reads with them again.
  // REQUIRES: no reader runs.
  void DropTables();
  // True once the context held much memory: many descriptor bytes, or whatever its owner noted.
  // Such memory may stay with the allocator after the context is gone.
  bool held_much() const { return held_much_; }
  void NoteHeldMuch() { held_much_ = true; }

  // The reader for a local type (exactly as the caller names it, references included) and a
  // received id, built on first use and kept for the life of the context. A failed build keeps
  // nothing, so the next value of the pair builds again and fails the same way.
  base::Status GetValueReader(const TypeInfo& type, TypeId id, const ValueReader** out) {
    for (const ValueReader* r : asked_) {
      if (r != nullptr && r->type == &type && r->id == id) {
        *out = r;
        return base::Status();
      }
    }
    return Lookup(&type, id, out);
  }
  // The reader that skips values of a received id, built and kept the same way.
  base::Status GetSkipReader(TypeId id, const SkipReader** out);

  // The type sequence in its mode for open values: takes in descriptors (each followed by a
  // byte count that is dropped when bytes remain after it), reading further messages when the
  // current one is exhausted, and gives the next value's type id.
  virtual asio::awaitable<base::Status> OpenValueTypeId(TypeId* id) = 0;

  // A received type in error texts: this process's text form of the id, else the name in the
  // received descriptor's first header, else "unknown type".
  std::string RenderReceived(TypeId id) const;

 private:
  struct ValueKey {
    const TypeInfo* type;
    TypeId id;
    friend bool operator==(const ValueKey&, const ValueKey&) = default;
  };
  struct ValueKeyHash {
    size_t operator()(const ValueKey& k) const {
      return std::hash<const void*>()(k.type) * 31 + static_cast<size_t>(k.id);
    }
  };
  // What a build adds to the tables; taken back when the outermost build fails.
  struct BuildLog {
    std::vector<ValueKey> value_keys;
    std::vector<TypeId> skip_reader_ids;
    std::vector<TypeId> skip_op_ids;
    size_t stored = 0;
  };
  class SkipBuilder;

  // The slot of (type, id), building its reader when the slot is new. Inside a build the slot
  // may still be empty: its reader is under construction further up.
  base::Status ValueSlot(const TypeInfo& type, TypeId id, ReaderSlot** out);
  base::Status BuildValueReader(const TypeInfo& type, TypeId id, ValueReader* r);
  base::Status BuildValueOp(const TypeInfo& type, TypeId id, std::string_view range_name,
                            const ValueOp** out);
  bool Compatible(const TypeInfo& local, TypeId id,
                  std::vector<std::pair<const TypeInfo*, TypeId>>* in_test) const;
  // The skip step for a received id, at skip depth 1.
  base::Status SkipStep(TypeId id, const SkipOp** out);
  // The SkipReader of a record id, its steps at skip depth 1.
  base::Status BuildRecordSkipReader(TypeId id, ReaderSlot* slot);
  // The received record of `id`: a predefined record, or the StructDef of a received one.
  const StructDescriptor* ReceivedRecord(TypeId id, bool* known) const;

  void BeginBuild();
  base::Status EndBuild(base::Status s);

  template <class T>
  T* New();
  ValueOp* NewValueOp();
  SkipOp* NewSkipOp(SkipOp::Code code);
  ValueReader* NewReader(const TypeInfo* type, TypeId id);
  ReaderSlot* NewSlot();

  // The descriptors and reader tables, made at the first descriptor or reader: a connection
  // that never sends a request holds none of them.
  struct Tables;
  // Tables shared by the connections that received the same descriptor bytes.
  struct Shared;
  // A reader this connection asked for at the top, by what it reads; `type` is null for a
  // SkipReader.
  struct Asked {
    const TypeInfo* type = nullptr;
    TypeId id = 0;
  };

  // The current tables, made when missing. REQUIRES: a shared set's lock is held when it is
  // the current one and readers are looked up or built.
  Tables& tables();
  const Tables* current() const;
  base::Status FindValueReader(const TypeInfo& type, TypeId id, const ValueReader** out);
  base::Status FindSkipReader(TypeId id, const SkipReader** out);
  // Finds or builds a top-level reader in the current tables, under the lock of shared ones.
  base::Status Lookup(const TypeInfo* type, TypeId id, const ValueReader** out);
  base::Status LookupIn(const TypeInfo* type, TypeId id, const ValueReader** out);
  void Remember(const ValueReader* reader);
  // Finds the readers asked for again, in the tables now current; a reader that cannot be had
  // stays listed by what it reads.
  void FindAskedAgain(std::array<Asked, 3> keys);
  // Copies the shared descriptors into tables of this connection's own, with the readers it
  // asked for rebuilt.
  void Unshare();
  void SettleOwn();
  // Which bound the peer passed.
  enum class Overrun : uint8_t { kNone, kTypes, kTypeBytes };
  // Fails with the bound's text, now and for good.
  base::Status Overran(Overrun bound);
  // The bytes of descriptor values received so far.
  size_t received_bytes() const;
  // Marks `reader` and everything it runs as able to suspend (kSuspendingEverywhere: private
  // tables).
  static void MarkSuspending(const ValueReader* reader);

  MessageCursor message_;
  std::unique_ptr<Tables> own_;       // this connection's tables, or null
  std::shared_ptr<Shared> shared_;    // the shared tables in use when own_ is null
  int build_nesting_ = 0;             // reader builds in progress, one inside the other
  bool private_ = false;              // the tables can never be shared: kept as they are
  bool suspending_ = false;           // every reader given out can suspend (kSuspendingEverywhere)
  Overrun overrun_ = Overrun::kNone;  // which bound the peer passed, for good
  bool held_much_ = false;
  // The readers asked for at the top: the first few here, in the current tables, also the
  // fast way to them; the rest, listed while the tables may be shared, in `more_asked_`.
  std::array<const ValueReader*, 3> asked_{};
  std::unique_ptr<std::vector<Asked>> more_asked_;
};

// Reading and skipping with a built reader, over ctx.message(). Each fails at once, at any depth,
// with the text of the first failure; a target that fails part way keeps what was read.
// The synchronous forms REQUIRE !reader.can_suspend.
base::Status ReadRecordValue(ReadContext& ctx, const ValueReader& r, void* record);
base::Status ReadSingleValue(ReadContext& ctx, const ValueReader& r, void* target);
base::Status SkipRecordValue(ReadContext& ctx, const SkipReader& r);
base::Status SkipSingleValue(ReadContext& ctx, const SkipReader& r);
asio::awaitable<base::Status> ReadRecordValueAsync(ReadContext& ctx, const ValueReader& r,
                                                   void* record);
asio::awaitable<base::Status> ReadSingleValueAsync(ReadContext& ctx, const ValueReader& r,
                                                   void* target);
asio::awaitable<base::Status> SkipRecordValueAsync(ReadContext& ctx, const SkipReader& r);
asio::awaitable<base::Status> SkipSingleValueAsync(ReadContext& ctx, const SkipReader& r);

}  // namespace stream

#endif  // STREAM_READERS_H_
