#include "stream/readers.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "stream/type_registry.h"

namespace stream {
namespace {

// The skip steps of the basic kinds; shared by every reader.
constexpr SkipOp kUnsignedSkip{.code = SkipOp::Code::kUnsigned, .built = true};
constexpr SkipOp kTwoUnsignedSkip{.code = SkipOp::Code::kTwoUnsigned, .built = true};
constexpr SkipOp kCountedSkip{.code = SkipOp::Code::kCounted, .built = true};
constexpr SkipOp kSelfEncodedSkip{.code = SkipOp::Code::kSelfEncoded, .built = true};
constexpr SkipOp kOpenValueSkip{
    .code = SkipOp::Code::kOpenValue, .can_suspend = true, .built = true};

// The predefined records: the descriptor records, as every decoder knows them.
struct Predefined {
  std::array<std::unique_ptr<StructDescriptor>, kFirstUserId> records;

  Predefined() {
    Add(kTypeDescriptorId, "TypeDescriptor",
        {{"ArrayDef", kArrayDescriptorId},
         {"SliceDef", kSliceDescriptorId},
         {"StructDef", kStructDescriptorId},
         {"MapDef", kMapDescriptorId},
         {"SelfEncodedDef", kOpaqueDescriptorId},
         {"BinaryFormDef", kOpaqueDescriptorId},
         {"TextFormDef", kOpaqueDescriptorId}});
    Add(kArrayDescriptorId, "ArrayDescriptor",
        {{"Header", kTypeHeaderId}, {"ElementId", kIntId}, {"Length", kIntId}});
    Add(kTypeHeaderId, "TypeHeader", {{"Name", kStringId}, {"Id", kIntId}});
    Add(kSliceDescriptorId, "SliceDescriptor", {{"Header", kTypeHeaderId}, {"ElementId", kIntId}});
    Add(kStructDescriptorId, "StructDescriptor",
        {{"Header", kTypeHeaderId}, {"Fields", kFieldDescriptorListId}});
    Add(kFieldDescriptorId, "FieldDescriptor", {{"Name", kStringId}, {"Id", kIntId}});
    Add(kMapDescriptorId, "MapDescriptor",
        {{"Header", kTypeHeaderId}, {"KeyId", kIntId}, {"ElementId", kIntId}});
    Add(kOpaqueDescriptorId, "OpaqueDescriptor", {{"Header", kTypeHeaderId}});
  }

  void Add(TypeId id, std::string name,
           std::initializer_list<std::pair<const char*, TypeId>> fields) {
    auto s = std::make_unique<StructDescriptor>();
    s->Header.Name = std::move(name);
    s->Header.Id = id;
    for (const auto& [n, t] : fields) s->Fields.push_back(FieldDescriptor{n, t});
    records[id] = std::move(s);
  }
};

const Predefined& Predefs() {
  static const Predefined p;
  return p;
}

bool IsPredefined(TypeId id) { return id > 0 && id <= kOpaqueDescriptorId; }

// The text form of an id in this process, or "<nil>".
std::string TextOrNil(TypeId id) { return TypeRegistry::Global().TextOf(id).value_or("<nil>"); }

// The local kinds that a received number can overflow.
bool CanBeOutOfRange(Kind kind) {
  switch (kind) {
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kFloat32:
    case Kind::kComplex64:
      return true;
    default:
      return false;
  }
}

bool CanSuspend(const SkipOp* op) { return !op->built || op->can_suspend; }

}  // namespace

// ---- The context: descriptors and reader tables ----

namespace {

// A table of the few entries one connection has: a flat scan while small, a hash table once it
// has many (a peer may describe any number of types).
template <class K, class V, class Hash = std::hash<K>>
class SmallMap {
 public:
  V* Find(const K& k) {
    if (big_) {
      auto it = big_->find(k);
      return it == big_->end() ? nullptr : &it->second;
    }
    for (auto& [key, v] : flat_) {
      if (key == k) return &v;
    }
    return nullptr;
  }
  const V* Find(const K& k) const { return const_cast<SmallMap*>(this)->Find(k); }

  // REQUIRES: `k` is absent.
  void Insert(const K& k, V v) {
    if (big_) {
      big_->emplace(k, std::move(v));
      return;
    }
    if (flat_.size() < kFlatMax) {
      if (flat_.empty()) flat_.reserve(4);
      flat_.emplace_back(k, std::move(v));
      return;
    }
    big_ = std::make_unique<std::unordered_map<K, V, Hash>>();
    for (auto& [key, value] : flat_) big_->emplace(key, std::move(value));
    std::vector<std::pair<K, V>>().swap(flat_);
    big_->emplace(k, std::move(v));
  }

  void Erase(const K& k) {
    if (big_) {
      big_->erase(k);
      return;
    }
    for (auto it = flat_.begin(); it != flat_.end(); ++it) {
      if (it->first == k) {
        *it = std::move(flat_.back());
        flat_.pop_back();
        return;
      }
    }
  }

