// Test helper: a StreamDecoder over an in-memory stream, each call run to completion.
//
// Example:
//   TestConnection c(Msg(Wire().Int(6).Uint(0).Str("alice")), /*chunk=*/1);
//   std::string s;
//   EXPECT_TRUE(c.Read(&s).ok());
#ifndef STREAM_TESTING_TEST_CONNECTION_H_
#define STREAM_TESTING_TEST_CONNECTION_H_

#include <limits>
#include <utility>
#include <vector>

#include "chat/base/buffer_pool.h"
#include "chat/stream/decoder.h"
#include "chat/stream/testing/memory_source.h"

namespace stream::testing {

class TestConnection {
 public:
  explicit TestConnection(std::vector<uint8_t> bytes,
                          size_t chunk = std::numeric_limits<size_t>::max(), bool yield = false,
                          base::BufferPool* pool = nullptr,
                          ReaderRunner runner = ReaderRunner::kAsBuilt)
      : source_(std::move(bytes), chunk, yield), decoder_(&source_, pool, runner) {}
  // The same, its values read by `runner`.
  TestConnection(std::vector<uint8_t> bytes, ReaderRunner runner,
                 size_t chunk = std::numeric_limits<size_t>::max(), bool yield = false)
      : TestConnection(std::move(bytes), chunk, yield, nullptr, runner) {}

  template <class T>
  base::Status Read(T* target) {
    return RunAwaitable(decoder_.ReadValue(target));
  }
  base::Status Skip() { return RunAwaitable(decoder_.SkipValue()); }

  MemorySource& source() { return source_; }
  StreamDecoder& decoder() { return decoder_; }

 private:
  MemorySource source_;
  StreamDecoder decoder_;
};

}  // namespace stream::testing

#endif  // STREAM_TESTING_TEST_CONNECTION_H_
