#include "chat/stream/type_registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace stream {

struct TypeRegistry::Snapshot {
  std::unordered_map<const TypeInfo*, const Entry*> by_type;
  std::vector<const Entry*> by_id;  // indexed by id; null where no type holds the id
};

namespace {

// Which name a type receives when it is first described: its own (the declared name, empty
// for an unnamed type), the printed form when it is unnamed and first met as a record field's
// type, or always the empty name as the element of a fixed array or the key or element of a
// map.
enum class NameRule { kOwn, kField, kEmpty };

std::string NameFor(const TypeInfo& t, NameRule rule) {
  switch (rule) {
    case NameRule::kOwn:
      return t.plain_name;
    case NameRule::kField:
      return t.plain_name.empty() ? t.name : t.plain_name;
    case NameRule::kEmpty:
      break;
  }
  return std::string();
}

}  // namespace

// One round of numbering, under the registry's lock: works on a copy of the current snapshot
// and hands nothing out until Commit, so a refused type leaves the registry as it was.
class TypeRegistry::Numbering {
 public:
  // Numbers from `next_id` on, after the types of `current`.
  Numbering(const Snapshot& current, TypeId next_id)
      : next_(std::make_unique<Snapshot>(current)), next_id_(next_id) {}

  base::Status Describe(const TypeInfo& type, NameRule rule, TypeId* id) {
    const TypeInfo& t = Base(type);
    if (TypeId fixed = FixedId(t.kind); fixed != 0) {
      *id = fixed;
      return base::Status();
    }
    // Also finds a record that is being described further up, through the entry made at
    // its start.
    if (auto it = next_->by_type.find(&t); it != next_->by_type.end()) {
      *id = it->second->id;
      return base::Status();
    }
    switch (t.kind) {
      case Kind::kSelfEncoded: {
        auto opaque = std::make_unique<OpaqueDescriptor>();
        Entry& e = NewEntry(t, rule);
        opaque->Header = {e.name, e.id};
        switch (t.self_encoding) {
          case SelfEncoding::kStream:
            e.descriptor->SelfEncodedDef = std::move(opaque);
            break;
          case SelfEncoding::kBinary:
            e.descriptor->BinaryFormDef = std::move(opaque);
            break;
          case SelfEncoding::kText:
            e.descriptor->TextFormDef = std::move(opaque);
            break;
          case SelfEncoding::kNone:
            return base::Status::StreamError("encoder: type " + t.name +
                                             " has no encoding of its own");
        }
        *id = e.id;
        return base::Status();
      }
      case Kind::kRecord: {
        const bool any_exported =
            std::any_of(t.fields.begin(), t.fields.end(),
                        [](const FieldInfo& f) { return IsExported(f.name); });
        if (!t.fields.empty() && !any_exported) {
          return base::Status::StreamError("encoder: record type " + t.name +
                                           " has no transmitted fields");
        }
        // The record takes its id before its fields' types are looked at.
        Entry& e = NewEntry(t, rule);
        auto record = std::make_unique<StructDescriptor>();
        record->Header = {e.name, e.id};
        for (const FieldInfo& f : t.fields) {
          if (!IsExported(f.name)) continue;
          TypeId field_id = 0;
          BASE_RETURN_IF_ERROR(Describe(f.type(), NameRule::kField, &field_id));
          record->Fields.push_back({std::string(f.name), field_id});
        }
        e.descriptor->StructDef = std::move(record);
        *id = e.id;
        return base::Status();
      }
      case Kind::kList: {
        TypeId elem = 0;
        BASE_RETURN_IF_ERROR(Describe(t.Elem(), NameRule::kOwn, &elem));
        Entry& e = NewEntry(t, rule);
        auto list = std::make_unique<SliceDescriptor>();
        list->Header = {e.name, e.id};
        list->ElementId = elem;
        e.descriptor->SliceDef = std::move(list);
        *id = e.id;
        return base::Status();
      }
      case Kind::kArray: {
        TypeId elem = 0;
        BASE_RETURN_IF_ERROR(Describe(t.Elem(), NameRule::kEmpty, &elem));
        Entry& e = NewEntry(t, rule);
        auto array = std::make_unique<ArrayDescriptor>();
        array->Header = {e.name, e.id};
        array->ElementId = elem;
        array->Length = t.length;
        e.descriptor->ArrayDef = std::move(array);
        *id = e.id;
        return base::Status();
      }
      case Kind::kMap: {
        TypeId key = 0, elem = 0;
        BASE_RETURN_IF_ERROR(Describe(t.Key(), NameRule::kEmpty, &key));
        BASE_RETURN_IF_ERROR(Describe(t.Elem(), NameRule::kEmpty, &elem));
        Entry& e = NewEntry(t, rule);
        auto map = std::make_unique<MapDescriptor>();
        map->Header = {e.name, e.id};
        map->KeyId = key;
        map->ElementId = elem;
        e.descriptor->MapDef = std::move(map);
        *id = e.id;
        return base::Status();
      }
      default:
        break;
    }
    return base::Status::StreamError("encoder: cannot describe type " + t.name);
  }

