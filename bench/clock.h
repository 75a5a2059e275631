// The monotonic clock in nanoseconds, as every part of chat-bench times its calls.
#ifndef BENCH_CLOCK_H_
#define BENCH_CLOCK_H_

#include <time.h>

#include <cstdint>

namespace chat_bench {

inline int64_t NowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace chat_bench

#endif  // BENCH_CLOCK_H_