  size_t size() const { return big_ ? big_->size() : flat_.size(); }

  template <class F>
  void ForEach(F&& f) const {
    if (big_) {
      for (const auto& [k, v] : *big_) f(k, v);
    } else {
      for (const auto& [k, v] : flat_) f(k, v);
    }
  }

 private:
  static constexpr size_t kFlatMax = 16;
  std::vector<std::pair<K, V>> flat_;
  std::unique_ptr<std::unordered_map<K, V, Hash>> big_;
};

}  // namespace

struct ReadContext::Tables {
  // Immutable once received, so that tables copied from shared ones can hold the same.
  SmallMap<TypeId, std::shared_ptr<const TypeDescriptor>> received;
  SmallMap<ValueKey, ReaderSlot*, ValueKeyHash> value_readers;
  SmallMap<TypeId, ReaderSlot*> skip_readers;
  // Skip steps of received ids, kept like the readers so that each id's step is built once.
  SmallMap<TypeId, SkipOp*> skip_ops;
  // Everything the tables point to (ops, readers, slots), one allocation each: a connection has
  // a handful, and a build that fails is taken back by cutting this to its earlier size.
  std::vector<std::unique_ptr<void, void (*)(void*)>> store;
  std::unique_ptr<BuildLog> log;  // only while a build is in progress
  // The descriptors received, in order, each as its id, its byte count and its bytes: the key
  // of shared tables. Not kept by tables that can never be shared.
  std::string key;
  // The shared tables these were copied from, kept until the value being read ends: a reader
  // running from them may be waiting for the message that brought a new descriptor.
  std::shared_ptr<Shared> base;
  // The bytes of the descriptor values received; the same for every connection sharing them.
  size_t received_bytes = 0;
};

struct ReadContext::Shared {
  std::mutex mu;  // held while readers are looked up or built; the descriptors never change
  std::unique_ptr<Tables> tables;
};

namespace {

// Builds the reader of descriptors once for the process. It reads only predefined ids, so it
// is the same on every connection; running it uses nothing but the caller's current message.
class DescriptorReaderBuilder final : public ReadContext {
 public:
  asio::awaitable<Status> OpenValueTypeId(TypeId*) override { co_return ReaderOutOfOrder(); }
};

const ValueReader* SharedDescriptorReader() {
  // Never destroyed: connections still open at exit may be reading with it.
  static DescriptorReaderBuilder* const builder = new DescriptorReaderBuilder;
  static const ValueReader* const reader = [] {
    const ValueReader* r = nullptr;
    if (!builder->GetValueReader(TypeDescriptor::StreamType(), kTypeDescriptorId, &r).ok()) {
      r = nullptr;
    }
    return r;
  }();
  return reader;
}

}  // namespace

ReadContext::ReadContext(ReaderRunner runner)
    : private_(runner == ReaderRunner::kSuspendingEverywhere),
      suspending_(runner == ReaderRunner::kSuspendingEverywhere) {}
ReadContext::~ReadContext() = default;

namespace {

// Tables are shared only for descriptor sets this small: copying, keying and checking them stays
// cheap, and no chain of reader builds inside them can come near a nesting limit.
constexpr size_t kMaxSharedDescriptors = 64;
// Descriptors of this many bytes (some hundreds of them) are much memory to have held.
constexpr size_t kMuchTypeBytes = 16 * 1024;
constexpr size_t kMaxSharedKeyBytes = 16 * 1024;

// The ids a descriptor refers to.
template <class F>
void ForEachReference(const TypeDescriptor& d, F&& f) {
  if (d.StructDef) {
    for (const FieldDescriptor& field : d.StructDef->Fields) f(field.Id);
  }
  if (d.SliceDef) f(d.SliceDef->ElementId);
  if (d.ArrayDef) f(d.ArrayDef->ElementId);
  if (d.MapDef) {
    f(d.MapDef->KeyId);
    f(d.MapDef->ElementId);
  }
}

}  // namespace

ReadContext::Tables& ReadContext::tables() {
  if (own_) return *own_;
  if (shared_) return *shared_->tables;
  own_ = std::make_unique<Tables>();
  return *own_;
}

const ReadContext::Tables* ReadContext::current() const {
  if (own_) return own_.get();
  return shared_ ? shared_->tables.get() : nullptr;
}

size_t ReadContext::received_count() const {
  const Tables* t = current();
  return t ? t->received.size() : 0;
}

const TypeDescriptor* ReadContext::Received(TypeId id) const {
  const Tables* t = current();
  if (!t) return nullptr;
  const std::shared_ptr<const TypeDescriptor>* d = t->received.Find(id);
  return d ? d->get() : nullptr;
}

Status ReadContext::ReceiveDescriptor(TypeId n) {
  if (overrun()) return OverrunStatus();
  if (n < kFirstUserId || Received(n) != nullptr) {
    return Status::StreamError("duplicate type received");
  }
  if (received_count() >= kMaxReceivedTypes) return Overran(Overrun::kTypes);
  const ValueReader* r = SharedDescriptorReader();
  if (r == nullptr) return ReaderOutOfOrder();
  auto d = std::make_shared<TypeDescriptor>();
  const uint8_t* from = message_.position();
  // The descriptor records hold no open values, so this reader never needs another message.
  STREAM_RETURN_IF_ERROR(ReadRecordValue(*this, *r, d.get()));
  const auto size = static_cast<size_t>(message_.position() - from);
  if (size > kMaxReceivedTypeBytes - received_bytes()) return Overran(Overrun::kTypeBytes);
  if (!own_ && shared_) Unshare();
  Tables& t = tables();
  t.received.Insert(n, std::move(d));
  t.received_bytes += size;
  if (t.received_bytes >= kMuchTypeBytes) held_much_ = true;
  if (!private_ && (t.received.size() > kMaxSharedDescriptors ||
                    t.key.size() + 12 + size > kMaxSharedKeyBytes)) {
    // Too many to be shared, ever: the key would only grow.
    private_ = true;
    std::string().swap(t.key);
    more_asked_.reset();
  }
  if (!private_) {
    const auto id = static_cast<uint32_t>(n);
    const auto size64 = static_cast<uint64_t>(size);
    t.key.append(reinterpret_cast<const char*>(&id), sizeof id);
    t.key.append(reinterpret_cast<const char*>(&size64), sizeof size64);
    t.key.append(reinterpret_cast<const char*>(from), static_cast<size_t>(size));
  }
  return Status();
}

Status ReadContext::Overran(Overrun bound) {
  overrun_ = bound;
  held_much_ = true;  // the tables go at once, and what they held with them
  return OverrunStatus();
}

Status ReadContext::OverrunStatus() const {
  const std::string_view text =
      overrun_ == Overrun::kTypes ? kTooManyTypesText : kTypesTooLargeText;
  return Status::StreamError(text.substr(kStreamErrorPrefix.size()));
}

size_t ReadContext::received_bytes() const {
  const Tables* t = current();
  return t ? t->received_bytes : 0;
}

void ReadContext::DropTables() {
  own_.reset();
  shared_.reset();
  asked_ = {};
  more_asked_.reset();
}

void ReadContext::Unshare() {
  auto own = std::make_unique<Tables>();
  const Tables& from = *shared_->tables;
  from.received.ForEach([&](TypeId id, const std::shared_ptr<const TypeDescriptor>& d) {
    own->received.Insert(id, d);
  });
  own->key = from.key;
  own->received_bytes = from.received_bytes;
  own->base = std::move(shared_);
  own_ = std::move(own);
  // The readers this connection asked for are built again in its own tables, as it would have
  // kept them. They were built without the descriptor now arriving, and refer to none of it.
  std::array<Asked, 3> keys;
  for (size_t i = 0; i < asked_.size(); ++i) {
    if (asked_[i] != nullptr) keys[i] = Asked{asked_[i]->type, asked_[i]->id};
  }
  FindAskedAgain(keys);
  if (more_asked_) {
    for (const Asked& a : *more_asked_) {
      const ValueReader* r;
      (void)LookupIn(a.type, a.id, &r);
    }
  }
}

void ReadContext::FindAskedAgain(std::array<Asked, 3> keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    asked_[i] = nullptr;
    if (keys[i].type == nullptr && keys[i].id == 0) continue;
    const ValueReader* r;
    if (LookupIn(keys[i].type, keys[i].id, &r).ok()) {
      asked_[i] = r;
    } else if (!private_) {
      // Not expected: the same descriptors give the same readers. Kept listed all the same.
      if (!more_asked_) more_asked_ = std::make_unique<std::vector<Asked>>();
      more_asked_->push_back(keys[i]);
    }
  }
}