 private:
  friend class TypeRegistry;

  Entry& NewEntry(const TypeInfo& t, NameRule rule) {
    auto e = std::make_unique<Entry>();
    e->id = next_id_++;
    e->type = &t;
    e->plan = &PlanFor(t);
    e->name = NameFor(t, rule);
    e->descriptor = std::make_unique<TypeDescriptor>();
    next_->by_type[&t] = e.get();
    if (next_->by_id.size() <= static_cast<size_t>(e->id)) next_->by_id.resize(e->id + 1);
    next_->by_id[e->id] = e.get();
    new_entries_.push_back(std::move(e));
    return *new_entries_.back();
  }

  std::unique_ptr<Snapshot> next_;
  std::vector<std::unique_ptr<Entry>> new_entries_;
  TypeId next_id_;
};

TypeRegistry::TypeRegistry() {
  auto first = std::make_unique<Snapshot>();
  first->by_id.resize(kFirstUserId);
  static constexpr const char* kFixedNames[] = {"bool",  "int",    "uint",    "float",
                                                "bytes", "string", "complex", "interface"};
  for (TypeId id = 1; id < kTypeDescriptorId; ++id) {
    auto e = std::make_unique<Entry>();
    e->id = id;
    e->name = id <= kOpenValueId ? kFixedNames[id - 1] : "_reserved1";
    first->by_id[id] = e.get();
    entries_.push_back(std::move(e));
  }
  next_id_ = kTypeDescriptorId;
  base::MutexLock lock(&mu_);
  Publish(std::move(first));

  // The descriptor records take ids 16 to 24 by the ordinary rules, in member order.
  Numbering numbering(Current(), next_id_);
  TypeId id = 0;
  base::Status s = numbering.Describe(TypeOf<TypeDescriptor>(), NameRule::kOwn, &id);
  if (s.ok()) Commit(&numbering);
  const std::pair<const TypeInfo*, TypeId> expected[] = {
      {&TypeOf<TypeDescriptor>(), kTypeDescriptorId},
      {&TypeOf<ArrayDescriptor>(), kArrayDescriptorId},
      {&TypeOf<TypeHeader>(), kTypeHeaderId},
      {&TypeOf<SliceDescriptor>(), kSliceDescriptorId},
      {&TypeOf<StructDescriptor>(), kStructDescriptorId},
      {&TypeOf<FieldDescriptor>(), kFieldDescriptorId},
      {&TypeOf<MapDescriptor>(), kMapDescriptorId},
  };
  for (const auto& [type, want] : expected) {
    const Entry* e = Find(*type);
    if (!s.ok() || e == nullptr || e->id != want) {
      std::fprintf(stderr, "TypeRegistry: descriptor record %s did not receive its fixed id %d\n",
                   type->name.c_str(), want);
      std::abort();
    }
  }
  next_id_ = std::max(next_id_, kFirstUserId);
}

TypeRegistry::~TypeRegistry() = default;

TypeRegistry& TypeRegistry::Global() {
  // Never destroyed, so that streams ending during process exit still find it.
  static TypeRegistry* const registry = new TypeRegistry();
  return *registry;
}

