#include "rpc/memory_trim.h"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace rpc {
namespace {

class Trimmer {
 public:
  Trimmer() { std::thread([this] { Run(); }).detach(); }

  void Ask() {
    {
      std::lock_guard lock(mu_);
      if (wanted_) return;
      wanted_ = true;
    }
    cv_.notify_one();
  }

  uint64_t done() const { return done_.load(std::memory_order_acquire); }

 private:
  [[noreturn]] void Run() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return wanted_; });
        wanted_ = false;
      }
      ::malloc_trim(0);
      done_.fetch_add(1, std::memory_order_release);
      std::this_thread::sleep_for(kTrimInterval);  // the rate limit
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;
  std::atomic<uint64_t> done_{0};
};

Trimmer& TheTrimmer() {
  // Never destroyed: its thread runs until the process ends.
  static Trimmer* const trimmer = new Trimmer;
  return *trimmer;
}

}  // namespace

void ReleaseFreedMemorySoon() { TheTrimmer().Ask(); }

uint64_t TrimsDoneForTesting() { return TheTrimmer().done(); }

}  // namespace rpc