void ReadContext::SettleOwn() {
  own_->base.reset();
  if (private_) return;
  Tables& t = *own_;
  // Shared only when few, within bounds, and free of cycles among the received ids.
  bool shareable = t.received.size() <= kMaxSharedDescriptors && t.key.size() <= kMaxSharedKeyBytes;
  if (shareable) {
    // 0: not seen, 1: on the path, 2: done.
    std::vector<std::pair<TypeId, uint8_t>> state;
    t.received.ForEach([&](TypeId id, const auto&) { state.emplace_back(id, 0); });
    auto state_of = [&](TypeId id) -> uint8_t* {
      for (auto& [k, v] : state) {
        if (k == id) return &v;
      }
      return nullptr;
    };
    std::vector<std::pair<TypeId, std::vector<TypeId>>> stack;
    for (size_t i = 0; shareable && i < state.size(); ++i) {
      if (state[i].second != 0) continue;
      auto visit = [&](TypeId id) {
        *state_of(id) = 1;
        std::vector<TypeId> next;
        ForEachReference(*t.received.Find(id)->get(), [&](TypeId r) {
          if (state_of(r) != nullptr) next.push_back(r);
        });
        stack.emplace_back(id, std::move(next));
      };
      visit(state[i].first);
      while (shareable && !stack.empty()) {
        auto& [id, next] = stack.back();
        if (next.empty()) {
          *state_of(id) = 2;
          stack.pop_back();
          continue;
        }
        const TypeId r = next.back();
        next.pop_back();
        const uint8_t s = *state_of(r);
        if (s == 1) shareable = false;  // a cycle
        if (s == 0) visit(r);
      }
    }
  }
  if (!shareable) {
    private_ = true;
    std::string().swap(t.key);
    more_asked_.reset();
    return;
  }

  struct Interned {
    std::mutex mu;
    // Keyed by each set's own key bytes; an entry whose set has ended is replaced or erased.
    std::unordered_map<std::string_view, std::weak_ptr<Shared>> sets;
  };
  // Never destroyed: connections may end during process exit.
  static Interned* const interned = new Interned;

  std::unique_lock lock(interned->mu);
  if (auto it = interned->sets.find(t.key); it != interned->sets.end()) {
    if (std::shared_ptr<Shared> found = it->second.lock()) {
      std::array<Asked, 3> keys;
      for (size_t i = 0; i < asked_.size(); ++i) {
        if (asked_[i] != nullptr) keys[i] = Asked{asked_[i]->type, asked_[i]->id};
      }
      shared_ = std::move(found);
      own_.reset();
      lock.unlock();
      // Found again in the shared tables (built there if missing), so that what each reads
      // stays known.
      FindAskedAgain(keys);
      return;
    }
    interned->sets.erase(it);
  }
  // These tables become the shared ones, readers included: the readers asked for stay where
  // they are.
  auto* set = new Shared;
  set->tables = std::move(own_);
  shared_ = std::shared_ptr<Shared>(set, [](Shared* s) {
    {
      std::lock_guard lock(interned->mu);
      auto it = interned->sets.find(s->tables->key);
      if (it != interned->sets.end() && it->second.expired()) interned->sets.erase(it);
    }
    delete s;
  });
  interned->sets.emplace(set->tables->key, shared_);
}

