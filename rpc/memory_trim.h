// ReleaseFreedMemorySoon: gives the memory that the allocator keeps after a connection that held
// much of it has gone back to the system. The allocator keeps freed memory in its arenas for
// reuse; memory spread over many small blocks stays resident even when all of it is free.
//
// The trim runs on a thread of its own, never on the caller's: it walks every arena, and an
// event loop must not pause for that. It runs at most once per kTrimInterval; the requests made
// in between are served by the next one.
//
// Example (when a connection closes):
//   if (decoder.HeldMuch()) rpc::ReleaseFreedMemorySoon();
#ifndef RPC_MEMORY_TRIM_H_
#define RPC_MEMORY_TRIM_H_

#include <chrono>
#include <cstdint>

namespace rpc {

inline constexpr std::chrono::milliseconds kTrimInterval{1000};

// Asks for a trim; returns at once. Safe from any thread.
void ReleaseFreedMemorySoon();

// Tests only: the number of trims done so far.
uint64_t TrimsDoneForTesting();

}  // namespace rpc

#endif  // RPC_MEMORY_TRIM_H_
