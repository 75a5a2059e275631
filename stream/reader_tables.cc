// ReadContext's tables: the descriptors received, the readers kept for the pairs asked for, what
// a build adds and takes back, and the sharing of tables between connections.
#include "chat/stream/reader_tables.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chat/stream/readers.h"

namespace stream {
namespace {

// Builds the reader of descriptors once for the process. It reads only predefined ids, so it
// is the same on every connection; running it uses nothing but the caller's current message.
class DescriptorReaderBuilder final : public ReadContext {
 public:
  asio::awaitable<base::Status> OpenValueTypeId(TypeId*) override { co_return ReaderOutOfOrder(); }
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

base::Status ReadContext::ReceiveDescriptor(TypeId n) {
  if (overrun()) return OverrunStatus();
  if (n < kFirstUserId || Received(n) != nullptr) {
    return base::Status::StreamError("duplicate type received");
  }
  if (received_count() >= kMaxReceivedTypes) return Overran(Overrun::kTypes);
  const ValueReader* r = SharedDescriptorReader();
  if (r == nullptr) return ReaderOutOfOrder();
  auto d = std::make_shared<TypeDescriptor>();
  const uint8_t* from = message_.position();
  // The descriptor records hold no open values, so this reader never needs another message.
  BASE_RETURN_IF_ERROR(ReadRecordValue(*this, *r, d.get()));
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
  return base::Status();
}

base::Status ReadContext::Overran(Overrun bound) {
  overrun_ = bound;
  held_much_ = true;  // the tables go at once, and what they held with them
  return OverrunStatus();
}

base::Status ReadContext::OverrunStatus() const {
  const std::string_view text =
      overrun_ == Overrun::kTypes ? kTooManyTypesText : kTypesTooLargeText;
  return base::Status::StreamError(text.substr(base::kStreamErrorPrefix.size()));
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

base::Status ReadContext::EndBuild(base::Status s) {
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

base::Status ReadContext::GetSkipReader(TypeId id, const SkipReader** out) {
  return Lookup(nullptr, id, out);
}

base::Status ReadContext::Lookup(const TypeInfo* type, TypeId id, const ValueReader** out) {
  for (const ValueReader* r : asked_) {
    if (r != nullptr && r->type == type && r->id == id) {
      *out = r;
      return base::Status();
    }
  }
  BASE_RETURN_IF_ERROR(LookupIn(type, id, out));
  if (suspending_) MarkSuspending(*out);
  Remember(*out);
  return base::Status();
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

base::Status ReadContext::LookupIn(const TypeInfo* type, TypeId id, const ValueReader** out) {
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

base::Status ReadContext::FindValueReader(const TypeInfo& type, TypeId id,
                                          const ValueReader** out) {
  ReaderSlot* slot;
  BASE_RETURN_IF_ERROR(ValueSlot(type, id, &slot));
  if (!slot->reader) return ReaderOutOfOrder();
  *out = slot->reader;
  return base::Status();
}

base::Status ReadContext::ValueSlot(const TypeInfo& type, TypeId id, ReaderSlot** out) {
  const ValueKey key{&type, id};
  Tables& t = tables();
  if (ReaderSlot* const* found = t.value_readers.Find(key)) {
    *out = *found;
    return base::Status();
  }
  if (build_nesting_ >= kMaxReaderNesting)
    return base::Status::Error(std::string(kTypeTooDeepText));
  BeginBuild();
  ReaderSlot* slot = NewSlot();
  t.value_readers.Insert(key, slot);
  t.log->value_keys.push_back(key);
  ValueReader* r = NewReader(&type, id);
  base::Status s = BuildValueReader(type, id, r);
  if (s.ok()) slot->reader = r;
  *out = slot;
  return EndBuild(std::move(s));
}

base::Status ReadContext::FindSkipReader(TypeId id, const SkipReader** out) {
  Tables& t = tables();
  if (ReaderSlot* const* found = t.skip_readers.Find(id)) {
    if (!(*found)->reader) return ReaderOutOfOrder();
    *out = (*found)->reader;
    return base::Status();
  }
  BeginBuild();
  ReaderSlot* slot = NewSlot();
  t.skip_readers.Insert(id, slot);
  t.log->skip_reader_ids.push_back(id);
  base::Status s;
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
  BASE_RETURN_IF_ERROR(EndBuild(std::move(s)));
  *out = slot->reader;
  return base::Status();
}

}  // namespace stream