TypeId TypeRegistry::FixedId(Kind kind) {
  switch (kind) {
    case Kind::kBool:
      return kBoolId;
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return kIntId;
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return kUintId;
    case Kind::kFloat32:
    case Kind::kFloat64:
      return kFloatId;
    case Kind::kComplex64:
    case Kind::kComplex128:
      return kComplexId;
    case Kind::kBytes:
      return kBytesId;
    case Kind::kString:
      return kStringId;
    case Kind::kOpenValue:
      return kOpenValueId;
    default:
      return 0;
  }
}

void TypeRegistry::Commit(Numbering* round) {
  for (auto& e : round->new_entries_) entries_.push_back(std::move(e));
  next_id_ = round->next_id_;
  Publish(std::move(round->next_));
}

void TypeRegistry::Publish(std::unique_ptr<Snapshot> next) {
  snapshot_.store(next.get(), std::memory_order_release);
  snapshots_.push_back(std::move(next));
}

const TypeRegistry::Entry* TypeRegistry::Find(const TypeInfo& type) const {
  const TypeInfo& t = Base(type);
  const Snapshot& s = Current();
  if (TypeId fixed = FixedId(t.kind); fixed != 0) return s.by_id[fixed];
  auto it = s.by_type.find(&t);
  return it == s.by_type.end() ? nullptr : it->second;
}

const TypeRegistry::Entry* TypeRegistry::FindId(TypeId id) const {
  const Snapshot& s = Current();
  if (id < 0 || static_cast<size_t>(id) >= s.by_id.size()) return nullptr;
  return s.by_id[id];
}

base::Status TypeRegistry::Lookup(const TypeInfo& type, const Entry** entry) {
  if (const Entry* e = Find(type)) {
    *entry = e;
    return base::Status();
  }
  base::MutexLock lock(&mu_);
  // Another stream may have numbered it while this one waited.
  if (const Entry* e = Find(type)) {
    *entry = e;
    return base::Status();
  }
  Numbering numbering(Current(), next_id_);
  TypeId id = 0;
  BASE_RETURN_IF_ERROR(numbering.Describe(type, NameRule::kOwn, &id));
  Commit(&numbering);
  *entry = FindId(id);
  return base::Status();
}

namespace {

// Builds the text form of an id. Records, lists, arrays and maps already shown in this text
// (or being shown) appear by name alone, which also ends the walk of a recursive type.
class TextForm {
 public:
  explicit TextForm(const TypeRegistry& registry) : registry_(registry) {}

  void Append(TypeId id, std::string* out) {
    const TypeRegistry::Entry* e = registry_.FindId(id);
    if (e == nullptr) {
      out->append("?");
      return;
    }
    const TypeDescriptor* d = e->descriptor.get();
    if (d == nullptr || d->SelfEncodedDef || d->BinaryFormDef || d->TextFormDef) {
      out->append(e->name);
      return;
    }
    if (std::find(shown_.begin(), shown_.end(), id) != shown_.end()) {
      out->append(e->name);
      return;
    }
    shown_.push_back(id);
    if (d->StructDef) {
      out->append(e->name).append("{");
      bool first = true;
      for (const FieldDescriptor& f : d->StructDef->Fields) {
        if (!first) out->append(", ");
        first = false;
        out->append(f.Name).append(" ");
        Append(f.Id, out);
      }
      out->append("}");
    } else if (d->SliceDef) {
      out->append("list<");
      Append(d->SliceDef->ElementId, out);
      out->append(">");
    } else if (d->ArrayDef) {
      out->append("array<").append(std::to_string(d->ArrayDef->Length)).append(", ");
      Append(d->ArrayDef->ElementId, out);
      out->append(">");
    } else if (d->MapDef) {
      out->append("map<");
      Append(d->MapDef->KeyId, out);
      out->append(", ");
      Append(d->MapDef->ElementId, out);
      out->append(">");
    }
  }

 private:
  const TypeRegistry& registry_;
  std::vector<TypeId> shown_;
};

}  // namespace

std::optional<std::string> TypeRegistry::TextOf(TypeId id) const {
  if (FindId(id) == nullptr) return std::nullopt;
  std::string out;
  TextForm(*this).Append(id, &out);
  return out;
}

}  // namespace stream
