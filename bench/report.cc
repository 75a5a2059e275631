/*
 * Prints the result of one test, or of the idle run, and tells by its return value whether all
 * went well. Figures go to stdout; a failure also gets a line on stderr in every output mode,
 * which keeps the CSV parseable. CPU totals are turned into microseconds per answered request
 * here.
 */
#include "chat/bench/report.h"

#include <cstdio>

#include "chat/bench/histogram.h"

namespace chat_bench {

// These ten names must keep the order of the values in Report's CSV line.
void PrintCsvHeader() {
  std::printf(
      "\"test\",\"rps\",\"avg_latency_ms\",\"min_latency_ms\",\"p50_latency_ms\","
      "\"p95_latency_ms\",\"p99_latency_ms\",\"max_latency_ms\",\"server_cpu_us\","
      "\"tool_cpu_us\"\n");
}

bool Report(const Options& o, const std::string& test, const Result& r) {
  const Tally& t = r.tally;
  const Histogram& h = t.latency;
  // With no answers seconds is 0, so this division and the next are guarded and give 0.
  const double rps = r.seconds > 0 ? static_cast<double>(t.answered) / r.seconds : 0;
  // CPU microseconds per request answered; the server's is empty (CSV) without --pid.
  const double per = t.answered > 0 ? 1e6 / static_cast<double>(t.answered) : 0;
  char server_cpu[32] = "";
  // A negative value means no reading, and the text then stays empty. For 1.5 s over 100000
  // answers, per is 10 and the text is 15.000.
  if (r.server_cpu_s >= 0)
    std::snprintf(server_cpu, sizeof server_cpu, "%.3f", r.server_cpu_s * per);
  // CSV wins when both -q and --csv are given.
  if (o.csv) {
    std::printf(
        "\"%s\",\"%.2f\",\"%.3f\",\"%.3f\",\"%.3f\",\"%.3f\",\"%.3f\",\"%.3f\",\"%s\",\"%.3f\"\n",
        test.c_str(), rps, h.MeanMs(), h.MinMs(), h.PercentileMs(50), h.PercentileMs(95),
        h.PercentileMs(99), h.MaxMs(), server_cpu, r.tool_cpu_s * per);
  } else if (o.quiet) {
    std::printf("%s: %.2f requests per second, p50=%.3f msec\n", test.c_str(), rps,
                h.PercentileMs(50));
  } else {
    std::printf("====== %s ======\n", test.c_str());
    std::printf("  %llu requests answered in %.3f seconds\n",
                static_cast<unsigned long long>(t.answered), r.seconds);
    std::printf("  %d connections, pipeline %d, %d-byte content, %d thread%s\n", o.connections,
                o.pipeline, o.size, o.threads, o.threads == 1 ? "" : "s");
    std::printf("  latency ms: p50 %.3f  p99 %.3f  max %.3f\n", h.PercentileMs(50),
                h.PercentileMs(99), h.MaxMs());
    std::printf("  %.2f requests per second\n", rps);
    std::printf("  CPU per request: server %s us%s, chat-bench %.3f us\n",
                server_cpu[0] != '\0' ? server_cpu : "?", o.pid > 0 ? "" : " (no --pid)",
                r.tool_cpu_s * per);
  }
  // The answer count alone is not enough: after a failed setup nothing is issued, and 0 answered
  // of 0 issued would look complete.
  const bool all_answered = t.answered == t.issued && t.failed_connections == 0 && r.setup_ok;
  if (!o.csv && !o.quiet) {
    std::printf("  every call answered: %s (%llu of %llu), errors %llu\n",
                all_answered ? "yes" : "NO", static_cast<unsigned long long>(t.answered),
                static_cast<unsigned long long>(t.issued),
                static_cast<unsigned long long>(t.errors));
  }
  // An answer carrying an error still counts as answered, so errors are tested apart.
  if (!all_answered || t.errors > 0) {
    std::fprintf(stderr,
                 "chat-bench: %s: %llu of %llu calls answered, %llu errors, %llu connections "
                 "failed%s%s\n",
                 test.c_str(), static_cast<unsigned long long>(t.answered),
                 static_cast<unsigned long long>(t.issued),
                 static_cast<unsigned long long>(t.errors),
                 static_cast<unsigned long long>(t.failed_connections),
                 t.first_error.empty() ? "" : "; first: ", t.first_error.c_str());
  }
  return all_answered && t.errors == 0;
}

bool ReportIdle(const Options& o, long before, const Result& r) {
  long after = r.held_rss_kib;
  // The idle calls run in setup, which raises neither issued nor answered, so the two are not
  // compared here.
  const bool ok = r.setup_ok && r.tally.errors == 0;
  // The cast keeps fractions: 20000 kB before and 24500 kB after with 1000 connections give 4.50.
  // The idle count must not be 0.
  const double per = static_cast<double>(after - before) / o.idle;
  if (o.csv) {
    std::printf("\"idle\",\"%d\",\"%ld\",\"%ld\",\"%.2f\"\n", o.idle, before, after, per);
  } else {
    std::printf(
        "idle: %d connections after one call each: server RSS %ld kB before, %ld kB "
        "after: %.2f kB per connection\n",
        o.idle, before, after, per);
  }
  if (!ok) {
    std::fprintf(stderr, "chat-bench: idle: not every connection was served%s%s\n",
                 r.tally.first_error.empty() ? "" : ": ", r.tally.first_error.c_str());
  }
  return ok;
}

}  // namespace chat_bench