std::string ReadContext::RenderReceived(TypeId id) const {
  if (std::optional<std::string> t = TypeRegistry::Global().TextOf(id)) return *t;
  if (const TypeDescriptor* d = Received(id)) {
    if (const TypeHeader* h = d->FirstHeader()) return h->Name;
  }
  return "unknown type";
}

const StructDescriptor* ReadContext::ReceivedRecord(TypeId id, bool* known) const {
  if (IsPredefined(id)) {
    *known = true;
    return Predefs().records[id].get();
  }
  const TypeDescriptor* d = id >= kFirstUserId ? Received(id) : nullptr;
  *known = d != nullptr;
  return d ? d->StructDef.get() : nullptr;
}

template <class T>
T* ReadContext::New() {
  auto owned = std::make_unique<T>();
  T* p = owned.get();
  tables().store.emplace_back(owned.release(), [](void* q) { delete static_cast<T*>(q); });
  return p;
}

ValueOp* ReadContext::NewValueOp() { return New<ValueOp>(); }

SkipOp* ReadContext::NewSkipOp(SkipOp::Code code) {
  SkipOp* op = New<SkipOp>();
  op->code = code;
  return op;
}

ValueReader* ReadContext::NewReader(const TypeInfo* type, TypeId id) {
  ValueReader* r = New<ValueReader>();
  r->type = type;
  r->id = id;
  return r;
}
ReaderSlot* ReadContext::NewSlot() { return New<ReaderSlot>(); }

void ReadContext::BeginBuild() {
  if (build_nesting_++ > 0) return;
  Tables& t = tables();
  t.log = std::make_unique<BuildLog>();
  t.log->stored = t.store.size();
}

Status ReadContext::EndBuild(Status s) {
  if (--build_nesting_ > 0) return s;
  Tables& t = tables();
  if (!s.ok()) {
    // Take back everything this build added: readers built inside it may refer to the slot
    // that failed, and nothing of a failed build is kept.
    const BuildLog& log = *t.log;
    for (const ValueKey& k : log.value_keys) t.value_readers.Erase(k);
    for (TypeId id : log.skip_reader_ids) t.skip_readers.Erase(id);
    for (TypeId id : log.skip_op_ids) t.skip_ops.Erase(id);
    t.store.erase(t.store.begin() + static_cast<ptrdiff_t>(log.stored), t.store.end());
  }
  t.log.reset();
  return s;
}

Status ReadContext::GetSkipReader(TypeId id, const SkipReader** out) {
  return Lookup(nullptr, id, out);
}

Status ReadContext::Lookup(const TypeInfo* type, TypeId id, const ValueReader** out) {
  for (const ValueReader* r : asked_) {
    if (r != nullptr && r->type == type && r->id == id) {
      *out = r;
      return Status();
    }
  }
  STREAM_RETURN_IF_ERROR(LookupIn(type, id, out));
  if (suspending_) MarkSuspending(*out);
  Remember(*out);
  return Status();
}

