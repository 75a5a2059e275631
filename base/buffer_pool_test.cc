#include "chat/base/buffer_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace base {
namespace {

// A thread takes back the block it just gave.
TEST(BufferPoolTest, ReusesTheBlockJustReleased) {
  BufferPool pool;
  std::unique_ptr<BufferPool::Block> b = pool.Acquire();
  const BufferPool::Block* first = b.get();
  pool.Release(std::move(b));
  EXPECT_EQ(pool.Acquire().get(), first);
}

// What a thread's own few blocks cannot hold goes to the pool, where another thread finds it.
TEST(BufferPoolTest, BlocksPastTheThreadsOwnReachOtherThreads) {
  BufferPool pool;
  std::vector<std::unique_ptr<BufferPool::Block>> blocks;
  for (size_t i = 0; i < 2 * BufferPool::kThreadCache; ++i) blocks.push_back(pool.Acquire());
  const BufferPool::Block* last = blocks.back().get();
  std::thread([&] {
    for (auto& b : blocks) pool.Release(std::move(b));
  }).join();
  // The releasing thread kept the first few; the rest went to the pool, the last on top.
  std::unique_ptr<BufferPool::Block> got;
  std::thread([&] { got = pool.Acquire(); }).join();
  EXPECT_EQ(got.get(), last);
}

}  // namespace
}  // namespace base
