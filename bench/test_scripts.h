// The requests of each chat-bench test: what one connection sends before the test, in a cycle
// during it, and after it.
#ifndef BENCH_TEST_SCRIPTS_H_
#define BENCH_TEST_SCRIPTS_H_

#include <string>

#include "chat/bench/load_worker.h"

namespace chat_bench {

// The script of connection `i` in `test`, whose messages hold `content`.
Script MakeScript(const std::string& test, int i, const std::string& content);

}  // namespace chat_bench

#endif  // BENCH_TEST_SCRIPTS_H_
