// TypeRegistry: the process-wide numbering of local types. Ids 1 to 24 are fixed; the others
// are handed out from 64 on, as each type is first written, and never reused. Each numbered
// type keeps the TypeDescriptor that every stream sends for it.
//
// Lookups of numbered types take no lock: they read an immutable snapshot that is replaced,
// never changed, whenever new types are numbered. Numbering takes the registry's lock, looks
// again, describes the type with every type inside it and publishes a new snapshot, so ids are
// handed out in one order even when several streams first write at the same moment.
//
// Example:
//   const TypeRegistry::Entry* e;
//   Status s = TypeRegistry::Global().Lookup(TypeOf<std::vector<Message>>(), &e);
//   // e->id, *e->descriptor
#ifndef STREAM_TYPE_REGISTRY_H_
#define STREAM_TYPE_REGISTRY_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/base/mutex.h"
#include "chat/base/status.h"
#include "chat/stream/encode_plan.h"
#include "chat/stream/type_descriptor.h"
#include "chat/stream/type_info.h"

namespace stream {

class TypeRegistry {
 public:
  // A type that holds an id. Entries live as long as the registry and never change once
  // published.
  struct Entry {
    TypeId id = 0;
    // The local type; null for the fixed ids of basic kinds and the reserved ids 9 to 15,
    // which many local types (or none) share.
    const TypeInfo* type = nullptr;
    // The name carried by the descriptor's header; for a fixed id its text name ("string").
    std::string name;
    // Null for the fixed ids 1 to 15, which are never described.
    std::unique_ptr<TypeDescriptor> descriptor;
    // How the writer walks a value of `type`; null where `type` is.
    const EncodePlan* plan = nullptr;
  };

  // A registry with ids 1 to 24 set up and 64 as the next id. Aborts the process if the
  // descriptor records do not receive their fixed ids (a programming error).
  TypeRegistry();
  ~TypeRegistry();
  TypeRegistry(const TypeRegistry&) = delete;
  TypeRegistry& operator=(const TypeRegistry&) = delete;

  // The one registry of the process, set up on first use.
  static TypeRegistry& Global();

  // The entry of `type` (references followed), numbering and describing it and the types
  // inside it if this process has not yet done so. Fails only for a type that cannot be
  // described; then nothing is numbered.
  base::Status Lookup(const TypeInfo& type, const Entry** entry) EXCLUDES(mu_);
  // The entry of an already numbered type (references followed), or null. Takes no lock.
  const Entry* Find(const TypeInfo& type) const;
  // The entry that holds `id`, or null. Takes no lock.
  const Entry* FindId(TypeId id) const;

  // The text form of the type that holds `id` in this process (for example "string", "int",
  // or a record with its fields), or nothing when no type holds it. Used by reader error texts.
  std::optional<std::string> TextOf(TypeId id) const;

  // The fixed id of a basic kind (including the byte string), or 0 for a kind that needs a
  // descriptor.
  static TypeId FixedId(Kind kind);

 private:
  struct Snapshot;
  class Numbering;

  const Snapshot& Current() const { return *snapshot_.load(std::memory_order_acquire); }
  void Publish(std::unique_ptr<Snapshot> next) REQUIRES(mu_);
  // Takes a round's new entries and publishes them.
  void Commit(Numbering* round) REQUIRES(mu_);

  base::Mutex mu_;  // held while new types are numbered
  std::atomic<const Snapshot*> snapshot_{nullptr};
  // Every snapshot ever published stays alive until the registry ends, since a lock-free
  // reader may still hold an old one; there are as many as numbering rounds.
  std::vector<std::unique_ptr<Snapshot>> snapshots_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Entry>> entries_ GUARDED_BY(mu_);
  TypeId next_id_ GUARDED_BY(mu_) = 1;
};

}  // namespace stream

#endif  // STREAM_TYPE_REGISTRY_H_
