/*
 * Counts latencies in a fixed array of buckets and keeps the exact total, sum, smallest and
 * largest beside it. Adding and merging touch just these counters, so separately filled histograms
 * combine without their samples. Percentiles are estimated from the buckets, while mean, minimum
 * and maximum come from the exact figures.
 */
#ifndef BENCH_HISTOGRAM_H_
#define BENCH_HISTOGRAM_H_

#include <algorithm>
#include <cstdint>
#include <vector>

namespace chat_bench {

// Latency histogram: exact below 128 ns, then 64 steps per power of two (1.6%).

class Histogram {
 public:
  Histogram() : counts_(kBuckets) {}
  void Add(int64_t ns) {
    uint64_t v = ns < 0 ? 0 : static_cast<uint64_t>(ns);
    ++counts_[Index(v)];
    ++total_;
    sum_ += static_cast<double>(v);
    max_ = std::max(max_, v);
    min_ = std::min(min_, v);
  }
  void Merge(const Histogram& h) {
    for (int i = 0; i < kBuckets; ++i) counts_[i] += h.counts_[i];
    total_ += h.total_;
    sum_ += h.sum_;
    max_ = std::max(max_, h.max_);
    min_ = std::min(min_, h.min_);
  }
  uint64_t total() const { return total_; }
  double MeanMs() const { return total_ == 0 ? 0 : sum_ / static_cast<double>(total_) / 1e6; }
  double MaxMs() const { return static_cast<double>(max_) / 1e6; }
  double MinMs() const { return total_ == 0 ? 0 : static_cast<double>(min_) / 1e6; }
  double PercentileMs(double pct) const {
    if (total_ == 0) return 0;
    // The rank counts from 1: for the 50th percentile of 4 samples, 0.5 * 3 truncates to 1, giving
    // rank 2.
    uint64_t rank = static_cast<uint64_t>(pct / 100.0 * static_cast<double>(total_ - 1)) + 1;
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      // A bucket's middle can exceed every sample in it, hence the cap at the maximum.
      if (seen >= rank) return static_cast<double>(std::min(Middle(i), max_)) / 1e6;
    }
    return MaxMs();
  }

 private:
  static constexpr int kBuckets = 128 + 58 * 64;
  static int Index(uint64_t v) {
    if (v < 128) return static_cast<int>(v);
    // The shift leaves seven significant bits, 64 to 127. For 1000 it is 3: 1000 >> 3 is 125, so
    // the index is 128 + 2 * 64 + 61 = 317, whose middle is 1004.
    int shift = (63 - __builtin_clzll(v)) - 6;
    return 128 + (shift - 1) * 64 + static_cast<int>((v >> shift) - 64);
  }
  static uint64_t Middle(int i) {
    if (i < 128) return static_cast<uint64_t>(i);
    int shift = (i - 128) / 64 + 1;
    uint64_t top = static_cast<uint64_t>((i - 128) % 64 + 64);
    return (top << shift) + (uint64_t{1} << shift) / 2;
  }

  std::vector<uint64_t> counts_;
  uint64_t total_ = 0;
  double sum_ = 0;
  uint64_t max_ = 0;
  uint64_t min_ = UINT64_MAX;
};

}  // namespace chat_bench

#endif  // BENCH_HISTOGRAM_H_