void ReadContext::MarkSuspending(const ValueReader* reader) {
  // Everything here was made by this context's own tables, never shared, and so is writable;
  // the constant steps of the basic kinds are leaves, which run alike either way, and are left.
  std::unordered_set<const void*> seen{reader};
  std::vector<const ValueReader*> readers{reader};
  std::vector<const ValueOp*> values;
  std::vector<const SkipOp*> skips;
  const auto add = [&seen](auto& list, auto* p) {
    if (p != nullptr && seen.insert(p).second) list.push_back(p);
  };
  while (!readers.empty() || !values.empty() || !skips.empty()) {
    if (!readers.empty()) {
      auto* r = const_cast<ValueReader*>(readers.back());
      readers.pop_back();
      r->can_suspend = true;
      for (FieldStep& step : r->steps) {
        step.can_suspend = true;
        add(values, step.value);
        add(skips, step.skip);
      }
    } else if (!values.empty()) {
      auto* op = const_cast<ValueOp*>(values.back());
      values.pop_back();
      op->can_suspend = true;
      add(values, op->elem);
      add(values, op->key);
      add(skips, op->skip);
      if (op->record) add(readers, op->record->reader);
    } else {
      const SkipOp* op = skips.back();
      skips.pop_back();
      switch (op->code) {
        case SkipOp::Code::kArray:
        case SkipOp::Code::kSlice:
        case SkipOp::Code::kMap:
        case SkipOp::Code::kRecord:
          const_cast<SkipOp*>(op)->can_suspend = true;
          add(skips, op->elem);
          add(skips, op->key);
          if (op->record) add(readers, op->record->reader);
          break;
        default:
          break;
      }
    }
  }
}

Status ReadContext::LookupIn(const TypeInfo* type, TypeId id, const ValueReader** out) {
  std::unique_lock<std::mutex> lock;
  if (!own_ && shared_) lock = std::unique_lock(shared_->mu);
  return type ? FindValueReader(*type, id, out) : FindSkipReader(id, out);
}

void ReadContext::Remember(const ValueReader* reader) {
  for (const ValueReader*& r : asked_) {
    if (r == nullptr) {
      r = reader;
      return;
    }
  }
  // Tables that can never be shared are never rebuilt: the rest need not be listed.
  if (private_) return;
  if (!more_asked_) more_asked_ = std::make_unique<std::vector<Asked>>();
  for (const Asked& a : *more_asked_) {
    if (a.type == reader->type && a.id == reader->id) return;
  }
  more_asked_->push_back(Asked{reader->type, reader->id});
}

Status ReadContext::FindValueReader(const TypeInfo& type, TypeId id, const ValueReader** out) {
  ReaderSlot* slot;
  STREAM_RETURN_IF_ERROR(ValueSlot(type, id, &slot));
  if (!slot->reader) return ReaderOutOfOrder();
  *out = slot->reader;
  return Status();
}

Status ReadContext::ValueSlot(const TypeInfo& type, TypeId id, ReaderSlot** out) {
  const ValueKey key{&type, id};
  Tables& t = tables();
  if (ReaderSlot* const* found = t.value_readers.Find(key)) {
    *out = *found;
    return Status();
  }
  if (build_nesting_ >= kMaxValueDepth) return Status::Error(std::string(kTypeTooDeepText));
  BeginBuild();
  ReaderSlot* slot = NewSlot();
  t.value_readers.Insert(key, slot);
  t.log->value_keys.push_back(key);
  ValueReader* r = NewReader(&type, id);
  Status s = BuildValueReader(type, id, r);
  if (s.ok()) slot->reader = r;
  *out = slot;
  return EndBuild(std::move(s));
}

Status ReadContext::FindSkipReader(TypeId id, const SkipReader** out) {
  Tables& t = tables();
  if (ReaderSlot* const* found = t.skip_readers.Find(id)) {
    if (!(*found)->reader) return ReaderOutOfOrder();
    *out = (*found)->reader;
    return Status();
  }
  BeginBuild();
  ReaderSlot* slot = NewSlot();
  t.skip_readers.Insert(id, slot);
  t.log->skip_reader_ids.push_back(id);
  Status s;
  const TypeDescriptor* d = Received(id);
  if (d && d->StructDef) {
    s = BuildRecordSkipReader(id, slot);
  } else {
    const SkipOp* op;
    s = SkipStep(id, &op);
    if (s.ok()) {
      ValueReader* r = NewReader(nullptr, id);
      r->steps.push_back(FieldStep{.skip = op, .can_suspend = CanSuspend(op)});
      r->can_suspend = CanSuspend(op);
      slot->reader = r;
    }
  }
  STREAM_RETURN_IF_ERROR(EndBuild(std::move(s)));
  *out = slot->reader;
  return Status();
}

