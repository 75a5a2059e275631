// The tables behind a ReadContext: the descriptors received and the readers built from them, and
// the tables that connections which received the same descriptors share (see stream/readers.h).
// Internal to the reading side: the tables (stream/reader_tables.cc), building readers
// (stream/reader_build.cc) and building skip steps (stream/skip_build.cc).
#ifndef STREAM_READER_TABLES_H_
#define STREAM_READER_TABLES_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chat/stream/readers.h"
#include "chat/stream/small_map.h"
#include "chat/stream/type_descriptor.h"

namespace stream {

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

// True when running the skip step can need a further message, or when that was not yet known at
// build time (a step under construction).
inline bool CanSuspend(const SkipOp* op) { return !op->built || op->can_suspend; }

}  // namespace stream

#endif  // STREAM_READER_TABLES_H_
