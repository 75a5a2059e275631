// What chat-bench prints of a test: a block of lines, one line (-q) or CSV rows (--csv).
#ifndef BENCH_REPORT_H_
#define BENCH_REPORT_H_

#include <string>

#include "chat/bench/load_run.h"
#include "chat/bench/options.h"

namespace chat_bench {

void PrintCsvHeader();

// Prints the result of `test`; false (said on standard error) when a call went unanswered or
// failed.
bool Report(const Options& o, const std::string& test, const Result& r);

// Prints the server's resident memory per idle connection, from `before` (KiB) to what `r`
// held; false (said on standard error) when not every connection was served.
bool ReportIdle(const Options& o, long before, const Result& r);

}  // namespace chat_bench

#endif  // BENCH_REPORT_H_
