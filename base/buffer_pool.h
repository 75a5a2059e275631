// BufferPool: 4096-byte blocks shared by all connections, so that an idle connection holds no
// read or write buffer. Safe to use from any thread; each thread keeps a few released blocks at
// hand.
#ifndef BASE_BUFFER_POOL_H_
#define BASE_BUFFER_POOL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "chat/base/mutex.h"

namespace base {

inline constexpr size_t kBufferSize = 4096;  // the read and the write buffer; must not change

class BufferPool {
 public:
  struct Block {
    uint8_t bytes[kBufferSize];
  };
  // Released blocks a thread keeps at hand. A loop thread's round hands a write block per busy
  // connection to its sends and gets them all back at once: room for a round of a few dozen
  // connections keeps them off the lock.
  static constexpr size_t kThreadCache = 64;
  // Keeps at most `max_free` released blocks for reuse; the rest go back to the heap.
  explicit BufferPool(size_t max_free = 1024) : max_free_(max_free) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  std::unique_ptr<Block> Acquire() EXCLUDES(mu_) {
    // A thread mostly takes back the blocks it just gave: a few wait in a cache of its own, so
    // that the steady state takes no lock.
    ThreadCache& cache = Cache();
    if (cache.pool == this && cache.count > 0) return std::move(cache.blocks[--cache.count]);
    {
      MutexLock lock(&mu_);
      if (!free_.empty()) {
        std::unique_ptr<Block> b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique_for_overwrite<Block>();
  }

  void Release(std::unique_ptr<Block> block) EXCLUDES(mu_) {
    if (!block) return;
    ThreadCache& cache = Cache();
    if (cache.pool != this && cache.count == 0) cache.pool = this;
    if (cache.pool == this && cache.count < kThreadCache) {
      cache.blocks[cache.count++] = std::move(block);
      return;
    }
    MutexLock lock(&mu_);
    if (free_.size() < max_free_) free_.push_back(std::move(block));
  }

 private:
  // The blocks a thread keeps for one pool, the last it gave blocks to while its cache was empty.
  // A pool destroyed while blocks wait here leaves them as plain heap blocks, freed with the
  // thread.
  struct ThreadCache {
    const BufferPool* pool = nullptr;
    size_t count = 0;
    std::unique_ptr<Block> blocks[kThreadCache];
  };
  static ThreadCache& Cache() {
    thread_local ThreadCache cache;
    return cache;
  }

  const size_t max_free_;
  Mutex mu_;
  std::vector<std::unique_ptr<Block>> free_ GUARDED_BY(mu_);
};

// The pool of read and write buffers shared by all connections of the process, the server's and
// the client's.
inline BufferPool& SharedBufferPool() {
  static BufferPool pool;
  return pool;
}

}  // namespace base

#endif  // BASE_BUFFER_POOL_H_
