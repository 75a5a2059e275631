// RunProgram: runs a program to its end for a test, with text on its standard input, and gives
// back its exit status and everything it wrote. A program that outlasts its time is killed by
// its pid.
//
// Example:
//   Outcome r = RunProgram({"chat-client", "--help"});
//   EXPECT_EQ(r.status, 0);
#ifndef CLIENT_TESTING_RUN_PROGRAM_H_
#define CLIENT_TESTING_RUN_PROGRAM_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace chat::client::testing {

struct Outcome {
  int status = -1;  // the exit status; -1 when it was killed, died of a signal or did not start
  std::string out, err;
};

struct RunOptions {
  std::string input;  // written to its standard input, which is then closed
  // Called with its pid once it runs; its standard input stays open until this returns.
  std::function<void(int pid)> while_running;
  std::chrono::seconds patience{60};
};

// `argv[0]` is looked up in PATH when it has no slash.
Outcome RunProgram(std::vector<std::string> argv, const RunOptions& options = {});

}  // namespace chat::client::testing

#endif  // CLIENT_TESTING_RUN_PROGRAM_H_