bool ReadContext::Compatible(const TypeInfo& local, TypeId id,
                             std::vector<std::pair<const TypeInfo*, TypeId>>* in_test) const {
  const TypeInfo* t = &Base(local);
  // A recursive type met again further down: only the id it was first paired with.
  for (const auto& [lt, lid] : *in_test) {
    if (lt == t) return lid == id;
  }
  in_test->emplace_back(t, id);
  struct Pop {
    std::vector<std::pair<const TypeInfo*, TypeId>>* v;
    ~Pop() { v->pop_back(); }
  } pop{in_test};

  const TypeDescriptor* d = Received(id);
  // Self-encoding must agree both ways, member by member, and then decides alone.
  const SelfEncoding way = t->kind == Kind::kSelfEncoded ? t->self_encoding : SelfEncoding::kNone;
  if ((way == SelfEncoding::kStream) != (d && d->SelfEncodedDef) ||
      (way == SelfEncoding::kBinary) != (d && d->BinaryFormDef) ||
      (way == SelfEncoding::kText) != (d && d->TextFormDef)) {
    return false;
  }
  if (way != SelfEncoding::kNone) return true;

  switch (t->kind) {
    case Kind::kBool:
      return id == kBoolId;
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return id == kIntId;
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return id == kUintId;
    case Kind::kFloat32:
    case Kind::kFloat64:
      return id == kFloatId;
    case Kind::kComplex64:
    case Kind::kComplex128:
      return id == kComplexId;
    case Kind::kString:
      return id == kStringId;
    case Kind::kBytes:
      return id == kBytesId;
    case Kind::kOpenValue:
      return id == kOpenValueId;
    case Kind::kArray:
      return d && d->ArrayDef && d->ArrayDef->Length == t->length &&
             Compatible(t->Elem(), d->ArrayDef->ElementId, in_test);
    case Kind::kList:
      if (id == kFieldDescriptorListId) return Compatible(t->Elem(), kFieldDescriptorId, in_test);
      return d && d->SliceDef && Compatible(t->Elem(), d->SliceDef->ElementId, in_test);
    case Kind::kMap:
      return d && d->MapDef && Compatible(t->Key(), d->MapDef->KeyId, in_test) &&
             Compatible(t->Elem(), d->MapDef->ElementId, in_test);
    case Kind::kRecord:
      return true;  // matched field by field when its reader is built
    default:
      return false;
  }
}

Status ReadContext::BuildValueReader(const TypeInfo& type, TypeId id, ValueReader* r) {
  const TypeInfo& base = Base(type);
  std::vector<std::pair<const TypeInfo*, TypeId>> in_test;
  if (base.kind != Kind::kRecord) {
    if (!Compatible(base, id, &in_test)) {
      const std::string received = RenderReceived(id);
      if (base.kind == Kind::kOpenValue && id != kOpenValueId) {
        return Status::StreamError("local interface type " + type.name +
                                   " can only be decoded from remote interface type; received "
                                   "concrete type " +
                                   received);
      }
      return Status::StreamError("decoding into local type " + type.name +
                                 ", received remote type " + received);
    }
    const ValueOp* op;
    STREAM_RETURN_IF_ERROR(BuildValueOp(base, id, type.name, &op));
    r->steps.push_back(FieldStep{.value = op, .can_suspend = op->can_suspend});
    r->filling = 1;
    r->can_suspend = op->can_suspend;
    return Status();
  }

  bool known;
  const StructDescriptor* rec = ReceivedRecord(id, &known);
  if (!known) return Status::StreamError("unknown type id or corrupted data");
  if (!rec) {
    return Status::StreamError("type mismatch in decoder: want struct type " + base.name +
                               "; got non-struct");
  }
  r->steps.reserve(rec->Fields.size());
  for (const FieldDescriptor& f : rec->Fields) {
    if (f.Name.empty()) {
      return Status::StreamError("empty name for remote field of type " + rec->Header.Name);
    }
    const FieldInfo* local = nullptr;
    if (IsExported(f.Name)) {
      for (const FieldInfo& lf : base.fields) {
        if (lf.name == f.Name) {
          local = &lf;
          break;
        }
      }
    }
    FieldStep step;
    if (!local) {
      STREAM_RETURN_IF_ERROR(SkipStep(f.Id, &step.skip));
      step.can_suspend = CanSuspend(step.skip);
    } else {
      const TypeInfo& ft = local->type();
      in_test.clear();
      if (!Compatible(ft, f.Id, &in_test)) {
        return Status::StreamError("wrong type (" + ft.name + ") for received field " +
                                   rec->Header.Name + "." + f.Name);
      }
      STREAM_RETURN_IF_ERROR(BuildValueOp(ft, f.Id, f.Name, &step.value));
      step.field = local->access;
      step.can_suspend = step.value->can_suspend;
      ++r->filling;
    }
    r->can_suspend = r->can_suspend || step.can_suspend;
    r->steps.push_back(step);
  }
  return Status();
}

