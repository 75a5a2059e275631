#include "chat/base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace base {
namespace {

// A waiter wakes for the signal and finds, under the lock, what the signalling thread wrote.
TEST(CondVarTest, AWaiterSeesWhatWasWrittenBeforeTheSignal) {
  Mutex mu;
  CondVar cv;
  int value = 0;  // guarded by mu
  std::thread writer([&] {
    MutexLock lock(&mu);
    value = 42;
    cv.SignalAll();
  });
  {
    MutexLock lock(&mu);
    while (value == 0) cv.Wait(&mu);
    EXPECT_EQ(value, 42);
  }
  writer.join();
}

// A deadline that has passed ends the wait at once.
TEST(CondVarTest, WaitUntilAPassedDeadlineReturnsFalse) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(&mu);
  EXPECT_FALSE(cv.WaitUntil(&mu, std::chrono::steady_clock::now() - std::chrono::seconds(1)));
}

}  // namespace
}  // namespace base
