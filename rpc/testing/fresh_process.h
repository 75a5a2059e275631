// Type ids are numbered once per process, in the order in which types are first written, so a
// test that pins the ids a server sends must run where nothing has been written yet.
//
// Example:
//   TEST(Wire, FirstJoin) {
//     if (!rpc::testing::InFreshProcess()) return;   // the parent waits and reports
//     ...                                            // the body runs in a new process
//   }
#ifndef RPC_TESTING_FRESH_PROCESS_H_
#define RPC_TESTING_FRESH_PROCESS_H_

namespace rpc::testing {

// In a test's process: runs the current test again, alone, in a new process of this test
// program, waits for it, records a failure when it fails, and returns false. In that new
// process: returns true.
bool InFreshProcess();

}  // namespace rpc::testing

#endif  // RPC_TESTING_FRESH_PROCESS_H_