Status ReadContext::BuildValueOp(const TypeInfo& type, TypeId id, std::string_view range_name,
                                 const ValueOp** out) {
  ValueOp* op = NewValueOp();
  op->kind = type.kind;
  op->type = &type;
  *out = op;
  if (IsLeafKind(type.kind)) {
    // Only the narrower numbers can be out of range; the others keep no text.
    if (CanBeOutOfRange(type.kind))
      op->range_text = std::make_unique<const std::string>(OutOfRangeText(range_name));
    return Status();
  }
  const TypeDescriptor* d = Received(id);
  switch (type.kind) {
    case Kind::kOpenValue:
      STREAM_RETURN_IF_ERROR(SkipStep(kOpenValueId, &op->skip));
      op->can_suspend = true;
      return Status();
    case Kind::kSelfEncoded:
      return Status();
    case Kind::kPointer:
      STREAM_RETURN_IF_ERROR(BuildValueOp(type.Elem(), id, range_name, &op->elem));
      op->can_suspend = op->elem->can_suspend;
      return Status();
    case Kind::kRecord: {
      ReaderSlot* slot;
      STREAM_RETURN_IF_ERROR(ValueSlot(type, id, &slot));
      op->record = slot;
      // A reader still under construction is taken as one that can suspend.
      op->can_suspend = !slot->reader || slot->reader->can_suspend;
      return Status();
    }
    default:
      break;
  }
  // Lists, arrays and maps: the compatibility test has checked the received layout.
  const std::string elem_name = "element of " + std::string(range_name);
  switch (type.kind) {
    case Kind::kList: {
      TypeId elem_id;
      if (id == kFieldDescriptorListId) {
        elem_id = kFieldDescriptorId;
      } else if (d && d->SliceDef) {
        elem_id = d->SliceDef->ElementId;
      } else {
        return ReaderOutOfOrder();
      }
      STREAM_RETURN_IF_ERROR(BuildValueOp(type.Elem(), elem_id, elem_name, &op->elem));
      op->can_suspend = op->elem->can_suspend;
      return Status();
    }
    case Kind::kArray:
      if (!d || !d->ArrayDef) return ReaderOutOfOrder();
      STREAM_RETURN_IF_ERROR(
          BuildValueOp(type.Elem(), d->ArrayDef->ElementId, elem_name, &op->elem));
      op->can_suspend = op->elem->can_suspend;
      return Status();
    case Kind::kMap:
      if (!d || !d->MapDef) return ReaderOutOfOrder();
      STREAM_RETURN_IF_ERROR(BuildValueOp(type.Key(), d->MapDef->KeyId, range_name, &op->key));
      STREAM_RETURN_IF_ERROR(
          BuildValueOp(type.Elem(), d->MapDef->ElementId, range_name, &op->elem));
      op->can_suspend = op->key->can_suspend || op->elem->can_suspend;
      return Status();
    default:
      return ReaderOutOfOrder();
  }
}

// Builds skip steps with an explicit stack instead of recursion: a peer may describe a chain of
// 10,000 nested types, and each level costs a small frame here rather than a native one.
class ReadContext::SkipBuilder {
 public:
  // `base` is the skip depth of the enclosing build: the first step is built at base + 1.
  SkipBuilder(ReadContext& c, int base) : c_(c), base_(base) {}

  Status Step(TypeId id, const SkipOp** out) {
    const SkipOp* ready;
    STREAM_RETURN_IF_ERROR(Visit(id, &ready));
    return Drain(ready, out);
  }

  // The steps of a record's SkipReader into `slot`.
  Status Record(TypeId id, ReaderSlot* slot) {
    const TypeDescriptor* d = c_.Received(id);
    ValueReader* r = c_.NewReader(nullptr, id);
    r->steps.resize(d->StructDef->Fields.size());
    stack_.push_back(Frame{nullptr, r, slot, d, 0, r->steps.size()});
    const SkipOp* ignored;
    return Drain(nullptr, &ignored);
  }

 private:
  // A step under construction and its children still to build.
  struct Frame {
    SkipOp* op;           // null for the reader of Record()
    ValueReader* reader;  // records
    ReaderSlot* slot;     // records
    const TypeDescriptor* desc;
    size_t next;
    size_t count;
  };

