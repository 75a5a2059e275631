#include "chat/rpc/memory_trim.h"

#include <malloc.h>

#include <atomic>
#include <thread>

#include "chat/base/mutex.h"

namespace rpc {
namespace {

class Trimmer {
 public:
  Trimmer() {
    std::thread([this] { Run(); }).detach();
  }

  void Ask() EXCLUDES(mu_) {
    {
      base::MutexLock lock(&mu_);
      if (wanted_) return;
      wanted_ = true;
    }
    cv_.Signal();
  }

  uint64_t done() const { return done_.load(std::memory_order_acquire); }

 private:
  [[noreturn]] void Run() EXCLUDES(mu_) {
    for (;;) {
      {
        base::MutexLock lock(&mu_);
        while (!wanted_) cv_.Wait(&mu_);
        wanted_ = false;
      }
      ::malloc_trim(0);
      done_.fetch_add(1, std::memory_order_release);
      std::this_thread::sleep_for(kTrimInterval);  // the rate limit
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  bool wanted_ GUARDED_BY(mu_) = false;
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
