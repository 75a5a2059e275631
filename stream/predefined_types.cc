/*
 * Holds the descriptor records that are known without being received, in a table indexed by type
 * id. The table is built once, on the first lookup, and is not changed afterwards, so the record
 * pointers handed out stay valid until the program's static objects are destroyed. Callers test an
 * id with IsPredefined before they look it up.
 */
#include "chat/stream/predefined_types.h"

#include <array>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace stream {
namespace {

struct Predefined {
  // Ids for which Add is not called keep a null pointer, which is how a basic kind is told from a
  // record.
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

  // The order of `fields` becomes the order of the record's fields, and readers built from the
  // record take their steps in that order.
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

}  // namespace

bool IsPredefined(TypeId id) { return id > 0 && id <= kOpaqueDescriptorId; }

// The id is used as an index without a check, hence the precondition in the header.
const StructDescriptor* PredefinedRecord(TypeId id) { return Predefs().records[id].get(); }

}  // namespace stream
