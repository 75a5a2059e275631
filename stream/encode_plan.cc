#include "chat/stream/encode_plan.h"

#include <memory>
#include <unordered_map>

#include "chat/base/mutex.h"
#include "chat/stream/timestamp.h"

namespace stream {
namespace {

struct PlanTable {
  base::Mutex mu;
  std::unordered_map<const TypeInfo*, std::unique_ptr<EncodePlan>> plans GUARDED_BY(mu);
};

PlanTable& Table() {
  static PlanTable* const table = new PlanTable();
  return *table;
}

// A plan enters the table before the plans inside it are built, so a type that contains itself
// finds its own plan.
const EncodePlan* Build(PlanTable& table, const TypeInfo& type) REQUIRES(table.mu) {
  auto [it, inserted] = table.plans.try_emplace(&type);
  if (!inserted) return it->second.get();
  it->second = std::make_unique<EncodePlan>();
  EncodePlan* plan = it->second.get();
  plan->type = &type;
  plan->kind = type.kind;
  plan->is_timestamp = &type == &TypeOf<Timestamp>();
  switch (type.kind) {
    case Kind::kRecord: {
      // Field offsets are measured once on a sample value, so that walking a record needs no
      // call per field.
      ValuePtr sample = MakeValue(type);
      const char* base = static_cast<const char*>(sample.get());
      int64_t number = 0;
      for (const FieldInfo& f : type.fields) {
        if (!IsExported(f.name)) continue;
        const size_t offset = static_cast<const char*>(f.Get(sample.get())) - base;
        plan->fields.push_back({offset, number++, Build(table, f.type())});
      }
      break;
    }
    case Kind::kList:
    case Kind::kArray:
      plan->elem = Build(table, type.Elem());
      plan->elem_size = type.Elem().size;
      break;
    case Kind::kMap:
      plan->key = Build(table, type.Key());
      plan->elem = Build(table, type.Elem());
      break;
    case Kind::kPointer:
      plan->elem = Build(table, type.Elem());
      break;
    default:
      break;
  }
  return plan;
}

}  // namespace

const EncodePlan& PlanFor(const TypeInfo& type) {
  PlanTable& table = Table();
  base::MutexLock lock(&table.mu);
  return *Build(table, type);
}

}  // namespace stream
