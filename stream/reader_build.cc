// Building value readers: matching a local type against a received id, kind by kind and record
// field by field name, once per pair.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/stream/predefined_types.h"
#include "chat/stream/reader_tables.h"
#include "chat/stream/readers.h"
#include "chat/stream/type_registry.h"

namespace stream {
namespace {

// The local kinds that a received number can overflow.
bool CanBeOutOfRange(Kind kind) {
  // Received integers have at most 64 bits and received floats are doubles, so the 64-bit kinds
  // can hold whatever arrives. kComplex64 is listed because each of its parts is narrowed to a
  // float.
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

}  // namespace

// Gives a name for error texts: first the text the global registry has for the id, then the name
// in the received descriptor's header, and last a fixed phrase, so it works for ids that were
// never described.
std::string ReadContext::RenderReceived(TypeId id) const {
  if (std::optional<std::string> t = TypeRegistry::Global().TextOf(id)) return *t;
  if (const TypeDescriptor* d = Received(id)) {
    if (const TypeHeader* h = d->FirstHeader()) return h->Name;
  }
  return "unknown type";
}

// There are three outcomes. *known false means that nothing describes the id; *known true with a
// null result means a type that is not a record, such as a basic kind or a received list;
// otherwise the record is returned. Callers need *known to tell the first two apart.
const StructDescriptor* ReadContext::ReceivedRecord(TypeId id, bool* known) const {
  if (IsPredefined(id)) {
    *known = true;
    return PredefinedRecord(id);
  }
  const TypeDescriptor* d = id >= kFirstUserId ? Received(id) : nullptr;
  *known = d != nullptr;
  return d ? d->StructDef.get() : nullptr;
}

// Tells whether values of the received id can be read into the local type, going down through
// elements and keys. in_test holds the pairs on the path from the outermost type to this one; it
// ends the descent when a type contains itself, such as a list whose elements are that same list
// type.
bool ReadContext::Compatible(const TypeInfo& local, TypeId id,
                             std::vector<std::pair<const TypeInfo*, TypeId>>* in_test) const {
  const TypeInfo* t = &Base(local);
  // A recursive type met again further down: only the id it was first paired with.
  for (const auto& [lt, lid] : *in_test) {
    if (lt == t) return lid == id;
  }
  in_test->emplace_back(t, id);
  // Takes the pair off again on every return. Only enclosing types are remembered, so a map may
  // use one local type for its key and its element even when the two received ids differ.
  struct Pop {
    std::vector<std::pair<const TypeInfo*, TypeId>>* v;
    ~Pop() { v->pop_back(); }
  } pop{in_test};

  const TypeDescriptor* d = Received(id);
  // Self-encoding must agree both ways, member by member, and then decides alone.
  const SelfEncoding way = t->kind == Kind::kSelfEncoded ? t->self_encoding : SelfEncoding::kNone;
  // Each line compares two yes-or-no answers and refuses when just one side has that encoding. A
  // plain local type thus refuses a self-encoded received one, and the reverse.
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
      // The predefined field list is recognised by its id, and its element id is supplied here
      // instead of being taken from a received slice descriptor. BuildValueOp makes the same
      // exception, and the two must agree.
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

// Fills `r` with the steps that read one value of the received id into the local type. A record
// gets one step for each received field, in received order, because the field numbers in a message
// refer to that order; any other type gets a single step. On an error `r` may hold part of its
// steps and must not be used.
base::Status ReadContext::BuildValueReader(const TypeInfo& type, TypeId id, ValueReader* r) {
  const TypeInfo& base = Base(type);
  std::vector<std::pair<const TypeInfo*, TypeId>> in_test;
  if (base.kind != Kind::kRecord) {
    if (!Compatible(base, id, &in_test)) {
      const std::string received = RenderReceived(id);
      if (base.kind == Kind::kOpenValue && id != kOpenValueId) {
        return base::Status::StreamError(
            "local interface type " + type.name +
            " can only be decoded from remote interface type; received "
            "concrete type " +
            received);
      }
      return base::Status::StreamError("decoding into local type " + type.name +
                                       ", received remote type " + received);
    }
    const ValueOp* op;
    BASE_RETURN_IF_ERROR(BuildValueOp(base, id, type.name, &op));
    // The value itself is the target here, so no field access is set in the step.
    r->steps.push_back(FieldStep{.value = op, .can_suspend = op->can_suspend});
    r->filling = 1;
    r->can_suspend = op->can_suspend;
    return base::Status();
  }

  bool known;
  const StructDescriptor* rec = ReceivedRecord(id, &known);
  if (!known) return base::Status::StreamError("unknown type id or corrupted data");
  // The id is known but names something other than a record, for instance a basic kind.
  if (!rec) {
    return base::Status::StreamError("type mismatch in decoder: want struct type " + base.name +
                                     "; got non-struct");
  }
  r->steps.reserve(rec->Fields.size());
  for (const FieldDescriptor& f : rec->Fields) {
    if (f.Name.empty()) {
      return base::Status::StreamError("empty name for remote field of type " + rec->Header.Name);
    }
    const FieldInfo* local = nullptr;
    // A received name that is not exported is never matched, even if a local field has the same
    // name; its value is skipped like that of an unknown field.
    if (IsExported(f.Name)) {
      for (const FieldInfo& lf : base.fields) {
        if (lf.name == f.Name) {
          local = &lf;
          break;
        }
      }
    }
    FieldStep step;
    // A field with no local counterpart still needs a step, since its bytes stand in the message
    // and must be passed over to reach the next field. Local fields that were not received get no
    // step at all.
    if (!local) {
      BASE_RETURN_IF_ERROR(SkipStep(f.Id, &step.skip));
      step.can_suspend = CanSuspend(step.skip);
    } else {
      const TypeInfo& ft = local->type();
      in_test.clear();
      if (!Compatible(ft, f.Id, &in_test)) {
        return base::Status::StreamError("wrong type (" + ft.name + ") for received field " +
                                         rec->Header.Name + "." + f.Name);
      }
      BASE_RETURN_IF_ERROR(BuildValueOp(ft, f.Id, f.Name, &step.value));
      step.field = local->access;
      step.can_suspend = step.value->can_suspend;
      // Counts only the steps that store something. With three received fields of which one is
      // skipped, there are 3 steps and `filling` is 2.
      ++r->filling;
    }
    // One step that can suspend is enough to make the whole reader one that can.
    r->can_suspend = r->can_suspend || step.can_suspend;
    r->steps.push_back(step);
  }
  return base::Status();
}

// Builds the operation for one value and, by recursion, those for its elements and keys. The pair
// must already have passed Compatible, because kinds and ids are not compared again here. *out is
// set before the parts are built, so after an error it points to an unfinished operation.
base::Status ReadContext::BuildValueOp(const TypeInfo& type, TypeId id, std::string_view range_name,
                                       const ValueOp** out) {
  ValueOp* op = NewValueOp();
  op->kind = type.kind;
  op->type = &type;
  *out = op;
  if (IsLeafKind(type.kind)) {
    // Only the narrower numbers can be out of range; the others keep no text.
    if (CanBeOutOfRange(type.kind))
      op->range_text = std::make_unique<const std::string>(OutOfRangeText(range_name));
    return base::Status();
  }
  const TypeDescriptor* d = Received(id);
  switch (type.kind) {
    case Kind::kOpenValue:
      BASE_RETURN_IF_ERROR(SkipStep(kOpenValueId, &op->skip));
      op->can_suspend = true;
      return base::Status();
    case Kind::kSelfEncoded:
      return base::Status();
    case Kind::kPointer:
      // A pointer has no received type of its own, so the value it points to is built against the
      // same id. Two levels of pointer give two nested operations for one received value.
      BASE_RETURN_IF_ERROR(BuildValueOp(type.Elem(), id, range_name, &op->elem));
      op->can_suspend = op->elem->can_suspend;
      return base::Status();
    case Kind::kRecord: {
      ReaderSlot* slot;
      BASE_RETURN_IF_ERROR(ValueSlot(type, id, &slot));
      // Keeps the slot, not the reader in it, because the reader may still be missing when a
      // record contains itself, for example through a list of its own type.
      op->record = slot;
      // A reader still under construction is taken as one that can suspend.
      op->can_suspend = !slot->reader || slot->reader->can_suspend;
      return base::Status();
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
        // Reached only if the received type lacks the layout that Compatible accepted. The array
        // and map cases keep the same guard before they follow a descriptor.
        return ReaderOutOfOrder();
      }
      BASE_RETURN_IF_ERROR(BuildValueOp(type.Elem(), elem_id, elem_name, &op->elem));
      op->can_suspend = op->elem->can_suspend;
      return base::Status();
    }
    case Kind::kArray:
      if (!d || !d->ArrayDef) return ReaderOutOfOrder();
      BASE_RETURN_IF_ERROR(BuildValueOp(type.Elem(), d->ArrayDef->ElementId, elem_name, &op->elem));
      op->can_suspend = op->elem->can_suspend;
      return base::Status();
    case Kind::kMap:
      if (!d || !d->MapDef) return ReaderOutOfOrder();
      BASE_RETURN_IF_ERROR(BuildValueOp(type.Key(), d->MapDef->KeyId, range_name, &op->key));
      BASE_RETURN_IF_ERROR(BuildValueOp(type.Elem(), d->MapDef->ElementId, range_name, &op->elem));
      // Keys and elements are both read for each entry, so either one can make the map suspend.
      op->can_suspend = op->key->can_suspend || op->elem->can_suspend;
      return base::Status();
    default:
      return ReaderOutOfOrder();
  }
}

}  // namespace stream