  // Gives the step for `id` when it needs no children built (or exists already), else pushes
  // its frame and gives null.
  Status Visit(TypeId id, const SkipOp** ready) {
    *ready = nullptr;
    if (base_ + static_cast<int>(stack_.size()) + 1 > kMaxSkipDepth) {
      return Status::Error("invalid nesting depth");
    }
    if (SkipOp* const* found = c_.tables().skip_ops.Find(id)) {
      *ready = *found;  // built, or under construction further up
      return Status();
    }
    switch (id) {
      case kBoolId:
      case kIntId:
      case kUintId:
      case kFloatId:
        *ready = &kUnsignedSkip;
        return Status();
      case kBytesId:
      case kStringId:
        *ready = &kCountedSkip;
        return Status();
      case kComplexId:
        *ready = &kTwoUnsignedSkip;
        return Status();
      case kOpenValueId:
        *ready = &kOpenValueSkip;
        return Status();
      default:
        break;
    }
    const TypeDescriptor* d = c_.Received(id);
    if (!d) return Status::StreamError("bad data: undefined type " + TextOrNil(id));
    if (d->ArrayDef) {
      SkipOp* op = Remember(id, SkipOp::Code::kArray);
      op->length = d->ArrayDef->Length;
      stack_.push_back(Frame{op, nullptr, nullptr, d, 0, 1});
    } else if (d->MapDef) {
      stack_.push_back(Frame{Remember(id, SkipOp::Code::kMap), nullptr, nullptr, d, 0, 2});
    } else if (d->SliceDef) {
      stack_.push_back(Frame{Remember(id, SkipOp::Code::kSlice), nullptr, nullptr, d, 0, 1});
    } else if (d->StructDef) {
      SkipOp* op = Remember(id, SkipOp::Code::kRecord);
      if (ReaderSlot* const* found = c_.tables().skip_readers.Find(id)) {
        op->record = *found;
        op->built = true;
        op->can_suspend = !(*found)->reader || (*found)->reader->can_suspend;
        *ready = op;
        return Status();
      }
      ReaderSlot* slot = c_.NewSlot();
      c_.tables().skip_readers.Insert(id, slot);
      c_.tables().log->skip_reader_ids.push_back(id);
      op->record = slot;
      ValueReader* r = c_.NewReader(nullptr, id);
      r->steps.resize(d->StructDef->Fields.size());
      stack_.push_back(Frame{op, r, slot, d, 0, r->steps.size()});
    } else if (d->SelfEncodedDef || d->BinaryFormDef || d->TextFormDef) {
      *ready = &kSelfEncodedSkip;
    } else {
      return Status::StreamError("bad data: ignore can't handle type " + TextOrNil(id));
    }
    return Status();
  }

  SkipOp* Remember(TypeId id, SkipOp::Code code) {
    SkipOp* op = c_.NewSkipOp(code);
    c_.tables().skip_ops.Insert(id, op);
    c_.tables().log->skip_op_ids.push_back(id);
    return op;
  }

  // Builds children until the stack is empty; *out is the step finished last.
  Status Drain(const SkipOp* ready, const SkipOp** out) {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (ready) {
        Attach(f, f.next - 1, ready);
        ready = nullptr;
      }
      if (f.next == f.count) {
        ready = Finish(f);
        stack_.pop_back();
        continue;
      }
      const size_t i = f.next++;
      TypeId child;
      if (f.reader) {
        const StructDescriptor& s = *f.desc->StructDef;
        if (s.Fields[i].Name.empty()) {
          return Status::StreamError("empty name for remote field of type " + s.Header.Name);
        }
        child = s.Fields[i].Id;
      } else if (f.desc->ArrayDef) {
        child = f.desc->ArrayDef->ElementId;
      } else if (f.desc->MapDef) {
        child = i == 0 ? f.desc->MapDef->KeyId : f.desc->MapDef->ElementId;
      } else {
        child = f.desc->SliceDef->ElementId;
      }
      STREAM_RETURN_IF_ERROR(Visit(child, &ready));  // may push: f is not used after this
    }
    *out = ready;
    return Status();
  }

  static void Attach(Frame& f, size_t i, const SkipOp* child) {
    if (f.reader) {
      f.reader->steps[i] = FieldStep{.skip = child, .can_suspend = CanSuspend(child)};
    } else if (f.op->code == SkipOp::Code::kMap && i == 0) {
      f.op->key = child;
    } else {
      f.op->elem = child;
    }
  }

  static const SkipOp* Finish(Frame& f) {
    if (f.reader) {
      for (const FieldStep& s : f.reader->steps) {
        f.reader->can_suspend = f.reader->can_suspend || s.can_suspend;
      }
      f.slot->reader = f.reader;
      if (f.op) f.op->can_suspend = f.reader->can_suspend;
    } else {
      f.op->can_suspend =
          (f.op->elem && CanSuspend(f.op->elem)) || (f.op->key && CanSuspend(f.op->key));
    }
    if (f.op) f.op->built = true;
    return f.op;
  }

  ReadContext& c_;
  const int base_;
  std::vector<Frame> stack_;
};

Status ReadContext::SkipStep(TypeId id, const SkipOp** out) {
  return SkipBuilder(*this, 0).Step(id, out);
}

Status ReadContext::BuildRecordSkipReader(TypeId id, ReaderSlot* slot) {
  // A record's SkipReader is not itself a skip step: its fields are built at depth 1.
  return SkipBuilder(*this, -1).Record(id, slot);
}

}  // namespace stream
