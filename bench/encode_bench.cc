// The cost of writing the largest reply the server sends: a list of 10,000 messages, each with
// a 16-byte user id and a 64-byte content, to a destination that appends to a reused buffer.
// BM_MemcpyReply copies the same number of bytes, as the yardstick for the ratio.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "chat/stream/encoder.h"
#include "chat/stream/timestamp.h"
#include "chat/stream/type_info.h"

namespace {

struct Message {
  std::string UserID;
  std::string Content;
  stream::Timestamp Timestamp;

  static const stream::TypeInfo& StreamType() {
    static const stream::TypeInfo info = stream::RecordType<Message>(
        "bench::Message", "Message",
        {stream::Field<&Message::UserID>("UserID"), stream::Field<&Message::Content>("Content"),
         stream::Field<&Message::Timestamp>("Timestamp")});
    return info;
  }
};

constexpr int kMessages = 10'000;

class BufferDestination : public stream::Destination {
 public:
  base::Status Write(std::span<const uint8_t> bytes) override {
    buf.insert(buf.end(), bytes.begin(), bytes.end());
    return base::Status();
  }
  std::vector<uint8_t> buf;
};

std::vector<Message> MakeReply() {
  std::vector<Message> reply;
  reply.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    std::string user = "user-" + std::to_string(i);
    user.resize(16, '.');
    std::string content = "message number " + std::to_string(i) + " ";
    content.resize(64, 'x');
    reply.push_back({user, content, stream::Timestamp::Now()});
  }
  return reply;
}

// The size of one encoded reply's value message.
size_t ReplySize(const std::vector<Message>& reply) {
  BufferDestination dest;
  stream::StreamEncoder enc(&dest);
  (void)enc.WriteValue(reply);  // descriptors, then the value
  dest.buf.clear();
  (void)enc.WriteValue(reply);
  return dest.buf.size();
}

void BM_EncodeReply(benchmark::State& state) {
  const std::vector<Message> reply = MakeReply();
  BufferDestination dest;
  stream::StreamEncoder enc(&dest);
  if (!enc.WriteValue(reply).ok()) state.SkipWithError("encoding failed");
  for (auto _ : state) {
    dest.buf.clear();
    base::Status s = enc.WriteValue(reply);
    benchmark::DoNotOptimize(dest.buf.data());
    if (!s.ok()) state.SkipWithError("encoding failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(dest.buf.size()));
  state.counters["reply_bytes"] = static_cast<double>(dest.buf.size());
}
BENCHMARK(BM_EncodeReply)->Unit(benchmark::kMicrosecond);

void BM_MemcpyReply(benchmark::State& state) {
  const size_t n = ReplySize(MakeReply());
  std::vector<uint8_t> src(n, 0x5A), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  state.counters["reply_bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_MemcpyReply)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
